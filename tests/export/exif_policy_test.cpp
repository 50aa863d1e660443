// EXIF by policy when many export items read metadata at once.
#include "export/exif_policy.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "orvelo/codec.h"

namespace orvelo {
namespace {

// A small JPEG whose XMP packet names a namespace the XMP toolkit does not know yet.
std::vector<uint8_t> jpeg_with_xmp() {
  std::vector<uint8_t> rgb(16 * 16 * 3, 90), jpeg;
  std::string error;
  if (!codec::encode_jpeg_rgb8(rgb.data(), 16, 16, 90, jpeg, error) || jpeg.size() < 2) {
    ADD_FAILURE() << "encode: " << error;
    return {};
  }
  const std::string body = std::string("http://ns.adobe.com/xap/1.0/", 29) +
      R"(<?xpacket begin="" id="W5M0MpCehiHzreSzNTczkc9d"?><x:xmpmeta xmlns:x="adobe:ns:meta/">)"
      R"(<rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#"><rdf:Description rdf:about="")"
      R"( xmlns:GPano="http://ns.google.com/photos/1.0/panorama/" GPano:ProjectionType="equirectangular"/>)"
      R"(</rdf:RDF></x:xmpmeta><?xpacket end="w"?>)";
  const size_t len = body.size() + 2;
  std::string out(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
  out.insert(2, "\xFF\xE1" + std::string(1, char(len >> 8)) + char(len & 0xFF) + body);
  return std::vector<uint8_t>(out.begin(), out.end());
}

// The first metadata reads of a process, on eight threads at once (items of one job do this):
// the XMP toolkit must be started once, not by every thread that meets a packet. Each round is a
// fresh process; a crash or a hang (ended by an alarm) fails the round.
TEST(ExifPolicy, FirstReadsOnManyThreadsAtOnce) {
  const std::vector<uint8_t> src = jpeg_with_xmp();
  ASSERT_FALSE(src.empty());
  std::vector<std::string> failed;
  for (int round = 0; round < 200; ++round) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(20);
      std::atomic<bool> go{false};
      std::vector<std::thread> threads;
      for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] {
          while (!go.load()) {
          }
          (void)exif_segments_for_policy(src, i % 2 ? MetadataPolicy::RemoveGps : MetadataPolicy::ShootingOnly);
        });
      go = true;
      for (auto& t : threads) t.join();
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      failed.push_back("round " + std::to_string(round) + (WIFSIGNALED(status) ? " signal " + std::to_string(WTERMSIG(status)) : " exit"));
  }
  EXPECT_TRUE(failed.empty()) << failed.size() << " rounds failed, first: " << failed.front();
}

}  // namespace
}  // namespace orvelo

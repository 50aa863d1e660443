// JPEG files whose header TurboJPEG's header call warns about or cannot classify still go through
// the program's one JPEG decoder: the pyramid and the whole-image decode give libjpeg-turbo's own
// pixels, never another decoder's.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image_files.h"
#include "orvelo/codec.h"
#include "orvelo/pyramid.h"

namespace {

namespace engine = orvelo::engine;
namespace codec = orvelo::codec;
using fixtures::TempDir;

// Both tests read their samples from this folder and skip when the part they need is absent, so a
// machine without the package runs neither comparison.
const std::filesystem::path kGoexif = "/usr/share/gocode/src/github.com/rwcarlsen/goexif/exif";

std::vector<uint8_t> file_bytes(const std::filesystem::path& p) {
  // Binary mode and stream-buffer iterators keep each byte, whitespace included. A file that
  // cannot be opened gives an empty vector, not an error.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void write_bytes(const std::string& path, const std::vector<uint8_t>& b) {
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the pyramid build opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// libjpeg-turbo's RGBA decode, whatever its header call says about the file; `rc` is the call's.
std::vector<uint8_t> turbo_rgba(const std::vector<uint8_t>& data, uint32_t w, uint32_t h, int* rc = nullptr) {
  tjhandle tj = tjInitDecompress();
  std::vector<uint8_t> px(size_t(w) * h * 4);
  // Pitch 0 means packed rows of w x 4 bytes. Flags 0 keep the library's default DCT and
  // upsampling, and the byte-for-byte comparisons below depend on that choice.
  const int r = tjDecompress2(tj, data.data(), data.size(), px.data(), int(w), 0, int(h), TJPF_RGBA, 0);
  if (rc) *rc = r;
  tjDestroy(tj);
  return px;
}

struct HeaderCall {
  int rc;
  int width, height;
};

// A non-zero `rc` can still come with a usable size, so the code and the size are returned
// together.
HeaderCall header_call(const std::vector<uint8_t>& data) {
  tjhandle tj = tjInitDecompress();
  HeaderCall c{};
  int sub = 0, cs = 0;
  c.rc = tjDecompressHeader3(tj, data.data(), data.size(), &c.width, &c.height, &sub, &cs);
  tjDestroy(tj);
  return c;
}

// Joins the full-size level back into one RGBA image before the handle is dropped. A failed build
// gives handle 0, whose reassembly is empty, so it cannot equal a decoded image.
std::vector<uint8_t> pyramid_pixels(const std::string& path) {
  const uint64_t handle = engine::create_pyramid_from_file(path, 128);
  std::vector<uint8_t> px = engine::reassemble_pyramid(handle);
  engine::drop_pyramid(handle);
  return px;
}

TEST(JpegHeaderWarnings, FilesTheHeaderCallRefusesDecodeToLibjpegTurbosPixels) {
  const auto sample = kGoexif / "sample1.jpg";
  if (!std::filesystem::exists(sample)) GTEST_SKIP() << "goexif samples are not installed";
  const std::vector<uint8_t> real = file_bytes(sample);
  // Where the segment after the first one starts.
  const size_t second = 4 + (size_t(real[4]) << 8 | real[5]);
  // Each case edits a fresh copy of the file. Offset 2 is just behind the two-byte SOI marker.
  // `second` adds the first segment's length, which counts its own two bytes, to the 4 bytes
  // before it: a length of 0x0010 gives 4 + 16 = 20.
  auto inserted = [&](size_t at, std::vector<uint8_t> junk) {
    std::vector<uint8_t> b = real;
    b.insert(b.begin() + std::ptrdiff_t(at), junk.begin(), junk.end());
    return b;
  };
  TempDir dir;
  fixtures::convert(sample.string(), dir.file("441.jpg"), "-sampling-factor 1x4 -quality 90");
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"junk before the first marker", inserted(2, {'j', 'u', 'n', 'k'})},
      {"a byte before a marker", inserted(second, {0x00})},
      {"a stuffed zero in the header", inserted(second, {0xFF, 0x00})},
      {"4:4:1 sampling", file_bytes(dir.file("441.jpg"))},
  };
  for (const auto& c : cases) {
    const HeaderCall call = header_call(c.bytes);
    ASSERT_NE(call.rc, 0) << c.name << ": the header call must complain for this case to mean anything";
    // The size has to be right in spite of the complaint, because the reference decode below is
    // given 500 x 375 directly.
    ASSERT_EQ(call.width, 500) << c.name;
    ASSERT_EQ(call.height, 375) << c.name;
    const std::string path = dir.file(std::string(c.name) + ".jpg");
    write_bytes(path, c.bytes);
    // The return code is not asked for: tjDecompress2 also returns non-zero for mere warnings,
    // after it has written the pixels.
    const std::vector<uint8_t> want = turbo_rgba(c.bytes, 500, 375);

    uint32_t w = 0, h = 0;
    std::string error;
    EXPECT_TRUE(codec::jpeg_size(c.bytes, w, h, error)) << c.name << ": " << error;
    EXPECT_EQ(w, 500u) << c.name;
    EXPECT_EQ(h, 375u) << c.name;
    // The decoder writes into the caller's buffer, here 500 x 375 x 4 = 750,000 bytes.
    std::vector<uint8_t> whole(want.size());
    EXPECT_TRUE(codec::decode_jpeg(c.bytes, 4, whole.data(), error) && whole == want) << c.name << ": the whole-image decode";
    EXPECT_TRUE(pyramid_pixels(path) == want) << c.name << ": the pyramid";
  }
}

// Camera files that libjpeg-turbo reads without a complaint (many of the samples stop after their
// metadata): the same pixels from the pyramid, the whole-image decode and libjpeg-turbo.
TEST(JpegHeaderWarnings, CameraFilesGiveLibjpegTurbosPixelsEverywhere) {
  if (!std::filesystem::is_directory(kGoexif / "samples")) GTEST_SKIP() << "goexif samples are not installed";
  int compared = 0;
  for (const auto& entry : std::filesystem::directory_iterator(kGoexif / "samples")) {
    const auto bytes = file_bytes(entry.path());
    const HeaderCall call = header_call(bytes);
    // Only files that pass both the header call and the full decode without a complaint serve as
    // references, so the expected pixels are complete.
    if (call.rc != 0) continue;
    int rc = 0;
    const std::vector<uint8_t> want = turbo_rgba(bytes, uint32_t(call.width), uint32_t(call.height), &rc);
    if (rc != 0) continue;
    std::vector<uint8_t> whole(want.size());
    std::string error;
    ASSERT_TRUE(codec::decode_jpeg(bytes, 4, whole.data(), error)) << entry.path() << ": " << error;
    EXPECT_TRUE(whole == want) << entry.path();
    EXPECT_TRUE(pyramid_pixels(entry.path().string()) == want) << entry.path();
    ++compared;
  }
  // Guards against a pass in which nearly every sample was skipped and nothing was compared.
  EXPECT_GE(compared, 5);
}

}  // namespace

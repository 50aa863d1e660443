/*
 * Checks the search for a JPEG's EXIF segment, the extraction of the thumbnail held in its TIFF
 * data, Base64 output and the file-level answer that combines them. The early tests work on byte
 * arrays assembled in memory, so expected offsets can be computed from the sizes of the parts. The
 * file tests write into the fixture's library directory and call read_thumbnail on real paths,
 * covering refusals and the size limit. The last test uses exiftool as an independent judge on
 * camera samples, then repeats the same reads from several threads and expects the serial answers.
 */
#include "commands/dam_thumbnail.h"

#include <atomic>
#include <map>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "commands/dam_sidecar.h"
#include "dam_fixture.h"
#include "tiff_builder.h"

namespace orvelo::dam {
namespace {

using testing::LibraryTest;
using testing::put;
using testing::slurp;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using R = JpegExifScan::Result;

// The samples must be installed here: a missing directory makes directory_iterator throw, so the
// camera test fails instead of being skipped.
const fs::path kGoexif = "/usr/share/gocode/src/github.com/rwcarlsen/goexif/exif";

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(JpegExifScan, FindsTheFirstExifSegment) {
  const Bytes soi = {0xFF, 0xD8};
  const Bytes app0 = testing::segment(0xE0, Bytes{'J', 'F', 'I', 'F', 0, 1, 2});
  const Bytes xmp = testing::segment(0xE1, Bytes{'h', 't', 't', 'p', ':', '/', '/', 'n', 's'});
  const Bytes exif = testing::exif_segment(Bytes{'I', 'I', 42, 0, 8, 0, 0, 0});
  const Bytes sos = {0xFF, 0xDA, 0x00, 0x02, 0x12, 0x34};
  struct Case {
    const char* what;
    Bytes bytes;
    R result;
    size_t end = 0;
  };
  // For Found, end is the offset just past the EXIF segment; for Absent it is where the scan gave
  // up. With an 11-byte APP0, "scan first" stops at 2 + 11 + 2 = 15, right after FF DA. In "FF 00
  // takes a length" the next two bytes, FF E1, are read as a length of 65505, which runs past the
  // data and gives NeedMore. A length counts its own two bytes, so 1 is impossible and ends the
  // scan.
  const Case cases[] = {
      {"empty", {}, R::NeedMore},
      {"one byte", {0xFF}, R::NeedMore},
      {"not a JPEG", {0x89, 'P', 'N', 'G'}, R::Absent, 2},
      {"SOI only", soi, R::NeedMore},
      {"exif first", cat({soi, exif, sos}), R::Found, 2 + exif.size()},
      {"after APP0 and XMP", cat({soi, app0, xmp, exif}), R::Found, 2 + app0.size() + xmp.size() + exif.size()},
      {"fill bytes", cat({soi, {0xFF, 0xFF}, exif}), R::Found, 4 + exif.size()},
      {"restart marker", cat({soi, {0xFF, 0xD0}, exif}), R::Found, 4 + exif.size()},
      {"scan first", cat({soi, app0, sos, exif}), R::Absent, 2 + app0.size() + 2},
      {"end of image", cat({soi, {0xFF, 0xD9}, exif}), R::Absent, 4},
      {"cut inside", cat({soi, Bytes(exif.begin(), exif.end() - 3)}), R::NeedMore},
      {"cut in header", cat({soi, Bytes(exif.begin(), exif.begin() + 7)}), R::NeedMore},
      {"stray bytes", cat({soi, {0x12, 0x34}, exif}), R::Found, 4 + exif.size()},
      {"FF 00 takes a length", cat({soi, {0xFF, 0x00}, exif}), R::NeedMore},
      {"second SOI takes a length", cat({soi, {0xFF, 0xD8, 0x00, 0x04, 0xAA, 0xBB}, exif}), R::Found, 8 + exif.size()},
      {"length 1", cat({soi, {0xFF, 0xE1, 0x00, 0x01}, exif}), R::Absent, 6},
  };
  for (const auto& c : cases) {
    const JpegExifScan s = scan_jpeg_exif(c.bytes);
    EXPECT_EQ(int(s.result), int(c.result)) << c.what;
    // A NeedMore result leaves end unchecked, because the scan has not settled on a position yet.
    if (c.result == R::Found || c.result == R::Absent) EXPECT_EQ(s.end, c.end) << c.what;
    if (c.result == R::Found) {
      // The segment is 18 bytes: marker 2, length 2, "Exif\0\0" 6 and TIFF data 8. The reported
      // range must cover the last part alone, so its first byte is the 'I' of the byte order mark.
      EXPECT_EQ(s.tiff_size, 8u) << c.what;
      EXPECT_EQ(c.bytes[s.tiff_offset], 'I') << c.what;
    }
  }
}

TEST(EmbeddedThumbnail, ReadsIfd1InBothByteOrders) {
  const Bytes jpeg = {0xFF, 0xD8, 1, 2, 3, 4, 0xFF, 0xD9};
  for (bool big : {false, true}) {
    auto tiff = testing::tiff_with_thumbnail(jpeg, big);
    auto t = embedded_thumbnail(tiff);
    ASSERT_TRUE(t) << big;
    EXPECT_EQ(Bytes(t->begin(), t->end()), jpeg);
    // SHORT values are unsigned integers too.
    testing::ThumbnailSpec shorts;
    // A SHORT sits in the first two bytes of the 4-byte value field. Here the thumbnail starts at
    // 68, stored big-endian as 00 44 00 00; reading the field as a LONG would give 0x00440000 and
    // miss the data.
    shorts.offset_type = shorts.length_type = 3;
    tiff = testing::tiff_with_thumbnail(jpeg, big, shorts);
    ASSERT_TRUE(embedded_thumbnail(tiff)) << big;
  }
}

TEST(EmbeddedThumbnail, RefusesWhatDoesNotFit) {
  const Bytes jpeg = {0xFF, 0xD8, 1, 2, 3, 4, 0xFF, 0xD9};
  struct Case {
    const char* what;
    testing::ThumbnailSpec spec;
  };
  // Starts from a valid default spec and applies one change, so a refusal can be traced to that
  // change.
  auto spec = [](auto change) {
    testing::ThumbnailSpec s;
    change(s);
    return s;
  };
  // The 8 thumbnail bytes end the block, so length 9 oversteps by exactly one. The signed offset
  // holds the same bytes a LONG would, leaving only its type to object to. Shift 1 with length 6
  // stays inside the block but starts at D8, so the signature check has to refuse it. Without IFD1
  // the link in IFD0 is 0, although the directory's bytes still follow.
  const Case cases[] = {
      {"no offset", spec([](auto& s) { s.with_offset = false; })},
      {"no length", spec([](auto& s) { s.with_length = false; })},
      {"signed offset", spec([](auto& s) { s.offset_type = 9; })},
      {"text length", spec([](auto& s) { s.length_type = 2; })},
      {"length 0", spec([](auto& s) { s.length = 0; })},
      {"length 1", spec([](auto& s) { s.length = 1; })},
      {"one byte past the end", spec([](auto& s) { s.length = 9; })},
      {"offset past the end", spec([](auto& s) { s.offset_shift = 1000; })},
      {"huge offset", spec([](auto& s) { s.offset_shift = 0xFFFFFF00u; })},
      {"not FF D8", spec([](auto& s) { s.offset_shift = 1; s.length = 6; })},
      {"no IFD1", spec([](auto& s) { s.with_ifd1 = false; })},
  };
  for (const auto& c : cases) EXPECT_FALSE(embedded_thumbnail(testing::tiff_with_thumbnail(jpeg, false, c.spec))) << c.what;
  // The header places IFD0 at offset 8, which is exactly where these 8 bytes end.
  EXPECT_FALSE(embedded_thumbnail(Bytes{'M', 'M', 0, 42, 0, 0, 0, 8}));
  EXPECT_FALSE(embedded_thumbnail(Bytes{'n', 'o', 't', ' ', 't', 'i', 'f', 'f'}));
  EXPECT_FALSE(embedded_thumbnail(Bytes{}));
}

TEST(EmbeddedThumbnail, DamagedDataNeverCrashes) {
  const Bytes jpeg(300, 0xAB);
  Bytes good = testing::tiff_with_thumbnail(Bytes(jpeg), false);
  good[good.size() - jpeg.size()] = 0xFF;
  // The fixed seed makes the damaged inputs the same on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int i = 0; i < 3000; ++i) {
    Bytes b = good;
    const int flips = 1 + int(rng() % 8);
    for (int k = 0; k < flips; ++k) b[rng() % b.size()] = uint8_t(rng());
    // About a quarter of the inputs are also cut, to anywhere from 0 bytes to one less than the
    // full size, which leaves offsets pointing past the end.
    if (rng() % 4 == 0) b.resize(rng() % b.size());
    // A refusal is an acceptable outcome here; only an accepted thumbnail has to satisfy the
    // checks below.
    if (auto t = embedded_thumbnail(b)) {
      ASSERT_GE(t->size(), 2u);
      ASSERT_EQ((*t)[0], 0xFF);
      // The result is a view into the input, not a copy, so both its ends must lie within b. It is
      // valid only as long as b is.
      ASSERT_TRUE(t->data() >= b.data() && t->data() + t->size() <= b.data() + b.size());
    }
  }
}

TEST(Base64, StandardAlphabetWithPadding) {
  auto enc = [](std::string_view s) { return base64_encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size())); };
  EXPECT_EQ(enc(""), "");
  EXPECT_EQ(enc("f"), "Zg==");
  EXPECT_EQ(enc("fo"), "Zm8=");
  EXPECT_EQ(enc("foo"), "Zm9v");
  EXPECT_EQ(enc("foobar"), "Zm9vYmFy");
  // The bits of FB FF BF split into the 6-bit values 62, 63, 62, 63, which reach the two symbols
  // that differ between the standard and the URL-safe alphabet.
  EXPECT_EQ(enc("\xFB\xFF\xBF"), "+/+/");
}

using ThumbnailFiles = LibraryTest;

TEST_F(ThumbnailFiles, AnswersByFileKind) {
  const Bytes thumb = {0xFF, 0xD8, 9, 8, 7, 0xFF, 0xD9};
  const Bytes exif = testing::exif_segment(testing::tiff_with_thumbnail(thumb, true));
  // Two MiB of filler stand in for the scan data, so the thumbnail is a small part at the front of
  // a much larger file.
  const std::string image_data(2 << 20, '\x55');
  auto file = [&](const Bytes& head) { return std::string(head.begin(), head.end()) + image_data; };
  put(lib / "with.jpg", file(cat({{0xFF, 0xD8}, exif})));
  put(lib / "upper.JPEG", file(cat({{0xFF, 0xD8}, exif})));
  put(lib / "plain.jpg", file({0xFF, 0xD8, 0xFF, 0xDA, 0, 2}));
  // Same bytes as with.jpg, so the extension alone decides that there is no thumbnail.
  put(lib / "exif.png", file(cat({{0xFF, 0xD8}, exif})));
  testing::ThumbnailSpec past;
  // The shifted offset is 68 + 100 = 168, beyond the 75-byte TIFF block but still inside the file.
  past.offset_shift = 100;
  put(lib / "past.jpg", file(cat({{0xFF, 0xD8}, testing::exif_segment(testing::tiff_with_thumbnail(thumb, false, past))})));
  // The file ends two bytes before its EXIF segment does. The expected answer is an empty one, not
  // an error.
  put(lib / "cut.jpg", "\xFF\xD8" + std::string(exif.begin(), exif.end() - 2));

  const ThumbnailAnswer none;
  // The 7 thumbnail bytes encode to 12 characters: FF D8 09 gives "/9gJ", 08 07 FF gives "CAf/",
  // and the lone D9 gives "2Q==".
  const ThumbnailAnswer found{"/9gJCAf/2Q==", "image/jpeg"};
  EXPECT_EQ(read_thumbnail((lib / "with.jpg").native()).value(), found);
  EXPECT_EQ(read_thumbnail((lib / "upper.JPEG").native()).value(), found);
  EXPECT_EQ(read_thumbnail((lib / "plain.jpg").native()).value(), none);
  EXPECT_EQ(read_thumbnail((lib / "exif.png").native()).value(), none);
  EXPECT_EQ(read_thumbnail((lib / "past.jpg").native()).value(), none);
  EXPECT_EQ(read_thumbnail((lib / "cut.jpg").native()).value(), none);

  EXPECT_EQ(read_thumbnail(lib.native()).error(), "not a file: " + lib.string());
  // rfind with position 0 matches only at the start, so the rest of the message stays free to
  // vary.
  EXPECT_EQ(read_thumbnail((lib / "gone.jpg").native()).error().rfind("path canonicalize failed: ", 0), 0u);
  put(outside / "o.jpg", file(cat({{0xFF, 0xD8}, exif})));
  EXPECT_EQ(read_thumbnail((outside / "o.jpg").native()).error(), "path outside allowed scope: " + (outside / "o.jpg").string());
  // Above 64 MiB a JPEG fails, even though its thumbnail lies at the start.
  put(lib / "huge.jpg", file(cat({{0xFF, 0xD8}, exif})));
  // Growing the file keeps its head and extends it with zeros. The limit is inclusive: one byte
  // above it fails, and the shrink to exactly the limit below succeeds.
  fs::resize_file(lib / "huge.jpg", kImageReadMaxBytes + 1);
  EXPECT_EQ(read_thumbnail((lib / "huge.jpg").native()).error(), "metadata read exceeds 67108864 bytes or is not a file");
  fs::resize_file(lib / "huge.jpg", kImageReadMaxBytes);
  EXPECT_EQ(read_thumbnail((lib / "huge.jpg").native()).value(), found);
}

// Real-camera JPEGs: the thumbnail we answer is the one exiftool extracts. Most samples are cut
// short after their EXIF segment, which exiftool refuses; it reads copies that end there.
TEST_F(ThumbnailFiles, MatchesExiftoolOnCameraFiles) {
  ASSERT_EQ(std::system("exiftool -ver >/dev/null 2>&1"), 0) << "exiftool is needed (libimage-exiftool-perl)";
  std::vector<fs::path> originals;
  for (const auto& dir : {kGoexif / "samples", kGoexif / "corrupt"})
    for (const auto& e : fs::directory_iterator(dir))
      if (e.path().extension() == ".jpg") originals.push_back(e.path());
  originals.push_back(kGoexif / "sample1.jpg");
  ASSERT_GE(originals.size(), 50u);
  std::sort(originals.begin(), originals.end());

  std::string list;
  std::map<std::string, fs::path> original_of;
  for (const auto& o : originals) {
    const std::string bytes = slurp(o);
    const auto s = scan_jpeg_exif(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    // The directory name is part of the copy's name, so equal file names in different sample
    // directories don't overwrite each other.
    fs::path copy = lib / (o.parent_path().filename().string() + "-" + o.filename().string());
    // Cutting at s.end keeps everything through the EXIF segment, and FF D9 closes the image.
    // Files without a complete segment are copied unchanged.
    put(copy, s.result == R::Found ? bytes.substr(0, s.end) + "\xFF\xD9" : bytes);
    original_of[copy.string()] = o;
    list += copy.string() + "\n";
  }
  put(base / "list.txt", list);
  const std::string cmd = "exiftool -q -q -m -j -b -ThumbnailImage -@ " + (base / "list.txt").string() + " > " + (base / "out.json").string();
  // The exit code is in the high byte of the status. Codes 0 and 1 both pass, since exiftool may
  // complain about single files; the count check below catches a file that got no entry.
  ASSERT_EQ(std::system(cmd.c_str()) >> 8 <= 1, true);
  auto peer = nlohmann::json::parse(slurp(base / "out.json"));
  ASSERT_EQ(peer.size(), originals.size());
  size_t with_thumb = 0;
  for (const auto& p : peer) {
    const std::string file = p["SourceFile"];
    std::optional<std::string> want;
    if (p.contains("ThumbnailImage")) want = p["ThumbnailImage"].get<std::string>().substr(7);  // "base64:"
    const auto ours = read_thumbnail(file).value();
    // Both sides are optionals, so a file where neither finds a thumbnail counts as agreement.
    EXPECT_EQ(ours.first, want) << file;
    EXPECT_EQ(ours.second.has_value(), want.has_value()) << file;
    // The cut-short original answers what its readable copy answers.
    put(lib / "orig.jpg", slurp(original_of[file]));
    EXPECT_EQ(read_thumbnail((lib / "orig.jpg").native()).value(), ours) << file;
    with_thumb += want.has_value();
  }
  // Guards against a run that passes because both sides found next to nothing.
  EXPECT_GE(with_thumb, 40u);

  // Bodies run side by side on the blocking pool: concurrent reads answer what serial ones do.
  std::vector<std::pair<std::string, ThumbnailAnswer>> serial;
  // The expected answers are complete before the first thread starts; the threads only read this
  // list and share nothing writable but the atomic counter.
  for (const auto& [file, _] : original_of) serial.emplace_back(file, read_thumbnail(file).value());
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int round = 0; round < 3; ++round)
        for (const auto& [file, want] : serial)
          if (read_thumbnail(file).value() != want) ++mismatches;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace orvelo::dam

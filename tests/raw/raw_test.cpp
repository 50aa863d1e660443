// RAW decoding and metadata on generated DNGs, with LibRaw's own dcraw_emu as the peer.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <ctime>
#include <memory>
#include <sstream>
#include <tuple>

#include "commands/exif.h"
#include "orvelo/raw.h"
#include "raw_text.h"
#include "test_support.h"

namespace orvelo {
namespace {

using namespace std::string_literals;
using test::make_dng;
using test::TempDir;

void set_tz(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

const std::vector<std::string> kCameraArgs = {
    "--make", "Zentra", "--model", "ZENTRA Z7", "--lens", "Zentra 35mm F1.8", "--iso", "400", "--fnumber", "5.6",
    "--exposure", "1/250", "--focal", "35", "--datetime", "2021:06:15 14:30:00"};

std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Image of a binary PPM (8- or 16-bit, big-endian samples) as 16-bit samples.
struct Ppm {
  uint32_t width = 0, height = 0, maxval = 0;
  std::vector<uint16_t> samples;
};
Ppm read_ppm(const std::vector<uint8_t>& bytes) {
  Ppm p;
  std::string head(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 64));
  std::istringstream in(head);
  std::string magic;
  in >> magic >> p.width >> p.height >> p.maxval;
  if (magic != "P6") return {};
  size_t pos = size_t(in.tellg()) + 1;
  const size_t n = size_t(p.width) * p.height * 3;
  p.samples.resize(n);
  for (size_t i = 0; i < n; ++i) {
    if (p.maxval > 255) p.samples[i] = uint16_t(bytes.at(pos + 2 * i) << 8 | bytes.at(pos + 2 * i + 1));
    else p.samples[i] = bytes.at(pos + i);
  }
  return p;
}

// Index of the first differing sample, -1 when equal (a size difference counts at the shorter end).
template <class A, class B>
long first_difference(const A& a, const B& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i)
    if (a[i] != b[i]) return long(i);
  return a.size() == b.size() ? -1 : long(n);
}

Ppm dcraw_emu(const test::fs::path& dng, const std::string& options) {
  const auto out = dng.string() + ".peer.ppm";
  const std::string cmd = "dcraw_emu " + options + " -Z " + test::shell_quote(out) + " " + test::shell_quote(dng.string());
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  return read_ppm(test::read_bytes(out));
}

class RawFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    set_tz("UTC");
    dir_ = std::make_unique<TempDir>();
    bayer_ = make_dng(*dir_ / "bayer.dng", with({"--kind", "bayer", "--width", "64", "--height", "48"}, kCameraArgs));
    linear_ = make_dng(*dir_ / "linear.dng", {"--kind", "linear", "--width", "40", "--height", "32", "--fnumber", "2.8", "--focal", "24",
                                              "--exposure", "0.8"});
    rotated_ = make_dng(*dir_ / "rotated.dng", {"--kind", "bayer", "--width", "64", "--height", "48", "--orientation", "6"});
    // Turned half round, and turned the other way: the output walk runs backwards along rows and columns.
    make_dng(*dir_ / "upside-down.dng", {"--kind", "bayer", "--width", "64", "--height", "48", "--pattern", "gradient", "--orientation", "3"});
    make_dng(*dir_ / "rotated-left.dng", {"--kind", "bayer", "--width", "64", "--height", "48", "--pattern", "gradient", "--orientation", "8"});
    gradient_ = make_dng(*dir_ / "gradient.dng", {"--kind", "bayer", "--width", "96", "--height", "64", "--pattern", "gradient"});
    over_budget_ = make_dng(*dir_ / "over.dng", {"--width", "16", "--height", "16", "--declare", "12000x12501"});
    tiled_ = make_dng(*dir_ / "tiled.dng", {"--kind", "bayer", "--width", "64", "--height", "48", "--ljpeg-tile", "16"});
    // The twelve tiles close the file, each stream padded to 16 x 16 x 2 bytes. Cut within a tile's
    // data, LibRaw meets the end of the bytes; cut between tiles or just after one, it would stop
    // silently and leave the missing tiles unwritten.
    constexpr long kTile = 16 * 16 * 2;
    cut_in_tile_.assign(tiled_.begin(), tiled_.end() - 2 * kTile + 80);
    cut_at_tile_.assign(tiled_.begin(), tiled_.end() - 6 * kTile);
    cut_into_tile_.assign(tiled_.begin(), tiled_.end() - 6 * kTile + 1);
  }
  static void TearDownTestSuite() { dir_.reset(); }

  static inline std::unique_ptr<TempDir> dir_;
  static inline std::vector<uint8_t> bayer_, linear_, rotated_, gradient_, over_budget_, tiled_, cut_in_tile_, cut_at_tile_, cut_into_tile_;
};

TEST_F(RawFiles, PreviewIsHalfSizeAnd16BitIsFullSize) {
  struct Case {
    const char* name;
    const std::vector<uint8_t>* file;
    uint32_t preview_w, preview_h, full_w, full_h;
  };
  // LinearRaw has no mosaic to halve; orientation 6 turns the frame a quarter.
  const Case cases[] = {
      {"bayer", &bayer_, 32, 24, 64, 48},
      {"linear", &linear_, 40, 32, 40, 32},
      {"rotated", &rotated_, 24, 32, 48, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t w = 99, h = 99;
    auto rgb8 = engine::decode_raw_preview(*c.file, w, h);
    EXPECT_EQ(w, c.preview_w);
    EXPECT_EQ(h, c.preview_h);
    EXPECT_EQ(rgb8.size(), size_t(w) * h * 3);
    auto rgb16 = engine::decode_raw_to_rgb16(*c.file, w, h);
    EXPECT_EQ(w, c.full_w);
    EXPECT_EQ(h, c.full_h);
    EXPECT_EQ(rgb16.size(), size_t(w) * h * 3);
  }
}

// Same library and parameters as dcraw_emu -h (preview) and -6 (16-bit with gamma and auto-brightness).
TEST_F(RawFiles, DecodesLikeDcrawEmu) {
  for (const char* name : {"bayer.dng", "gradient.dng", "linear.dng", "rotated.dng", "upside-down.dng", "rotated-left.dng", "tiled.dng"}) {
    SCOPED_TRACE(name);
    const auto path = *dir_ / name;
    const auto bytes = test::read_bytes(path);
    uint32_t w = 0, h = 0;
    const auto rgb8 = engine::decode_raw_preview(bytes, w, h);
    const Ppm half = dcraw_emu(path, "-h -o 1 -q 0");
    ASSERT_EQ(half.width, w);
    ASSERT_EQ(half.height, h);
    EXPECT_EQ(first_difference(rgb8, half.samples), -1);

    const auto rgb16 = engine::decode_raw_to_rgb16(bytes, w, h);
    const Ppm full = dcraw_emu(path, "-6 -o 1 -q 0");
    ASSERT_EQ(full.width, w);
    ASSERT_EQ(full.height, h);
    ASSERT_EQ(full.maxval, 65535u);
    EXPECT_EQ(first_difference(rgb16, full.samples), -1);
  }
}

// An 18 % grey patch below a white band keeps one tone in both outputs: the BT.709 curve of 0.18.
TEST_F(RawFiles, GreyPatchHasTheSameToneInPreviewAnd16Bit) {
  const double expected = 255.0 * (1.099 * std::pow(0.18, 0.45) - 0.099);  // ~104
  for (const auto* file : {&linear_, &bayer_}) {
    uint32_t pw = 0, ph = 0, fw = 0, fh = 0;
    const auto rgb8 = engine::decode_raw_preview(*file, pw, ph);
    const auto rgb16 = engine::decode_raw_to_rgb16(*file, fw, fh);
    ASSERT_FALSE(rgb8.empty());
    ASSERT_FALSE(rgb16.empty());
    // The middle of the bottom half lies inside the grey patch in both images.
    const size_t p8 = (size_t(ph) * 3 / 4 * pw + pw / 2) * 3, p16 = (size_t(fh) * 3 / 4 * fw + fw / 2) * 3;
    for (int c = 0; c < 3; ++c) {
      const int tone8 = rgb8[p8 + c], tone16 = rgb16[p16 + c] >> 8;
      EXPECT_NEAR(tone8, tone16, 1) << "channel " << c;
      EXPECT_NEAR(tone16, expected, 4) << "channel " << c;
    }
  }
}

TEST_F(RawFiles, BytesThatAreNoRawFileGiveEmptyResults) {
  const std::string text = "just some text, not a camera file\n";
  const std::vector<uint8_t> not_raw(text.begin(), text.end());
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::string preview_line, rgb16_line;
  };
  const Case cases[] = {
      {"empty", {}, "", ""},
      {"text", not_raw, "[decode_raw_core] LibRaw open_buffer failed: ", "[decode_raw_to_rgb16] open_buffer failed\n"},
      {"over budget", over_budget_, "[decode_raw_core] RAW frame exceeds decode budget: raw=12000x12501 (150 MP, max 150 MP)\n",
       "[decode_raw_to_rgb16] RAW frame exceeds decode budget: raw=12000x12501 (150 MP, max 150 MP)\n"},
      {"cut within a tile", cut_in_tile_, "[decode_raw_core] LibRaw unpack failed: ", "[decode_raw_to_rgb16] unpack failed\n"},
      {"cut between tiles", cut_at_tile_, "[decode_raw_core] LibRaw unpack failed: ", "[decode_raw_to_rgb16] unpack failed\n"},
      {"cut a byte into a tile", cut_into_tile_, "[decode_raw_core] LibRaw unpack failed: ", "[decode_raw_to_rgb16] unpack failed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int call = 0; call < 2; ++call) {  // the same bytes give the same answer every time
      uint32_t w = 7, h = 7;
      testing::internal::CaptureStderr();
      EXPECT_TRUE(engine::decode_raw_preview(c.bytes, w, h).empty());
      const std::string preview_err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(w, 0u);
      EXPECT_EQ(h, 0u);
      w = h = 7;
      testing::internal::CaptureStderr();
      EXPECT_TRUE(engine::decode_raw_to_rgb16(c.bytes, w, h).empty());
      const std::string rgb16_err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(w, 0u);
      EXPECT_EQ(h, 0u);
      if (c.preview_line.empty()) {
        EXPECT_EQ(preview_err, "");
        EXPECT_EQ(rgb16_err, "");
      } else {
        EXPECT_EQ(preview_err.rfind(c.preview_line, 0), 0u) << preview_err;
        EXPECT_EQ(rgb16_err, c.rgb16_line);
      }
    }
  }
}

// Tile streams cut short inside a file of full length: LibRaw's tile loop stops at the first cut
// tile without a read error, so the rest of the frame is never decoded. What lies there must be
// the same on every call (black), whatever the heap held before: here the blocks freed just
// before each decode are full of white samples.
TEST_F(RawFiles, FrameLeftUnwrittenIsBlackOnEveryCall) {
  // 256 x 256 in 64 x 64 tiles: the first tile row (the white top quarter) decodes, the rest is cut.
  const auto cut = make_dng(*dir_ / "cut-tiles.dng", {"--kind", "bayer", "--width", "256", "--height", "256", "--ljpeg-tile", "64",
                                                      "--cut-tiles", "4"});
  auto leave_white_heap = [] {
    { std::vector<uint8_t> big(size_t(8) << 20, 0xFF); }  // lets glibc serve the frame-sized block below from its heap
    for (size_t n : {size_t(256) * 264, size_t(256) * 256 * 3, size_t(128) * 128 * 4}) std::vector<uint16_t> white(n, 0xFFFF);
  };
  std::vector<uint8_t> first_preview;
  std::vector<uint16_t> first_rgb16;
  for (int call = 0; call < 12; ++call) {
    SCOPED_TRACE(call);
    uint32_t w = 0, h = 0;
    leave_white_heap();
    auto preview = engine::decode_raw_preview(cut, w, h);
    ASSERT_EQ(w, 128u);
    ASSERT_EQ(h, 128u);
    // Below the decoded tile row (and LibRaw's interpolation margin) every sample is black.
    for (size_t i = size_t(40) * 128 * 3; i < preview.size(); ++i) ASSERT_EQ(preview[i], 0) << "sample " << i;
    leave_white_heap();
    auto rgb16 = engine::decode_raw_to_rgb16(cut, w, h);
    ASSERT_EQ(w, 256u);
    for (size_t i = size_t(80) * 256 * 3; i < rgb16.size(); ++i) ASSERT_EQ(rgb16[i], 0) << "sample " << i;
    if (call == 0) {
      first_preview = preview;
      first_rgb16 = rgb16;
    }
    EXPECT_EQ(first_difference(preview, first_preview), -1);
    EXPECT_EQ(first_difference(rgb16, first_rgb16), -1);
  }
}

TEST(RawBudget, FrameLimitIs150Megapixels) {
  EXPECT_TRUE(engine::raw_frame_within_budget(12000, 12500));
  EXPECT_FALSE(engine::raw_frame_within_budget(12000, 12501));
  EXPECT_FALSE(engine::raw_frame_within_budget(0, 100));
  EXPECT_FALSE(engine::raw_frame_within_budget(100, 0));
  EXPECT_TRUE(engine::raw_frame_within_budget(1, 1));
}

TEST_F(RawFiles, MetadataMatchesWhatWasWritten) {
  using M = engine::RawMetadata;
  const M m = engine::read_raw_metadata(bayer_);
  EXPECT_EQ(m.flags, M::kWidth | M::kHeight | M::kIso | M::kAperture | M::kFocalLength | M::kShutter | M::kCaptureTime);
  EXPECT_EQ(m.width, 64u);
  EXPECT_EQ(m.height, 48u);
  EXPECT_EQ(m.iso, 400u);
  EXPECT_EQ(m.aperture_x100, 560u);
  EXPECT_EQ(m.focal_length_x10, 350u);
  // The lens is only in EXIF LensModel, not in a maker note.
  const std::string text(m.text.begin(), m.text.end());
  EXPECT_EQ(text, "Zentra Z7\0Zentra 35mm F1.8\0" "2021-06-15 14:30:00\0" "1/250\0"s);

  const ExifData e = parse_raw_exif(bayer_);
  EXPECT_EQ(e.camera, "Zentra Z7");
  EXPECT_EQ(e.lens, "Zentra 35mm F1.8");
  EXPECT_EQ(e.iso, 400u);
  EXPECT_EQ(e.aperture, 5.6f);
  EXPECT_EQ(e.shutter, "1/250");
  EXPECT_EQ(e.focal_length, 35.0f);
  EXPECT_EQ(e.taken_at, "2021-06-15 14:30:00");
  EXPECT_EQ(e.width, 64u);
  EXPECT_EQ(e.height, 48u);
}

// The file's local date-time reads back as written in any zone.
// Read by offset from an open file, the record is the one the whole file in memory gives.
TEST_F(RawFiles, MetadataReadFromTheFileMatchesTheBytes) {
  const std::string text = "not a camera file";
  std::vector<uint8_t> not_raw(text.begin(), text.end());
  for (const std::vector<uint8_t>* bytes : {&bayer_, &linear_, &rotated_, &gradient_, &over_budget_, &tiled_, &cut_at_tile_, &not_raw}) {
    const int fd = memfd_create("raw", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, bytes->data(), bytes->size()), ssize_t(bytes->size()));
    const auto want = engine::read_raw_metadata(*bytes);
    const auto got = engine::read_raw_metadata_file(fd);
    ::close(fd);
    EXPECT_EQ(std::tie(got.flags, got.width, got.height, got.iso, got.aperture_x100, got.focal_length_x10, got.text),
              std::tie(want.flags, want.width, want.height, want.iso, want.aperture_x100, want.focal_length_x10, want.text))
        << bytes->size() << " bytes";
  }
  EXPECT_NE(engine::read_raw_metadata(bayer_).flags, 0u);
}

TEST_F(RawFiles, CaptureTimeIsLocalTime) {
  for (const char* tz : {"UTC", "Asia/Tokyo", "America/New_York"}) {
    SCOPED_TRACE(tz);
    set_tz(tz);
    EXPECT_EQ(parse_raw_exif(bayer_).taken_at, "2021-06-15 14:30:00");
  }
  set_tz("UTC");
}

TEST_F(RawFiles, MetadataWithoutTimestampOrIso) {
  using M = engine::RawMetadata;
  const M m = engine::read_raw_metadata(linear_);
  EXPECT_EQ(m.flags & (M::kIso | M::kCaptureTime), 0u);
  EXPECT_EQ(m.flags & (M::kAperture | M::kFocalLength | M::kShutter), M::kAperture | M::kFocalLength | M::kShutter);
  EXPECT_EQ(m.aperture_x100, 280u);
  EXPECT_EQ(m.focal_length_x10, 240u);
  const ExifData e = parse_raw_exif(linear_);
  EXPECT_EQ(e.shutter, "0.8");  // 1 / 0.8 is not whole: the decimal, as exiftool shows it
  EXPECT_EQ(e.aperture, 2.8f);
  EXPECT_EQ(e.focal_length, 24.0f);
  EXPECT_FALSE(e.taken_at);
  EXPECT_FALSE(e.iso);
  EXPECT_FALSE(e.lens);

  const M big = engine::read_raw_metadata(over_budget_);  // header only: no pixels are read
  EXPECT_EQ(big.width, 12000u);
  EXPECT_EQ(big.height, 12501u);
}

TEST(RawMetadata, NoRawFileGivesTheEmptyRecordAndNullFields) {
  const std::string text = "GIF89a not a raw file at all";
  for (const std::vector<uint8_t>& bytes : {std::vector<uint8_t>{}, std::vector<uint8_t>(text.begin(), text.end())}) {
    testing::internal::CaptureStderr();
    const engine::RawMetadata m = engine::read_raw_metadata(bytes);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(m.flags, 0u);
    EXPECT_EQ(m.width + m.height + m.iso + m.aperture_x100 + m.focal_length_x10, 0u);
    EXPECT_TRUE(m.text.empty());
    EXPECT_EQ(exif_to_json(parse_raw_exif(bytes)).dump(),
              R"({"camera":null,"lens":null,"iso":null,"aperture":null,"shutter":null,"focal_length":null,"taken_at":null,"width":null,"height":null})");
  }
}

TEST(RawMetadata, RecordToExifFields) {
  using M = engine::RawMetadata;
  auto record = [](uint32_t flags, std::string text) {
    M m;
    m.flags = flags;
    m.width = 6000;
    m.height = 4000;
    m.iso = 800;
    m.aperture_x100 = 560;
    m.focal_length_x10 = 350;
    m.text.assign(text.begin(), text.end());
    return m;
  };
  // Empty texts are null while the numbers stay.
  ExifData e = exif_from_raw_metadata(record(0x7f, "\0\0\0\0"s));
  EXPECT_FALSE(e.camera || e.lens || e.taken_at || e.shutter);
  EXPECT_EQ(e.iso, 800u);
  EXPECT_EQ(e.aperture, 5.6f);
  EXPECT_EQ(e.focal_length, 35.0f);
  EXPECT_EQ(e.width, 6000u);

  // Numbers follow their flag bits; the texts decide for themselves.
  e = exif_from_raw_metadata(record(M::kWidth | M::kFocalLength, "Cam\0Lens\0" "2020-01-02 03:04:05\0" "1/60\0"s));
  EXPECT_EQ(e.camera, "Cam");
  EXPECT_EQ(e.lens, "Lens");
  EXPECT_EQ(e.taken_at, "2020-01-02 03:04:05");
  EXPECT_EQ(e.shutter, "1/60");
  EXPECT_EQ(e.width, 6000u);
  EXPECT_FALSE(e.height || e.iso || e.aperture);
  EXPECT_EQ(e.focal_length, 35.0f);

  // Text that is not UTF-8 drops all four texts.
  e = exif_from_raw_metadata(record(0x7f, "Cam\0L\xff" "ns\0\0\0"s));
  EXPECT_FALSE(e.camera || e.lens || e.taken_at || e.shutter);
  EXPECT_EQ(e.iso, 800u);
}

TEST(RawText, CameraName) {
  struct Case {
    const char *make, *model, *camera;
  };
  const Case cases[] = {
      {"Zentra", "ZENTRA Z7", "ZENTRA Z7"},
      {"Zentra Imaging", "Zentra Z7", "Zentra Imaging Zentra Z7"},
      {"Zentra", "Z7", "Zentra Z7"},
      {"", "Z7", "Z7"},
      {"Zentra", "", "Zentra"},
      {"", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::raw_camera_name(c.make, c.model), c.camera) << c.make << " / " << c.model;
}

TEST(RawText, ShutterAndCaptureTime) {
  struct Case {
    float seconds;
    const char* text;
  };
  // Times whose reciprocal is not whole read as exiftool shows them (0.8, 0.4, 0.6).
  const Case cases[] = {{0.8f, "0.8"},       {0.4f, "0.4"},   {0.6f, "0.6"},     {0.3f, "0.3"},   {1.0f / 3, "1/3"},
                        {0.5f, "1/2"},       {0.25f, "1/4"},  {1.0f / 8000, "1/8000"}, {30.0f, "30.0s"}, {2.0f, "2.0s"},
                        {1.0f, "1.0s"},      {1.0f / 250, "1/250"}, {0.0f, ""},  {-1.0f, ""},
                        {10.0f / 2187, "1/219"}, {10.0f / 1250, "1/125"}};
  for (const auto& c : cases) EXPECT_EQ(engine::raw_shutter_text(c.seconds), c.text) << c.seconds;

  set_tz("UTC");
  EXPECT_EQ(engine::raw_capture_time_text(0), "");
  EXPECT_EQ(engine::raw_capture_time_text(-5), "");
  EXPECT_EQ(engine::raw_capture_time_text(1), "1970-01-01 00:00:01");
  set_tz("Asia/Tokyo");
  EXPECT_EQ(engine::raw_capture_time_text(1), "1970-01-01 09:00:01");
  set_tz("UTC");
}

}  // namespace
}  // namespace orvelo

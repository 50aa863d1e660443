// JPEG EXIF reading on EXIF blocks built here tag by tag: the field rules and the container scan.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "commands/exif.h"
#include "test_support.h"

namespace orvelo {
namespace {

using Bytes = std::vector<uint8_t>;
using Rational = std::pair<uint32_t, uint32_t>;

// The alternative held in `value` picks the TIFF field type: text is 2, 16-bit numbers 3, 32-bit
// numbers 4, rationals 5. A test can thus store the same tag in different widths.
struct Tag {
  uint16_t id;
  std::variant<std::string, std::vector<uint16_t>, std::vector<uint32_t>, std::vector<Rational>> value;
};

// A TIFF-structured EXIF block: IFD0 with a pointer to the EXIF sub-directory.
class TiffBuilder {
 public:
  explicit TiffBuilder(bool big_endian) : be_(big_endian) {}

  // Takes `ifd0` by value because the pointer entry is added to it. The pointer's target is known
  // only once IFD0 and its data are written, so it starts as 0 and is patched at the end.
  Bytes build(std::vector<Tag> ifd0, const std::vector<Tag>& exif) {
    out_ = be_ ? Bytes{'M', 'M', 0, 42} : Bytes{'I', 'I', 42, 0};
    // The first directory follows directly on this 8-byte header.
    put32(8);
    // Has to be the last entry, since write_ifd answers the position of the last value field. It
    // also keeps the ids in ascending order, as the IFD0 tags used here are all smaller.
    ifd0.push_back({34665, std::vector<uint32_t>{0}});
    const size_t pointer = write_ifd(ifd0);
    const size_t exif_at = out_.size();
    write_ifd(exif);
    patch32(pointer, uint32_t(exif_at));
    return out_;
  }

 private:
  void put16(uint32_t v) {
    if (be_) out_.insert(out_.end(), {uint8_t(v >> 8), uint8_t(v)});
    else out_.insert(out_.end(), {uint8_t(v), uint8_t(v >> 8)});
  }
  void put32(uint32_t v) {
    if (be_) out_.insert(out_.end(), {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)});
    else out_.insert(out_.end(), {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)});
  }
  // Overwrites four bytes in place. The buffer is swapped out so that put32 can encode into an
  // empty one in the right byte order; `at` + 4 must not exceed the current size.
  void patch32(size_t at, uint32_t v) {
    Bytes saved;
    saved.swap(out_);
    put32(v);
    std::copy(out_.begin(), out_.end(), saved.begin() + long(at));
    out_.swap(saved);
  }

  // Writes one directory; answers the position of the last entry's value field.
  size_t write_ifd(const std::vector<Tag>& tags) {
    struct Data {
      size_t field;
      Bytes bytes;
    };
    // Values too long for their entry wait here, because their offsets are unknown until the whole
    // directory has been written.
    std::vector<Data> deferred;
    put16(uint32_t(tags.size()));
    // Stays 0 for an empty tag list, which is harmless as build uses the answer for IFD0 only, and
    // that holds at least the pointer.
    size_t last_field = 0;
    for (const Tag& t : tags) {
      Bytes value;
      uint16_t type = 0;
      uint32_t count = 0;
      // A scratch builder with the same byte order, so a value can be encoded and measured before
      // anything goes to out_.
      TiffBuilder enc(be_);
      if (auto* s = std::get_if<std::string>(&t.value)) {
        type = 2;
        value.assign(s->begin(), s->end());
        // The closing zero byte is part of the count: "Z7" has count 3.
        value.push_back(0);
        count = uint32_t(value.size());
      } else if (auto* v16 = std::get_if<std::vector<uint16_t>>(&t.value)) {
        type = 3;
        for (auto v : *v16) enc.put16(v);
        count = uint32_t(v16->size());
      } else if (auto* v32 = std::get_if<std::vector<uint32_t>>(&t.value)) {
        type = 4;
        for (auto v : *v32) enc.put32(v);
        count = uint32_t(v32->size());
      } else {
        type = 5;
        for (auto [n, d] : std::get<std::vector<Rational>>(t.value)) {
          enc.put32(n);
          enc.put32(d);
        }
        // Counts pairs, not numbers. A single rational has count 1 but takes 8 bytes, so it never
        // fits into the entry itself.
        count = uint32_t(std::get<std::vector<Rational>>(t.value).size());
      }
      // Text is already in bytes and has no byte order; the other types were encoded in the
      // scratch builder.
      if (type != 2) value = enc.out_;
      put16(t.id);
      put16(type);
      put32(count);
      last_field = out_.size();
      // Short values sit in the entry itself, at its left end and padded with zeros. A single
      // 16-bit 400 in little-endian order becomes 90 01 00 00.
      if (value.size() <= 4) {
        value.resize(4, 0);
        out_.insert(out_.end(), value.begin(), value.end());
      } else {
        // Remembers where the offset belongs and leaves a zero there for now.
        deferred.push_back({out_.size(), value});
        put32(0);
      }
    }
    put32(0);  // no next directory
    for (auto& d : deferred) {
      // The offset counts from the start of out_, which is the TIFF header, so the size at this
      // moment is the right value with no correction.
      patch32(d.field, uint32_t(out_.size()));
      out_.insert(out_.end(), d.bytes.begin(), d.bytes.end());
      // TIFF offsets should be even. "Zentra" with its zero byte takes 7 bytes and gets one more
      // as padding.
      if (out_.size() & 1) out_.push_back(0);
    }
    return last_field;
  }

  bool be_;
  Bytes out_;
};

Bytes segment(uint8_t marker, const Bytes& payload) {
  // The length field counts its own two bytes but not the marker, and is big-endian whatever the
  // byte order of the EXIF block. With 14 bytes of payload it reads 00 10. The payload must stay
  // within 65533 bytes.
  const size_t len = payload.size() + 2;
  Bytes out = {0xFF, marker, uint8_t(len >> 8), uint8_t(len & 0xFF)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes app1_exif(const Bytes& tiff) {
  // This six-byte prefix comes before the TIFF header, so it does not count in the offsets that
  // TiffBuilder writes.
  Bytes p = {'E', 'x', 'i', 'f', 0, 0};
  p.insert(p.end(), tiff.begin(), tiff.end());
  return segment(0xE1, p);
}

// Start of scan with an empty header (length 2), two bytes of image data and the end marker:
// enough for a scanner to see where the metadata stops.
const Bytes kScan = {0xFF, 0xDA, 0x00, 0x02, 0x11, 0x22, 0xFF, 0xD9};

Bytes jpeg(const std::vector<Bytes>& parts, bool with_scan = true) {
  Bytes out = {0xFF, 0xD8};
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  if (with_scan) out.insert(out.end(), kScan.begin(), kScan.end());
  return out;
}

Bytes exif_jpeg(const std::vector<Tag>& ifd0, const std::vector<Tag>& exif, bool big_endian = false) {
  return jpeg({segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 2, 0, 0, 1, 0, 1, 0, 0}), app1_exif(TiffBuilder(big_endian).build(ifd0, exif))});
}

// Turns success and failure into one string, so tests can compare either with plain text. The
// strict handler throws on invalid UTF-8, so broken bytes must have been replaced before the JSON
// is dumped.
std::string json_of(const Bytes& bytes) {
  auto r = parse_jpeg_exif(bytes);
  if (!r) return "error: " + r.error();
  return exif_to_json(*r).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

// Tag numbers.
enum : uint16_t {
  ImageWidth = 256, ImageLength = 257, Make = 271, Model = 272, ExposureTime = 33434, FNumber = 33437,
  PhotographicSensitivity = 34855, ISOSpeed = 34867, DateTimeOriginal = 36867, FocalLength = 37386,
  PixelXDimension = 40962, PixelYDimension = 40963, LensModel = 42036,
};

// Make goes before Model to keep the ids ascending.
std::vector<Tag> camera(std::string make, std::string model) { return {{Make, make}, {Model, model}}; }
// A zero denominator passes through unchanged; the tests for 0/0 and 1/0 rely on that.
std::vector<Rational> r(uint32_t n, uint32_t d) { return {{n, d}}; }

// Expected for input that is no JPEG at all: the keys are present with null values and there is no
// error.
constexpr const char* kNulls =
    R"({"camera":null,"lens":null,"iso":null,"aperture":null,"shutter":null,"focal_length":null,"taken_at":null,"width":null,"height":null})";

TEST(JpegExif, AllFieldsInBothByteOrders) {
  const std::vector<Tag> exif = {{ExposureTime, r(1, 250)},
                                 {FNumber, r(28, 10)},
                                 {PhotographicSensitivity, std::vector<uint16_t>{400}},
                                 {DateTimeOriginal, std::string("2021:06:15 14:30:00")},
                                 {FocalLength, r(350, 10)},
                                 {PixelXDimension, std::vector<uint32_t>{6000}},
                                 {PixelYDimension, std::vector<uint32_t>{4000}},
                                 {LensModel, std::string("  Zentra 35mm F1.8 ")}};
  // The model stands alone because it already starts with the make, ignoring case. The spaces
  // around the lens name are gone, 28/10 becomes 2.8, and 350/10 stays a floating-point 35.0.
  const std::string want =
      R"({"camera":"ZENTRA Z7","lens":"Zentra 35mm F1.8","iso":400,"aperture":2.8,"shutter":"1/250","focal_length":35.0,)"
      R"("taken_at":"2021-06-15 14:30:00","width":6000,"height":4000})";
  for (bool be : {false, true}) EXPECT_EQ(json_of(exif_jpeg(camera("Zentra", "ZENTRA Z7"), exif, be)), want) << (be ? "MM" : "II");
}

TEST(JpegExif, CameraFromMakeAndModel) {
  struct Case {
    std::vector<Tag> ifd0;
    const char* camera;  // JSON
  };
  // Make is put before Model unless Model already begins with the whole of it, ignoring case.
  // "Zentra Imaging" is no prefix of "Zentra Z7", so both appear. Blank text counts as absent, and
  // the accented pair shows that the comparison covers more than ASCII letters.
  const Case cases[] = {
      {camera("Zentra", "ZENTRA Z7"), R"("ZENTRA Z7")"},
      {camera("Zentra", "Z7"), R"("Zentra Z7")"},
      {camera("Zentra Imaging", "Zentra Z7"), R"("Zentra Imaging Zentra Z7")"},
      {{{Model, std::string("Z7")}}, R"("Z7")"},
      {{{Make, std::string("Zentra")}}, R"("Zentra")"},
      {camera("   ", " Z7 "), R"("Z7")"},
      {camera("", ""), "null"},
      {camera("\xC3\x89" "CLAIR", "\xC3\xA9" "clair X1"), "\"\xC3\xA9" "clair X1\""},  // ÉCLAIR / éclair X1
      {camera("Zentr\xE9", "Q"), "\"Zentr\xEF\xBF\xBD Q\""},  // a byte that is not UTF-8 shows as U+FFFD
  };
  for (const auto& c : cases) {
    const std::string j = json_of(exif_jpeg(c.ifd0, {}));
    // Compares the text before the lens key, so the other fields cannot affect these cases.
    EXPECT_EQ(j.substr(0, j.find(",\"lens\"")), std::string("{\"camera\":") + c.camera);
  }
}

TEST(JpegExif, NumberFields) {
  using V16 = std::vector<uint16_t>;
  struct Case {
    const char* name;
    std::vector<Tag> ifd0, exif;
    const char* field;
    const char* want;
  };
  // Each fallback is tested both alone and next to the tag that takes precedence. Two ISO values
  // give null rather than the first one, and a 0/0 rational gives null rather than a number.
  const Case cases[] = {
      {"several ISO values", {}, {{PhotographicSensitivity, V16{100, 200}}}, "iso", "null"},
      {"ISOSpeed when the first is absent", {}, {{ISOSpeed, std::vector<uint32_t>{1600}}}, "iso", "1600"},
      {"PhotographicSensitivity first", {}, {{PhotographicSensitivity, V16{200}}, {ISOSpeed, std::vector<uint32_t>{1600}}}, "iso", "200"},
      {"FNumber 0/0", {}, {{FNumber, r(0, 0)}}, "aperture", "null"},
      {"FNumber 4", {}, {{FNumber, r(4, 1)}}, "aperture", "4.0"},
      {"focal length 0/0", {}, {{FocalLength, r(0, 0)}}, "focal_length", "null"},
      {"focal length 4.28", {}, {{FocalLength, r(428, 100)}}, "focal_length", "4.28"},
      {"width from ImageWidth", {{ImageWidth, V16{640}}}, {}, "width", "640"},
      {"PixelXDimension first", {{ImageWidth, V16{640}}}, {{PixelXDimension, V16{320}}}, "width", "320"},
      {"height from ImageLength", {{ImageLength, std::vector<uint32_t>{480}}}, {}, "height", "480"},
      {"ImageWidth of the EXIF directory is not the image's", {}, {{ImageWidth, V16{640}}}, "width", "null"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_jpeg_exif(exif_jpeg(c.ifd0, c.exif));
    ASSERT_TRUE(parsed) << c.name << ": " << parsed.error();
    // Compares the dumped JSON text, which keeps 4.0 apart from 4 and a null apart from a string.
    EXPECT_EQ(exif_to_json(*parsed)[c.field].dump(), c.want) << c.name;
  }
}

TEST(JpegExif, ExposureAndDateTexts) {
  struct Case {
    Tag tag;
    const char* field;
    const char* want;
  };
  // For short times the denominator is rounded: 10/2187 is 1/218.7, so 1/219, and 2/9 is 1/4.5, so
  // 1/5. Longer times are rounded to one digit and lose a trailing zero: 2999/100 becomes 30.0 and
  // shows as 30. A zero denominator is shown as the raw fraction. Dates change their separators
  // only when the text is a full date and time; blank or shorter texts pass through as stored.
  const Case cases[] = {
      {{ExposureTime, r(1, 250)}, "shutter", R"("1/250")"},
      {{ExposureTime, r(2, 500)}, "shutter", R"("1/250")"},
      {{ExposureTime, r(10, 600)}, "shutter", R"("1/60")"},
      {{ExposureTime, r(6, 1)}, "shutter", R"("6")"},
      {{ExposureTime, r(5, 2)}, "shutter", R"("2.5")"},
      {{ExposureTime, r(3, 10)}, "shutter", R"("0.3")"},
      // Up to a quarter second the nearest 1/N (a 1/4 stop included), above it one digit after the
      // point at most.
      {{ExposureTime, r(10, 2187)}, "shutter", R"("1/219")"},
      {{ExposureTime, r(10, 1250)}, "shutter", R"("1/125")"},
      {{ExposureTime, r(2, 9)}, "shutter", R"("1/5")"},
      {{ExposureTime, r(1, 4)}, "shutter", R"("1/4")"},
      {{ExposureTime, r(1, 3)}, "shutter", R"("0.3")"},
      {{ExposureTime, r(4, 10)}, "shutter", R"("0.4")"},
      {{ExposureTime, r(1, 2)}, "shutter", R"("0.5")"},
      {{ExposureTime, r(8, 10)}, "shutter", R"("0.8")"},
      {{ExposureTime, r(13, 10)}, "shutter", R"("1.3")"},
      {{ExposureTime, r(30, 1)}, "shutter", R"("30")"},
      {{ExposureTime, r(299, 10)}, "shutter", R"("29.9")"},
      {{ExposureTime, r(2999, 100)}, "shutter", R"("30")"},
      {{ExposureTime, r(0, 1)}, "shutter", R"("0")"},
      {{ExposureTime, r(1, 0)}, "shutter", R"("1/0")"},
      {{DateTimeOriginal, std::string("2021:06:15 14:30:00")}, "taken_at", R"("2021-06-15 14:30:00")"},
      {{DateTimeOriginal, std::string("    :  :     :  :  ")}, "taken_at", R"("    :  :     :  :  ")"},
      {{DateTimeOriginal, std::string("2021:06:15")}, "taken_at", R"("2021:06:15")"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_jpeg_exif(exif_jpeg({}, {c.tag}));
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(exif_to_json(*parsed)[c.field].dump(), c.want) << c.field << " " << c.want;
  }
}

TEST(JpegExif, Containers) {
  const Bytes tiff = TiffBuilder(false).build(camera("Zentra", "Z7"), {{FNumber, r(56, 10)}});
  const Bytes xmp = segment(0xE1, {'h', 't', 't', 'p', ':', '/', '/', 'n', 's', '.', 'a', 'd', 'o', 'b', 'e', '.', 'c', 'o', 'm', 0});
  Bytes whole = jpeg({app1_exif(tiff)});
  // Half of the 104 bytes is 52, well inside the EXIF segment, which starts at byte 2 and runs to
  // byte 96. The declared length therefore goes past the end of the data.
  const Bytes cut(whole.begin(), whole.begin() + long(whole.size() / 2));
  const Bytes ends_after_exif = jpeg({app1_exif(tiff)}, false);
  // The segment carries the right prefix, but the block starts with neither II nor MM.
  const Bytes bad_tiff = jpeg({app1_exif({'X', 'X', 0, 0, 0, 0, 0, 8, 0, 0})});
  // The complete EXIF segment is present but follows a scan, where the search no longer looks.
  const Bytes after_scan = jpeg({kScan, app1_exif(tiff)});
  const Bytes no_exif = jpeg({segment(0xE0, {'J', 'F', 'I', 'F', 0})});
  const Bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n', 0, 0, 0, 13};
  struct Case {
    const char* name;
    Bytes bytes;
    std::string want;  // JSON, or the start of the error
  };
  const std::string zentra = R"({"camera":"Zentra Z7","lens":null,"iso":null,"aperture":5.6,)";
  // Two outcomes must stay apart: data with the JPEG start marker but no readable EXIF is an
  // error, while data without that marker gives the all-null result.
  const Case cases[] = {
      {"after an XMP segment", jpeg({xmp, app1_exif(tiff)}), zentra},
      {"file ends after the EXIF segment", ends_after_exif, zentra},
      {"segment cut off", cut, "error: exif parse: "},
      {"no TIFF header", bad_tiff, "error: exif parse: "},
      {"EXIF after the start of scan", after_scan, "error: exif parse: "},
      {"no EXIF segment", no_exif, "error: exif parse: "},
      {"only the start marker", {0xFF, 0xD8}, "error: exif parse: "},
      {"PNG", png, kNulls},
      {"one byte", {0xFF}, kNulls},
      {"empty", {}, kNulls},
  };
  for (const auto& c : cases) {
    const std::string j = json_of(c.bytes);
    // Compares as many characters as `want` has, so error cases fix the prefix and leave the rest
    // of the message open.
    EXPECT_EQ(j.substr(0, c.want.size()), c.want) << c.name << ": " << j;
  }
}

// The EXIF search reads many files at once: parallel reads of real camera files agree with serial ones.
TEST(JpegExif, ParallelReadsAgree) {
  const std::filesystem::path samples = "/usr/share/gocode/src/github.com/rwcarlsen/goexif/exif/samples";
  std::vector<Bytes> files;
  // Throws if the folder is missing, so a machine without the samples fails this test instead of
  // skipping it.
  for (const auto& e : std::filesystem::directory_iterator(samples))
    if (e.path().extension() == ".jpg") files.push_back(test::read_bytes(e.path()));
  // Guards against a nearly empty folder, with which the comparison below would pass while proving
  // little.
  ASSERT_GE(files.size(), 40u);
  std::vector<std::string> serial;
  // Files that cannot be read stay in the set: their error text must also be the same in parallel.
  for (const auto& f : files) serial.push_back(json_of(f));
  // The outer vector has its final size before any thread starts, and each thread touches its own
  // element only, so no lock is needed.
  std::vector<std::vector<std::string>> parallel(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < parallel.size(); ++t)
    threads.emplace_back([&, t] {
      for (size_t round = 0; round < 4; ++round)
        for (size_t i = 0; i < files.size(); ++i) {
          // Threads start five files apart, so different files are being read at the same moment.
          // The modulo makes each round still visit every index once.
          const size_t k = (i + t * 5) % files.size();
          if (round == 0 && parallel[t].empty()) parallel[t].resize(files.size());
          parallel[t][k] = json_of(files[k]);
        }
    });
  for (auto& th : threads) th.join();
  for (const auto& p : parallel) EXPECT_EQ(p, serial);
}

// Exiv2 decodes maker notes with the rest: one whose directory is damaged fails the whole read (in the
// search, the photo has no EXIF data), though none of the fields comes from it. A reader that skipped
// maker notes would answer this photo differently.
TEST(JpegExif, DamagedMakerNoteFailsTheRead) {
  const std::filesystem::path sample =
      "/usr/share/gocode/src/github.com/rwcarlsen/goexif/exif/samples/2006-11-11-19-17-56-sep-2006-11-11-19-17-56a.jpg";
  Bytes intact = test::read_bytes(sample);
  // The offsets changed below are absolute, so they hit the maker note only in exactly this file.
  // A sample of another size stops the test here.
  ASSERT_EQ(intact.size(), 35406u);
  // The untouched file is read first, to show that the later failure comes from the two changed
  // bytes alone.
  const std::string read = json_of(intact);
  EXPECT_NE(read.find(R"("camera":"NIKON E3200")"), std::string::npos) << read;
  Bytes damaged = intact;
  damaged[2040] = 0x13;  // two bytes inside the maker note's directory (TIFF block at offset 12)
  damaged[2143] = 0x40;
  EXPECT_EQ(json_of(damaged), "error: exif parse: corrupted image metadata");
}

}  // namespace
}  // namespace orvelo

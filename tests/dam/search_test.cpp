/*
 * Checks the EXIF search over a photo folder: date parsing, argument checks, filters, order, the
 * JSON of a hit and how much of a file is read. The search tests do not decode real EXIF data:
 * FakeReaders supplies the JPEG and RAW reader functions, which take JSON out of the file's bytes
 * and count their calls. ExifSearchTest writes such files into lib and runs search_exif with those
 * readers. The last test turns to the real JPEG parser and checks that a shortened file gives the
 * same answer as the whole one.
 */
#include "commands/dam_search.h"

#include <atomic>
#include <mutex>
#include <set>

#include <nlohmann/json.hpp>

#include "commands/dam_sidecar.h"
#include "commands/dam_thumbnail.h"
#include "dam_fixture.h"
#include "tiff_builder.h"

namespace orvelo::dam {
namespace {

using testing::LibraryTest;
using testing::put;
using testing::slurp;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// Sample photos from an installed Go package. They must be present on the machine, as iterating a
// missing folder throws and fails the prefix test.
const fs::path kGoexif = "/usr/share/gocode/src/github.com/rwcarlsen/goexif/exif";

// A date alone covers its whole day, from the first second to 86399 seconds later; a date with a
// time covers that single second. Both ends of a span are inclusive.
TEST(CaptureDates, ParsedAsUtcSpans) {
  struct Case {
    const char* text;
    std::optional<CaptureSpan> span;
  };
  // 10:20:30 is 37230 s after midnight, so 1714521600 becomes 1714558830. 2000 is a leap year
  // because 400 divides it, 1900 is not. Fields have fixed widths and ASCII digits, years start at
  // 0001, and EXIF's own form with colons in the date is refused.
  const Case cases[] = {
      {"1970-01-01", CaptureSpan{0, 86399}},
      {"2024-05-01", CaptureSpan{1714521600, 1714521600 + 86399}},
      {" 2024-05-01 ", CaptureSpan{1714521600, 1714521600 + 86399}},
      {"2024-05-01 10:20:30", CaptureSpan{1714558830, 1714558830}},
      {"2024-02-29", CaptureSpan{1709164800, 1709164800 + 86399}},
      {"2000-02-29 23:59:59", CaptureSpan{951868799, 951868799}},
      {"1969-12-31 23:59:59", CaptureSpan{-1, -1}},
      {"0001-01-01", CaptureSpan{-62135596800, -62135596800 + 86399}},
      {"9999-12-31", CaptureSpan{253402214400, 253402214400 + 86399}},
      {"2024-02-30", std::nullopt},
      {"2023-02-29", std::nullopt},
      {"1900-02-29", std::nullopt},
      {"2024-04-31", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"2024-5-1", std::nullopt},
      {"2024/05/01", std::nullopt},
      {"2024-05-01T10:00:00", std::nullopt},
      {"2024-05-01 24:00:00", std::nullopt},
      {"2024-05-01 10:60:00", std::nullopt},
      {"2024-05-01 10:00:60", std::nullopt},
      {"2024-05-01 10:00", std::nullopt},
      {"0000-01-01", std::nullopt},
      {"２０２４-05-01", std::nullopt},
      {"2024:05:01 10:00:00", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_exif_datetime(c.text), c.span) << c.text;

  // An absent or blank filter date means no bound and is not an error.
  EXPECT_EQ(parse_filter_date(std::nullopt).value(), std::nullopt);
  EXPECT_EQ(parse_filter_date(" \t").value(), std::nullopt);
  // A malformed filter date is an error with a message, whereas the same text in a photo just
  // yields no span.
  EXPECT_EQ(parse_filter_date("2024-5-1").error(),
            "invalid date: expected YYYY-MM-DD or YYYY-MM-DD HH:MM:SS with a valid calendar date");
}

// Stand-in readers: a JPEG's EXIF segment carries JSON for the record ("FAIL" for a reader
// error), a RAW file is JSON. They note what they were given.
struct FakeReaders {
  // Guards prefix_respected; the counters are atomic. Together they allow the readers to be called
  // from several threads at once.
  std::mutex mu;
  std::vector<std::string> jpeg_sizes_ok;  // per call: did the bytes end at the EXIF segment?
  // Counted at the start of each call, so files whose reading then fails are included.
  std::atomic<int> jpeg_calls{0}, raw_calls{0};
  // Set to false by a reader and not set back, so one oversized read is remembered until the test
  // checks it.
  bool prefix_respected = true;

  // Copies just the keys that are present. The other fields stay without a value, which is how a
  // test makes a photo that lacks, say, an ISO.
  static ExifData from_json(const nlohmann::json& j) {
    ExifData e;
    auto text = [&](const char* k, std::optional<std::string>& out) {
      if (j.contains(k)) out = j[k].get<std::string>();
    };
    text("camera", e.camera);
    text("lens", e.lens);
    text("shutter", e.shutter);
    text("taken_at", e.taken_at);
    if (j.contains("iso")) e.iso = j["iso"].get<uint32_t>();
    if (j.contains("aperture")) e.aperture = j["aperture"].get<float>();
    if (j.contains("focal_length")) e.focal_length = j["focal_length"].get<float>();
    if (j.contains("width")) e.width = j["width"].get<uint32_t>();
    if (j.contains("height")) e.height = j["height"].get<uint32_t>();
    return e;
  }

  // Both functions hold a pointer to this object, so it must outlive the ExifReaders it returns.
  ExifReaders readers() {
    ExifReaders r;
    r.jpeg = [this](std::span<const uint8_t> b) -> Expected<ExifData> {
      ++jpeg_calls;
      // The real scanner finds the segment, so the fake depends on the same notion of where EXIF
      // data ends as the code that shortens the file.
      const JpegExifScan s = scan_jpeg_exif(b);
      if (s.result != JpegExifScan::Result::Found) return fail("exif parse: no EXIF segment");
      // The JPEGs made by the fixture have a megabyte of image data behind the segment, so being
      // handed more than the needed bytes shows up as a different size.
      if (s.end != b.size()) {
        std::lock_guard lock(mu);
        prefix_respected = false;
      }
      const std::string payload(b.begin() + long(s.tiff_offset), b.begin() + long(s.tiff_offset + s.tiff_size));
      // The two failure paths of a reader: an error returned as a value here and an exception
      // below. The search has to survive both and still list the file.
      if (payload == "FAIL") return fail("exif parse: damaged");
      if (payload == "THROW") throw std::runtime_error("reader broke");
      return from_json(nlohmann::json::parse(payload));
    };
    r.raw = [this](std::span<const uint8_t> b) {
      ++raw_calls;
      // The last argument turns off parse exceptions. Broken JSON gives a value that is not an
      // object, which ends as empty EXIF data.
      auto j = nlohmann::json::parse(b.begin(), b.end(), nullptr, false);
      return j.is_object() ? from_json(j) : ExifData{};
    };
    return r;
  }
};

// Writes fake photos and runs searches over them. GoogleTest makes a new fixture object for each
// test, so the counters start at zero every time.
class ExifSearchTest : public LibraryTest {
 protected:
  // A JPEG whose EXIF segment holds `payload`, followed by a megabyte of image data.
  void jpeg(const std::string& name, const std::string& payload) {
    Bytes tiff(payload.begin(), payload.end());
    Bytes seg = testing::exif_segment(tiff);
    // FF D8 opens a JPEG and FF DA below starts its image data, so the segment sits in the header
    // part where a reader looks for it.
    std::string bytes = "\xFF\xD8";
    bytes.append(seg.begin(), seg.end());
    bytes += "\xFF\xDA";
    bytes.append(1 << 20, '\x5A');
    put(lib / name, bytes);
  }
  Expected<nlohmann::ordered_json> run(ExifSearch s) {
    // A test that names no folder searches lib. The search is passed by value, so filling in the
    // folder does not change the caller's copy.
    if (s.folder.empty()) s.folder = lib.string();
    return search_exif(s, fake.readers());
  }
  // File names of the hits in the order of the search. An error becomes the single entry "error:
  // ...", so a failed search shows its message in the comparison instead of ending the test.
  std::vector<std::string> names(ExifSearch s) {
    auto hits = run(std::move(s));
    std::vector<std::string> out;
    if (!hits) {
      out.push_back("error: " + hits.error());
      return out;
    }
    for (const auto& h : *hits) out.push_back(h["fileName"].get<std::string>());
    return out;
  }
  FakeReaders fake;
};

TEST_F(ExifSearchTest, ArgumentErrorsComeBeforeAnyPhotoIsRead) {
  jpeg("a.jpg", R"({"camera":"X"})");
  // NaN compares false with everything, so a plain test for min > max would let it through;
  // infinity passes such a test as well when the other bound is missing.
  auto nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  struct Case {
    const char* what;
    ExifSearch s;
    std::string error;
  };
  const std::string bad_date = "invalid date: expected YYYY-MM-DD or YYYY-MM-DD HH:MM:SS with a valid calendar date";
  // Applies a change to a default search, so each row states only the fields it is about.
  auto with = [](auto change) {
    ExifSearch s;
    change(s);
    return s;
  };
  // Rows with two faults pin the order of the checks: dates before ISO, ISO before focal length. A
  // day used as a bound stands for its whole span, so the same day on both sides is a valid range
  // while one second too many is not.
  const Case cases[] = {
      {"after > before", with([](auto& s) { s.taken_after = "2024-05-01"; s.taken_before = "2024-04-30"; }),
       "taken_after must not exceed taken_before"},
      {"after > before by a second", with([](auto& s) { s.taken_after = "2024-05-01 00:00:01"; s.taken_before = "2024-05-01 00:00:00"; }),
       "taken_after must not exceed taken_before"},
      {"bad after", with([](auto& s) { s.taken_after = "2024-02-30"; }), bad_date},
      {"bad before", with([](auto& s) { s.taken_before = "2024/05/01"; }), bad_date},
      {"date before iso", with([](auto& s) { s.taken_before = "x"; s.iso_min = 9; s.iso_max = 1; }), bad_date},
      {"iso", with([](auto& s) { s.iso_min = 1600; s.iso_max = 800; }), "iso_min must not exceed iso_max"},
      {"iso before focal", with([](auto& s) { s.iso_min = 2; s.iso_max = 1; s.focal_min = -1; }), "iso_min must not exceed iso_max"},
      {"negative focal", with([](auto& s) { s.focal_min = -1; }), "invalid focal length range"},
      {"negative focal max", with([](auto& s) { s.focal_max = -0.5f; }), "invalid focal length range"},
      {"focal min > max", with([](auto& s) { s.focal_min = 50; s.focal_max = 35; }), "invalid focal length range"},
      {"NaN focal", with([&](auto& s) { s.focal_max = nan; }), "invalid focal length range"},
      {"infinite focal", with([&](auto& s) { s.focal_min = inf; }), "invalid focal length range"},
      {"not a folder", with([&](auto& s) { s.folder = (lib / "a.jpg").string(); }), "not a directory: " + (lib / "a.jpg").string()},
      {"outside", with([&](auto& s) { s.folder = outside.string(); }), "path outside allowed scope: " + outside.string()},
  };
  for (const auto& c : cases) {
    auto r = run(c.s);
    EXPECT_EQ(r ? std::string("ok") : r.error(), c.error) << c.what;
  }
  // a.jpg would have been read by any search that got past its arguments, so zero calls shows that
  // each row was refused first.
  EXPECT_EQ(fake.jpeg_calls, 0);
  // Bounds that meet are fine.
  EXPECT_TRUE(run(with([](auto& s) { s.iso_min = 800; s.iso_max = 800; s.focal_min = 0; s.focal_max = 0; })));
}

TEST_F(ExifSearchTest, FiltersAndOrder) {
  // The four dated photos sit on the edges of a day: a and b are the first and last second of 1
  // May, c is one second after it and d one second before it.
  jpeg("a.jpg", R"({"camera":"Canon EOS R5","lens":"RF 24-70mm F2.8","iso":800,"focal_length":35,"taken_at":"2024-05-01 00:00:00"})");
  jpeg("b.jpg", R"({"camera":"NIKON Z 6","iso":640,"focal_length":50,"taken_at":"2024-05-01 23:59:59"})");
  // No ISO at all, and a focal length just off 35, for the rows that ask for an exact value.
  jpeg("c.jpg", R"({"camera":"Canon EOS 5D","focal_length":35.01,"taken_at":"2024-05-02 00:00:00"})");
  put(lib / "d.CR3", R"({"camera":"Canon EOS R6","iso":1600,"focal_length":85,"taken_at":"2024-04-30 23:59:59"})");
  jpeg("e.jpg", "FAIL");
  jpeg("e2.jpg", "THROW");
  // A JPEG that goes straight to its image data: readable, but without an EXIF segment.
  put(lib / "f.jpg", "\xFF\xD8\xFF\xDA no exif");
  // Not a date, so no date filter matches it, yet as text it sorts above the others because g is
  // greater than 2.
  jpeg("g.jpg", R"({"camera":"ÉCLAIR Ω","taken_at":"garbage"})");
  // Holds text that would match the camera filter if PNG files were read for EXIF data. They are
  // not, so this file turns up only in unfiltered results.
  put(lib / "h.png", R"({"camera":"Canon never read"})");

  auto with = [](auto change) {
    ExifSearch s;
    change(s);
    return s;
  };
  using V = std::vector<std::string>;
  // A photo without a value for a filtered field does not match: c.jpg has no ISO and is missing
  // from every ISO row. Camera and lens are trimmed and matched as parts of the text, ignoring
  // case beyond ASCII too, so "éclair ω" finds "ÉCLAIR Ω". Blank filters count as absent. With
  // several filters, all must match.
  struct Case {
    const char* what;
    ExifSearch s;
    V want;
  };
  // Times sort as texts: a malformed one is still a time and sorts by its bytes.
  const Case cases[] = {
      {"no filter", {}, V{"g.jpg", "c.jpg", "b.jpg", "a.jpg", "d.CR3", "e.jpg", "e2.jpg", "f.jpg", "h.png"}},
      {"camera", with([](auto& s) { s.camera = " canon "; }), V{"c.jpg", "a.jpg", "d.CR3"}},
      {"blank camera", with([](auto& s) { s.camera = "   "; }), V{"g.jpg", "c.jpg", "b.jpg", "a.jpg", "d.CR3", "e.jpg", "e2.jpg", "f.jpg", "h.png"}},
      {"unicode camera", with([](auto& s) { s.camera = "éclair ω"; }), V{"g.jpg"}},
      {"unicode camera upper", with([](auto& s) { s.camera = "ÉCLAIR"; }), V{"g.jpg"}},
      {"lens", with([](auto& s) { s.lens = "rf 24"; }), V{"a.jpg"}},
      {"iso min", with([](auto& s) { s.iso_min = 800; }), V{"a.jpg", "d.CR3"}},
      {"iso exact", with([](auto& s) { s.iso_min = 800; s.iso_max = 800; }), V{"a.jpg"}},
      {"iso max", with([](auto& s) { s.iso_max = 700; }), V{"b.jpg"}},
      {"focal exact", with([](auto& s) { s.focal_min = 35; s.focal_max = 35; }), V{"a.jpg"}},
      {"focal min", with([](auto& s) { s.focal_min = 50; }), V{"b.jpg", "d.CR3"}},
      {"one day", with([](auto& s) { s.taken_after = "2024-05-01"; s.taken_before = "2024-05-01"; }), V{"b.jpg", "a.jpg"}},
      {"after a time", with([](auto& s) { s.taken_after = "2024-05-01 12:00:00"; }), V{"c.jpg", "b.jpg"}},
      {"before a day", with([](auto& s) { s.taken_before = "2024-04-30"; }), V{"d.CR3"}},
      {"blank dates", with([](auto& s) { s.taken_after = ""; s.taken_before = " "; }), V{"g.jpg", "c.jpg", "b.jpg", "a.jpg", "d.CR3", "e.jpg", "e2.jpg", "f.jpg", "h.png"}},
      {"combined", with([](auto& s) { s.camera = "canon"; s.iso_min = 1000; }), V{"d.CR3"}},
      {"nothing", with([](auto& s) { s.lens = "zzz"; }), V{}},
  };
  // Whole lists are compared, so each row checks the order as well as the choice.
  for (const auto& c : cases) EXPECT_EQ(names(c.s), c.want) << c.what;
  EXPECT_TRUE(fake.prefix_respected) << "a JPEG reader was given more than its EXIF segment";
}

TEST_F(ExifSearchTest, HitRecords) {
  jpeg("a.jpg", R"({"camera":"Cam","lens":"L","iso":100,"aperture":2.8,"shutter":"1/250","focal_length":4.28,
                    "taken_at":"2023-01-02 10:00:00","width":4000,"height":3000})");
  // Keys missing from the record come out as their defaults, so updatedAt is 0 and the label and
  // flag are null in the hit.
  put(lib / "a.jpg.qsmeta.json", R"({"rating":5,"tags":["best"]})");
  put(lib / "b.png", "png");
  auto hits = run({}).value();
  ASSERT_EQ(hits.size(), 2u);
  // The aperture is held as a float. Widened to a double it would print as 2.799999952316284, so
  // the exact text also checks that the short form 2.8 is written.
  EXPECT_EQ(hits[0].dump(), R"({"path":")" + (lib / "a.jpg").string() +
                                R"(","fileName":"a.jpg","camera":"Cam","lens":"L","iso":100,"aperture":2.8,"shutter":"1/250",)"
                                R"("focalLength":4.28,"takenAt":"2023-01-02 10:00:00","width":4000,"height":3000,)"
                                R"("sidecar":{"rating":5,"tags":["best"],"colorLabel":null,"flag":null,"updatedAt":0}})");
  // A photo without EXIF data is still a hit when nothing is filtered, with every EXIF key present
  // and null.
  EXPECT_EQ(hits[1].dump(), R"({"path":")" + (lib / "b.png").string() +
                                R"(","fileName":"b.png","camera":null,"lens":null,"iso":null,"aperture":null,"shutter":null,)"
                                R"("focalLength":null,"takenAt":null,"width":null,"height":null,)"
                                R"("sidecar":{"rating":0,"tags":[],"colorLabel":null,"flag":null,"updatedAt":0}})");
}

TEST_F(ExifSearchTest, TimesNewestFirstThenUndatedByPath) {
  jpeg("m.jpg", R"({"taken_at":"2023-01-02 10:00:00"})");
  jpeg("z.jpg", R"({})");
  jpeg("b.jpg", R"({"taken_at":"2024-06-01 08:00:00"})");
  jpeg("a.jpg", R"({})");
  jpeg("sub/same.jpg", R"({"taken_at":"2023-01-02 10:00:00"})");
  // m.jpg and sub/same.jpg share one time and come out in path order. The undated files follow,
  // also by path: a.jpg comes before z.jpg although it was written later.
  EXPECT_EQ(names({}), (std::vector<std::string>{"b.jpg", "m.jpg", "same.jpg", "a.jpg", "z.jpg"}));
}

TEST_F(ExifSearchTest, WhatIsReadAndWhere) {
  jpeg("top.jpg", R"({"camera":"A"})");
  jpeg("sub/deep.JPEG", R"({"camera":"B"})");
  put(lib / "sub" / "raw.nef", R"({"camera":"C"})");
  // The bytes are those of a JPEG but the extensions are not. The reader is chosen by extension,
  // so none of these six raises a counter.
  for (const char* n : {"x.png", "x.tif", "x.tiff", "x.webp", "x.bmp", "x.gif"}) put(lib / n, "\xFF\xD8");
  // A link found during the walk is not entered, whereas a link given as the folder itself, as via
  // is below, is resolved and searched.
  fs::create_directory_symlink(lib / "sub", lib / "link");
  fs::create_directory_symlink(lib, base / "via");

  ExifSearch s;
  s.folder = (base / "via").string();  // hits name the canonical folder
  auto hits = run(s).value();
  // Three photos with EXIF data and the six others.
  EXPECT_EQ(hits.size(), 9u);
  std::set<std::string> paths;
  for (const auto& h : hits) paths.insert(h["path"]);
  EXPECT_TRUE(paths.count((lib / "sub" / "deep.JPEG").string()));
  EXPECT_FALSE(paths.count((lib / "link" / "deep.JPEG").string()));
  EXPECT_EQ(fake.jpeg_calls, 2);
  EXPECT_EQ(fake.raw_calls, 1);
  EXPECT_TRUE(fake.prefix_respected);

  s.recursive = false;
  // top.jpg and the six others; the two in sub are left out.
  EXPECT_EQ(run(s).value().size(), 7u);
  s.recursive = true;
  // Matches the B of deep.JPEG regardless of case.
  s.camera = "b";
  EXPECT_EQ(run(s).value().size(), 1u);

  // A JPEG above 64 MiB is not read: it has no EXIF data.
  jpeg("big.jpg", R"({"camera":"A"})");
  // Growing the file adds zeros at its end, so the EXIF segment at the start is intact and size
  // alone, one byte over the limit, keeps it from being read.
  fs::resize_file(lib / "big.jpg", kImageReadMaxBytes + 1);
  // The searches above have already raised the counter.
  fake.jpeg_calls = 0;
  ExifSearch only;
  only.recursive = false;
  only.camera = "a";
  EXPECT_EQ(names(only), std::vector<std::string>{"top.jpg"});
  // The one call was for top.jpg, so big.jpg was never handed to the reader, rather than read and
  // then dropped.
  EXPECT_EQ(fake.jpeg_calls, 1);
}

TEST_F(ExifSearchTest, FiveThousandScannedPhotosAtMost) {
  for (int i = 0; i < 5000; ++i) put(lib / ("p" + std::to_string(i) + ".png"), "");
  ExifSearch s;
  s.camera = "no such camera";
  // The limit counts photos looked at, not hits: 5000 photos with no match give an empty answer,
  // and one more gives an error.
  EXPECT_TRUE(run(s).value().empty());
  put(lib / "sub" / "one-more.gif", "");
  EXPECT_EQ(run(s).error(), "EXIF scan exceeds the 5000 image limit; choose a narrower folder");
  // Without the subfolder the count is back at 5000.
  s.recursive = false;
  EXPECT_TRUE(run(s));
}

// Reading a JPEG only up to where the EXIF reader's walk decides answers what the whole file
// answers: the camera files, and layouts that make the walk step oddly.
TEST(ExifPrefix, ReaderAnswersAsForTheWholeFile) {
  std::vector<Bytes> files;
  // The corrupt samples matter as much as the good ones, since a shortened file must also fail in
  // the same way.
  for (const auto& dir : {kGoexif / "samples", kGoexif / "corrupt"})
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string s = slurp(e.path());
      files.emplace_back(s.begin(), s.end());
    }
  const std::string s1 = slurp(kGoexif / "sample1.jpg");
  const Bytes sample(s1.begin(), s1.end());
  files.push_back(sample);
  // A nearly empty sample folder would let the test pass having compared almost nothing.
  ASSERT_GE(files.size(), 50u);

  const auto found = scan_jpeg_exif(sample);
  ASSERT_EQ(int(found.result), int(JpegExifScan::Result::Found));
  // Skips the two bytes of the opening marker. This relies on the sample having its EXIF segment
  // directly behind that marker.
  const Bytes exif(sample.begin() + 2, sample.begin() + long(found.end));  // the whole APP1 segment
  // The length field of a segment counts its own two bytes, so 00 04 is followed by two bytes of
  // data. The long tail puts whatever follows it far from the start of the file.
  const Bytes soi = {0xFF, 0xD8}, sos = {0xFF, 0xDA, 0x00, 0x04, 0x01, 0x02}, tail(200000, 0x5A);
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The second one uses the same marker as EXIF but holds other data, so the walk has to look into
  // a segment before settling on it.
  const Bytes app0 = testing::segment(0xE0, Bytes(14, 1)), xmp = testing::segment(0xE1, Bytes{'h', 't', 't', 'p', 0});
  // Odd layouts joined from those pieces. A wrong step in the walk would cut the file before the
  // segment the parser would have used, and the two answers below would differ. The last one does
  // not start as a JPEG at all.
  for (const Bytes& layout : std::vector<Bytes>{
           cat({soi, app0, xmp, exif, sos, tail}),
           cat({soi, {0x00, 0x11}, exif, tail}),                          // stray bytes before the segment
           cat({soi, {0xFF, 0xD8, 0x00, 0x04, 0xAA, 0xBB}, exif, tail}),  // a second SOI with a length
           cat({soi, {0xFF, 0x00}, exif, tail}),                          // FF 00 with a length
           cat({soi, {0xFF, 0xD0, 0xFF, 0x01}, exif, tail}),              // markers without a length
           cat({soi, sos, exif, tail}),                                   // EXIF after the image data
           cat({soi, {0xFF, 0xE1, 0x00, 0x01}, exif, tail}),              // a length below 2
           cat({soi, Bytes(exif.begin(), exif.end() - 10)}),              // cut inside the segment
           cat({soi, tail, exif}),                                        // found only far away
           cat({{0x89, 'P'}, exif}),
       })
    files.push_back(layout);

  for (size_t i = 0; i < files.size(); ++i) {
    const std::span<const uint8_t> whole(files[i]);
    const auto keep = jpeg_exif_prefix(whole);
    // Without an answer from the prefix function the whole file is used, so giving no answer costs
    // time but cannot change the result.
    const auto part = whole.first(keep ? *keep : whole.size());
    auto a = parse_jpeg_exif(whole), b = parse_jpeg_exif(part);
    // Ends the test on a mismatch, because the next line reads both values once the first is known
    // to be good.
    ASSERT_EQ(a.ok(), b.ok()) << "file " << i;
    // Comparing the JSON text covers all the exported fields in one step; for failures the
    // messages must agree too.
    if (a) EXPECT_EQ(exif_to_json(*a).dump(), exif_to_json(*b).dump()) << "file " << i;
    else EXPECT_EQ(a.error(), b.error()) << "file " << i;
  }
  // The prefix is short where it can be: up to the end of the EXIF segment.
  EXPECT_EQ(jpeg_exif_prefix(cat({soi, app0, xmp, exif, sos, tail})), 2 + app0.size() + xmp.size() + exif.size());
  // The comparison above would also hold if both sides found nothing. This shows that the
  // shortened bytes really yield a camera.
  EXPECT_TRUE(parse_jpeg_exif(cat({soi, app0, xmp, exif})).value().camera.has_value());
}

}  // namespace
}  // namespace orvelo::dam

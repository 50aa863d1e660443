// ICC conversion to sRGB, description texts and the JPEG APP2 chunk scanner.
#include <gtest/gtest.h>
#include <lcms2.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "orvelo/icc.h"

namespace orvelo {
namespace {

using Bytes = std::vector<uint8_t>;

// Takes over the handle and closes it, so callers can pass a freshly created profile directly and
// must not use it afterwards.
Bytes save(cmsHPROFILE h) {
  cmsUInt32Number n = 0;
  // With no buffer this call just reports the size needed; the second one fills the buffer.
  cmsSaveProfileToMem(h, nullptr, &n);
  Bytes out(n);
  cmsSaveProfileToMem(h, out.data(), &n);
  cmsCloseProfile(h);
  return out;
}

void set_description(cmsHPROFILE h, const wchar_t* text) {
  cmsMLU* mlu = cmsMLUalloc(nullptr, 1);
  cmsMLUsetWide(mlu, "en", "US", text);
  cmsWriteTag(h, cmsSigProfileDescriptionTag, mlu);
  // The profile holds its own copy of the tag after cmsWriteTag, so the text object can be freed
  // here.
  cmsMLUfree(mlu);
}

// sRGB primaries and white point with a linear tone curve: its pixels are linear-light sRGB.
Bytes linear_srgb_profile(const wchar_t* description = L"Linear sRGB") {
  const cmsCIExyY white = {0.3127, 0.3290, 1.0};  // D65
  const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* linear = cmsBuildGamma(nullptr, 1.0);
  // One curve serves all three channels and is freed once, after the profile has copied it.
  cmsToneCurve* curves[3] = {linear, linear, linear};
  cmsHPROFILE h = cmsCreateRGBProfile(&white, &primaries, curves);
  cmsFreeToneCurve(linear);
  set_description(h, description);
  return save(h);
}

// A CMYK output profile (Lab PCS) with 2-point tables in both directions.
Bytes cmyk_profile() {
  cmsHPROFILE h = cmsCreateProfilePlaceholder(nullptr);
  cmsSetProfileVersion(h, 2.1);  // lut16 tables take a bare CLUT
  cmsSetDeviceClass(h, cmsSigOutputClass);
  cmsSetColorSpace(h, cmsSigCmykData);
  cmsSetPCS(h, cmsSigLabData);
  cmsPipeline* a2b = cmsPipelineAlloc(nullptr, 4, 3);
  // Two grid points per input give 2^4 = 16 nodes with 3 outputs each. No table values are passed,
  // as the tests use this profile for its colour space and description, never for converted
  // colours.
  cmsPipelineInsertStage(a2b, cmsAT_BEGIN, cmsStageAllocCLut16bit(nullptr, 2, 4, 3, nullptr));
  cmsWriteTag(h, cmsSigAToB0Tag, a2b);
  cmsPipelineFree(a2b);
  cmsPipeline* b2a = cmsPipelineAlloc(nullptr, 3, 4);
  // The opposite direction: 2^3 = 8 nodes with 4 outputs each.
  cmsPipelineInsertStage(b2a, cmsAT_BEGIN, cmsStageAllocCLut16bit(nullptr, 2, 3, 4, nullptr));
  cmsWriteTag(h, cmsSigBToA0Tag, b2a);
  cmsPipelineFree(b2a);
  set_description(h, L"Test CMYK");
  return save(h);
}

// Reference for the expected results, computed apart from the library: the sRGB curve with its
// linear part near black. Level 128 is 0.502, encodes to about 0.737 and gives 188.
int srgb_encode(int linear8) {
  const double v = linear8 / 255.0;
  const double e = v <= 0.0031308 ? 12.92 * v : 1.055 * std::pow(v, 1 / 2.4) - 0.055;
  return int(std::lround(e * 255));
}

TEST(IccConvert, LinearSrgbPixelsBecomeEncodedSrgb) {
  const Bytes profile = linear_srgb_profile();
  const int levels[] = {0, 1, 16, 64, 128, 200, 255};
  Bytes px;
  // Alpha runs against the level, so a converter that changed alpha or mixed it up with a colour
  // would be noticed.
  for (int v : levels) px.insert(px.end(), {uint8_t(v), uint8_t(v), uint8_t(v), uint8_t(255 - v)});
  // Primaries are those of sRGB, so pure colours stay pure.
  px.insert(px.end(), {255, 0, 0, 7, 0, 128, 0, 9});
  engine::apply_icc_transform(px, uint32_t(px.size() / 4), 1, profile);
  for (size_t i = 0; i < std::size(levels); ++i) {
    const int want = srgb_encode(levels[i]);
    // One step of tolerance leaves room for rounding differences between the library's arithmetic
    // and the formula.
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(px[i * 4 + c], want, 1) << "level " << levels[i];
    EXPECT_EQ(px[i * 4 + 3], 255 - levels[i]) << "alpha kept";
  }
  // The two pure colours start after the seven gray pixels, at byte 28; the green one follows four
  // bytes later.
  const size_t r = std::size(levels) * 4;
  EXPECT_NEAR(px[r], 255, 1);
  EXPECT_LE(px[r + 1], 1);
  EXPECT_LE(px[r + 2], 1);
  EXPECT_EQ(px[r + 3], 7);
  EXPECT_LE(px[r + 4], 1);
  // Half green has to be brightened like a gray of the same level, with red and blue staying near
  // zero.
  EXPECT_NEAR(px[r + 5], srgb_encode(128), 1);
  EXPECT_LE(px[r + 6], 1);
  EXPECT_EQ(px[r + 7], 9);
}

TEST(IccConvert, SrgbToSrgbKeepsPixels) {
  const Bytes profile = save(cmsCreate_sRGBProfile());
  Bytes px;
  // Red rises, green falls and blue wraps around modulo 256, so the channels mostly differ and a
  // swapped order would fail.
  for (int i = 0; i < 256; ++i) px.insert(px.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7), uint8_t(i)});
  const Bytes before = px;
  engine::apply_icc_transform(px, 256, 1, profile);
  for (size_t i = 0; i < px.size(); ++i) EXPECT_NEAR(px[i], before[i], 1) << i;
}

TEST(IccConvert, UnusableProfilesLeavePixelsUnchanged) {
  // Longer than the 128-byte ICC header, so it cannot be turned down for its length alone. The
  // fixed formula gives the same bytes on each run.
  Bytes garbage(600);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = uint8_t(i * 31 + 7);
  const Bytes linear = linear_srgb_profile();
  struct Case {
    const char* name;
    Bytes profile;
  };
  // The first three are well-formed profiles whose colour space is not RGB. "127 bytes" is the
  // start of a usable profile, one byte short of a full header.
  const Case cases[] = {
      {"Lab", save(cmsCreateLab4Profile(nullptr))},
      {"CMYK", cmyk_profile()},
      {"gray", save(cmsCreateGrayProfile(cmsD50_xyY(), cmsBuildGamma(nullptr, 2.2)))},
      {"garbage", garbage},
      {"127 bytes", Bytes(linear.begin(), linear.begin() + 127)},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes px = {10, 20, 30, 40, 200, 100, 50, 25};
    const Bytes before = px;
    engine::apply_icc_transform(px, 2, 1, c.profile);
    // Exact equality, without the tolerance used elsewhere: a refused profile must not touch a
    // single byte.
    EXPECT_EQ(px, before);
  }
  Bytes none;
  engine::apply_icc_transform(none, 0, 0, linear);  // nothing to do, nothing to break
}

TEST(IccConvert, PixelCountComesFromTheSliceLength) {
  const Bytes profile = linear_srgb_profile();
  // Width and height claim one pixel; the slice has two and a stray pair of bytes.
  Bytes px = {128, 128, 128, 1, 64, 64, 64, 2, 128, 128};
  // The 10 bytes hold two whole pixels. Both are converted although the arguments say 1 by 1, and
  // the last two bytes stay as they are because they make no full pixel.
  engine::apply_icc_transform(px, 1, 1, profile);
  EXPECT_NEAR(px[0], srgb_encode(128), 1);
  EXPECT_NEAR(px[4], srgb_encode(64), 1);
  EXPECT_EQ(px[8], 128);
  EXPECT_EQ(px[9], 128);
}

TEST(IccConvert, ConcurrentConversionsAgree) {
  const Bytes profile = linear_srgb_profile();
  Bytes reference(4096 * 4);
  for (size_t i = 0; i < reference.size(); ++i) reference[i] = uint8_t(i * 13);
  std::vector<Bytes> outs(8, reference);
  std::vector<std::thread> threads;
  // `out` refers to the vector element itself, so each thread converts its own buffer. What they
  // share is the profile, which is just read.
  for (auto& out : outs) threads.emplace_back([&] { engine::apply_icc_transform(out, 4096, 1, profile); });
  for (auto& t : threads) t.join();
  for (const auto& out : outs) EXPECT_EQ(out, outs[0]);
  // Without this check the test would also pass if no thread converted anything.
  EXPECT_NE(outs[0], reference);
}

TEST(IccDescription, AsciiTextOfTheDescription) {
  const std::wstring long_text(300, L'a');
  struct Case {
    const char* name;
    Bytes profile;
    std::string want;
  };
  // Characters outside ASCII are left out, not replaced: "Café RGB über" becomes "Caf RGB ber".
  // The CMYK profile still yields its name although conversion refuses it, and unusable data gives
  // an empty string instead of an error.
  const Case cases[] = {
      {"plain", linear_srgb_profile(L"Linear sRGB"), "Linear sRGB"},
      {"accents dropped", linear_srgb_profile(L"Caf\u00e9 RGB \u00fcber"), "Caf RGB ber"},
      {"capped at 255", linear_srgb_profile(long_text.c_str()), std::string(255, 'a')},
      {"CMYK", cmyk_profile(), "Test CMYK"},
      {"garbage", Bytes(300, 0x41), ""},
      {"short", Bytes(127, 0), ""},
      {"empty", {}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(engine::icc_profile_description(c.profile), c.want) << c.name;
}

// ---- JPEG APP2 chunks --------------------------------------------------------------------------

Bytes segment(uint8_t marker, const Bytes& payload) {
  // The length includes its own two bytes but not the two of the marker.
  const size_t len = payload.size() + 2;
  Bytes out = {0xFF, marker, uint8_t(len >> 8), uint8_t(len & 0xFF)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

Bytes chunk(int seq, int count, const std::string& piece) {
  // The signature counts 12 bytes with its closing zero, followed by one byte each for the
  // sequence number, starting at 1, and the total number of chunks.
  Bytes p = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0, uint8_t(seq), uint8_t(count)};
  p.insert(p.end(), piece.begin(), piece.end());
  return segment(0xE2, p);
}

Bytes jpeg(const std::vector<Bytes>& parts) {
  Bytes out = {0xFF, 0xD8};
  // The APP0 segment takes 18 bytes, so the first chunk starts at byte 20. The damaged-container
  // test cuts at positions counted from this layout.
  const Bytes app0 = segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
  out.insert(out.end(), app0.begin(), app0.end());
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  const Bytes tail = {0xFF, 0xDA, 0x00, 0x02, 0x12, 0x34, 0x56, 0xFF, 0xD9};
  out.insert(out.end(), tail.begin(), tail.end());
  return out;
}

std::string text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The profile from the bytes in memory, checked against the same bytes read from a file by offset.
Bytes extract(const Bytes& b) {
  Bytes in_memory = engine::extract_icc_from_jpeg(b);
  const int fd = memfd_create("jpeg", MFD_CLOEXEC);
  // EXPECT is used because the ASSERT macros return without a value and do not compile in a
  // function that returns one.
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::write(fd, b.data(), b.size()), ssize_t(b.size()));
  // The write has left the file position at the end, so a reader that relied on the current
  // position would find no data. Running both readers here checks them against each other on every
  // extraction case.
  EXPECT_EQ(engine::extract_icc_from_jpeg_file(fd, b.size()), in_memory) << "file read differs for " << b.size() << " bytes";
  ::close(fd);
  return in_memory;
}

TEST(IccExtract, ChunkRules) {
  // Placed between two chunks, this ends the search, so the second one is not found and the
  // profile stays incomplete.
  const Bytes sos = {0xFF, 0xDA, 0x00, 0x02};
  const Bytes rst = {0xFF, 0xD3};
  // Extra FF bytes may come before a marker and have to be skipped, not taken as markers of their
  // own.
  const Bytes fill = {0xFF, 0xFF, 0xFF};
  const Bytes junk = {0x00, 0x11, 0x22};
  // Identical to a valid chunk except that the twelfth byte is X in place of zero.
  Bytes not_icc = segment(0xE2, {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 'X', 1, 1, 'z'});
  struct Case {
    const char* name;
    std::vector<Bytes> parts;
    std::string want;
  };
  // Pieces are ordered by sequence number, and the total of the last accepted chunk decides. With
  // totals 2, 2, 3 and pieces 1 to 3 the set is complete; with totals 3, 3, 3, 2 there is one
  // piece too many and the result is empty. Ignored chunks do not count, and an empty piece still
  // counts as present.
  const Case cases[] = {
      {"one chunk", {chunk(1, 1, "whole")}, "whole"},
      {"stored 2 1 3", {chunk(2, 3, "BB"), chunk(1, 3, "A"), chunk(3, 3, "CCC")}, "ABBCCC"},
      {"1 and 3 of 3", {chunk(1, 3, "A"), chunk(3, 3, "C")}, ""},
      {"last total decides, complete", {chunk(1, 2, "A"), chunk(2, 2, "B"), chunk(3, 3, "C")}, "ABC"},
      {"last total decides, too many", {chunk(1, 3, "A"), chunk(2, 3, "B"), chunk(3, 3, "C"), chunk(1, 2, "a")}, ""},
      {"seq 0, count 0, seq over count ignored", {chunk(0, 1, "x"), chunk(1, 0, "y"), chunk(2, 1, "z"), chunk(1, 1, "ok")}, "ok"},
      {"later duplicate replaces", {chunk(1, 1, "first"), chunk(1, 1, "second")}, "second"},
      {"empty piece", {chunk(1, 2, ""), chunk(2, 2, "tail")}, "tail"},
      {"signature without its 0 byte", {not_icc}, ""},
      {"after start of scan", {chunk(1, 2, "A"), sos, chunk(2, 2, "B")}, ""},
      {"markers without length, junk and fill", {rst, chunk(1, 2, "A"), junk, fill, chunk(2, 2, "B")}, "AB"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(extract(jpeg(c.parts))), c.want) << c.name;
}

TEST(IccExtract, DamagedContainers) {
  const Bytes good = jpeg({chunk(1, 1, "profile")});
  Bytes no_soi = good;
  // Turns the start marker into an end marker; the rest, with its complete chunk, is unchanged.
  no_soi[1] = 0xD9;
  // The chunk's declared length runs past the end of the data.
  Bytes cut(good.begin(), good.begin() + 2 + 18 + 10);
  Bytes overlong = jpeg({});
  // Keeps the start marker and the APP0 segment, 2 + 18 bytes: the data ends cleanly at a segment
  // border without any chunk.
  overlong.resize(2 + 18);
  // A length of 1 is impossible, as the field itself takes two bytes. Computing the payload size
  // as length minus 2 would go below zero.
  const Bytes bad_len = {0xFF, 0xD8, 0xFF, 0xE2, 0x00, 0x01, 0x00, 0x00};
  const Bytes cases[] = {{}, {0xFF, 0xD8, 0xFF}, no_soi, cut, overlong, bad_len};
  for (const auto& c : cases) EXPECT_TRUE(extract(c).empty());
  // The undamaged data must still yield its profile, which shows that the empty results above come
  // from the damage.
  EXPECT_EQ(text(extract(good)), "profile");
}

TEST(IccExtract, FullChunkSetOf255) {
  std::vector<Bytes> parts;
  std::string want;
  // The total is one byte, so 255 is the largest set possible. The chunks are stored from last to
  // first, and neighbours carry different letters (1 is 'b', 2 is 'c'), so a wrong order would
  // show in the joined text.
  for (int seq = 255; seq >= 1; --seq) parts.push_back(chunk(seq, 255, std::string(3, char('a' + seq % 26))));
  for (int seq = 1; seq <= 255; ++seq) want += std::string(3, char('a' + seq % 26));
  EXPECT_EQ(text(extract(jpeg(parts))), want);
}

}  // namespace
}  // namespace orvelo

// Version order and the update manifest.
#include <gtest/gtest.h>

#include "platform/updater.h"

using namespace orvelo::platform::updater;

// Checks the two parsing steps that decide whether an update is offered, with no server or files
// involved. Version texts are parsed and compared part by part, and parse_manifest() then sets the
// manifest's version against the current one for a given platform. Its result has two layers: an
// error, or a success that holds either nothing, when there is no newer release, or the details of
// the update. Tables pair an input with its expected outcome, and a few single tests cover the
// remaining fields.
struct VersionCase {
  const char* a;
  const char* b;
  int order;  // sign of compare(a, b)
};

class VersionOrder : public testing::TestWithParam<VersionCase> {};

TEST_P(VersionOrder, ComparesEachPartAsANumber) {
  const auto& c = GetParam();
  auto a = parse_version(c.a), b = parse_version(c.b);
  ASSERT_TRUE(a && b) << c.a << " " << c.b;
  const int got = compare_versions(*a, *b);
  // Only the sign of the result counts, so it is reduced to 1, 0 or -1 first: a result of 5 gives
  // 1 - 0 = 1, and -3 gives 0 - 1 = -1.
  EXPECT_EQ((got > 0) - (got < 0), c.order) << c.a << " vs " << c.b;
  // Swapping the arguments must swap the sign. For order 1 the swapped result is negative and its
  // negation positive, so both sides are true; for 0 and -1 both are false.
  EXPECT_EQ(-compare_versions(*b, *a) > 0, c.order > 0);
}

// As text, 1.0.100 sorts before 1.0.19, but 100 is greater than 19. A missing part counts as zero,
// so 1.0 equals 1.0.0. The last row uses the two largest unsigned 64-bit values, which would
// compare equal after a conversion to double.
INSTANTIATE_TEST_SUITE_P(Table, VersionOrder,
                         testing::Values(VersionCase{"1.0.100", "1.0.19", 1}, VersionCase{"1.0.19", "1.0.18", 1},
                                         VersionCase{"1.0.9", "1.0.19", -1}, VersionCase{"1.0.18", "1.0.18", 0},
                                         VersionCase{"2.0.0", "1.99.99", 1}, VersionCase{"1.0", "1.0.0", 0},
                                         VersionCase{"1.0.0.1", "1.0.0", 1}, VersionCase{"v1.0.19", "1.0.18", 1},
                                         VersionCase{"1.0.018", "1.0.18", 0},
                                         VersionCase{"18446744073709551615", "18446744073709551614", 1}));

TEST(VersionText, RefusesWhatIsNotDotSeparatedNumbers) {
  // The last text is larger than 18446744073709551615, the largest unsigned 64-bit value, and must
  // be refused instead of wrapping round. A leading v is accepted in the table above, but not
  // without a number after it.
  for (const char* bad : {"", "v", "1..0", "1.0.", ".1", "1.0.x", "1.0.0-beta", " 1.0", "1,0", "-1.0", "+1",
                          "99999999999999999999"})
    EXPECT_FALSE(parse_version(bad)) << '"' << bad << '"';
}

namespace {

// Passed to the parser explicitly, so the results do not depend on the machine that runs the
// tests.
const char* kPlatform = "linux-x86_64";

std::string manifest(const std::string& version, const std::string& platforms) {
  return R"({"version": ")" + version + R"(", "notes": "Faster exports", "pub_date": "2025-01-31T12:00:00Z",
             "platforms": )" + platforms + "}";
}

const std::string kEntry =
    R"({"linux-x86_64": {"url": "https://updates.example/orvelo-1.0.19.tar.gz", "signature": "c2ln"},
        "windows-x86_64": {"url": "https://updates.example/orvelo.msi", "signature": "d2lu"}})";

}  // namespace

struct ManifestCase {
  const char* name;
  std::string body;
  const char* current;
  const char* version;  // the offered version; nullptr: no update
  const char* error;    // substring of the error; nullptr: no error
};

class ManifestTable : public testing::TestWithParam<ManifestCase> {};

TEST_P(ManifestTable, OffersOnlyAStrictlyNewerReleaseForThisPlatform) {
  const auto& c = GetParam();
  // The current version is dereferenced without a check, so each row has to give a valid one.
  auto r = parse_manifest(c.body, *parse_version(c.current), kPlatform);
  if (c.error) {
    ASSERT_FALSE(r) << "expected an error containing: " << c.error;
    EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
    return;
  }
  ASSERT_TRUE(r) << r.error();
  if (!c.version) {
    EXPECT_FALSE(r->has_value());
    return;
  }
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((*r)->version, c.version);
}

// An older release without an entry for this platform is no error, so the versions must be
// compared before the platform is looked up. The rows with an empty platforms object likewise
// expect the complaint about version or notes to come first. An empty url counts as a missing one.
INSTANTIATE_TEST_SUITE_P(
    Table, ManifestTable,
    testing::Values(
        ManifestCase{"older", manifest("1.0.17", kEntry), "1.0.18", nullptr, nullptr},
        ManifestCase{"equal", manifest("1.0.18", kEntry), "1.0.18", nullptr, nullptr},
        ManifestCase{"newer", manifest("1.0.19", kEntry), "1.0.18", "1.0.19", nullptr},
        ManifestCase{"newer_by_number_not_by_text", manifest("1.0.100", kEntry), "1.0.19", "1.0.100", nullptr},
        ManifestCase{"older_by_number_newer_by_text", manifest("1.0.9", kEntry), "1.0.19", nullptr, nullptr},
        ManifestCase{"missing_platform_entry", manifest("1.0.19", R"({"darwin-aarch64": {"url": "https://x/y", "signature": "s"}})"),
                     "1.0.18", nullptr, "no entry for platform linux-x86_64"},
        ManifestCase{"missing_platform_entry_of_an_older_release",
                     manifest("1.0.17", R"({"darwin-aarch64": {"url": "https://x/y", "signature": "s"}})"), "1.0.18",
                     nullptr, nullptr},
        ManifestCase{"no_platforms", R"({"version": "1.0.19"})", "1.0.18", nullptr, "no `platforms` object"},
        ManifestCase{"invalid_json", R"({"version": "1.0.19", )", "1.0.18", nullptr, "not valid JSON"},
        ManifestCase{"empty_body", "", "1.0.18", nullptr, "not valid JSON"},
        ManifestCase{"not_an_object", R"(["1.0.19"])", "1.0.18", nullptr, "must be a JSON object"},
        ManifestCase{"no_version", R"({"platforms": {}})", "1.0.18", nullptr, "no `version`"},
        ManifestCase{"version_not_a_string", R"({"version": 19, "platforms": {}})", "1.0.18", nullptr,
                     "`version` must be a string"},
        ManifestCase{"version_not_a_number", manifest("1.0.x", kEntry), "1.0.18", nullptr, "not a version number"},
        ManifestCase{"notes_not_a_string", R"({"version": "1.0.19", "notes": ["a"], "platforms": {}})", "1.0.18",
                     nullptr, "`notes` must be a string"},
        ManifestCase{"plain_http_package", manifest("1.0.19", R"({"linux-x86_64": {"url": "http://x/y.tar.gz", "signature": "s"}})"),
                     "1.0.18", nullptr, "must use https"},
        ManifestCase{"no_signature", manifest("1.0.19", R"({"linux-x86_64": {"url": "https://x/y.tar.gz"}})"), "1.0.18",
                     nullptr, "no `platforms.linux-x86_64.signature`"},
        ManifestCase{"empty_url", manifest("1.0.19", R"({"linux-x86_64": {"url": "", "signature": "s"}})"), "1.0.18",
                     nullptr, "no `platforms.linux-x86_64.url`"},
        ManifestCase{"entry_not_an_object", manifest("1.0.19", R"({"linux-x86_64": "https://x/y"})"), "1.0.18", nullptr,
                     "must be an object"}),
    [](const testing::TestParamInfo<ManifestCase>& i) { return std::string(i.param.name); });

TEST(Manifest, CarriesNotesDateAndThePlatformsPackage) {
  auto r = parse_manifest(manifest("1.0.19", kEntry), *parse_version("1.0.18"), kPlatform);
  ASSERT_TRUE(r && r->has_value());
  const UpdateInfo& u = **r;
  EXPECT_EQ(u.notes, "Faster exports");
  EXPECT_EQ(u.pub_date, "2025-01-31T12:00:00Z");
  EXPECT_EQ(u.url, "https://updates.example/orvelo-1.0.19.tar.gz");
  EXPECT_EQ(u.signature, "c2ln");
  // raw keeps the complete manifest, including the entries for other platforms.
  EXPECT_EQ(u.raw["platforms"]["windows-x86_64"]["signature"], "d2lu");
}

TEST(Manifest, NotesAndDateMayBeAbsent) {
  // notes is left out and pub_date is null; both must come back as empty strings.
  auto r = parse_manifest(R"({"version": "1.0.19", "pub_date": null, "platforms": )" + kEntry + "}",
                          *parse_version("1.0.18"), kPlatform);
  ASSERT_TRUE(r && r->has_value()) << (r ? "" : r.error());
  EXPECT_EQ((*r)->notes, "");
  EXPECT_EQ((*r)->pub_date, "");
}

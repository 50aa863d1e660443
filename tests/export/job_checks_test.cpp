/*
 * Checks which export jobs are accepted and which error a refused one gives. The fixture makes one
 * folder the permitted root and puts a small input image there; the tests build jobs around it,
 * break one or two things and compare the exact error text. Several jobs are wrong in two ways on
 * purpose, so the error that comes back shows which check runs first. The last test looks at the
 * job returned with its paths resolved.
 */
#include "export/job_checks.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include "scope/path_guard.h"
#include "core/fake_app.h"
#include "export/test_images.h"
#include "core/known_folders.h"

namespace fs = std::filesystem;

namespace orvelo {
namespace {

struct JobChecks : ::testing::Test {
  // The temporary-folder root is `dir` alone, so `elsewhere` lies outside every root wherever
  // the checkout is.
  TempDir dir, elsewhere;
  fs::path input;
  // Roots granted by an earlier test in the same process would let `elsewhere` paths pass, so they
  // are cleared before each test.
  void SetUp() override {
    platform::override_temp_dir(dir.path);
    reset_granted_roots_for_tests();
    input = dir.path / "in.png";
    // 16 bytes are 2 x 2 pixels of four channels.
    testimg::write_png(input, 2, 2, std::vector<uint8_t>(16, 200));
  }
  // Names the output without creating it. The format stays at its default, JPEG, so a .png output
  // is a mismatch unless the test changes the format.
  ExportItem item(const std::string& out) {
    ExportItem it;
    it.input_path = input.string();
    it.output_path = out;
    return it;
  }
  void TearDown() override { platform::override_temp_dir(std::nullopt); }
  // Success becomes the text "(ok)", so accepted and refused jobs can be compared in the same way.
  std::string error_of(const ExportJob& job) {
    auto r = validate_export_job(job);
    return r.ok() ? "(ok)" : r.error();
  }
};

// Both ends of the range: 0 items are refused, 500 pass and the 501st is one too many.
TEST_F(JobChecks, ItemCountLimits) {
  ExportJob job{"j", {}};
  EXPECT_EQ(error_of(job), "Export job has no items");
  for (int i = 0; i < 500; ++i) job.items.push_back(item((dir.path / ("o" + std::to_string(i) + ".jpg")).string()));
  EXPECT_EQ(error_of(job), "(ok)");
  job.items.push_back(item((dir.path / "o500.jpg").string()));
  EXPECT_EQ(error_of(job), "Export job exceeds the 500 item limit");
}

// Item 0 has a wrong output extension and item 1 an input outside the roots. The error is item
// 1's, so the inputs of the whole job are checked before the first output.
TEST_F(JobChecks, InputScopeIsCheckedBeforeAnyOutput) {
  const fs::path outside = elsewhere.path / "export-outside-input.png";
  testimg::write_png(outside, 1, 1, std::vector<uint8_t>(4, 1));
  ExportJob job{"j", {item((dir.path / "bad.png").string()), item((dir.path / "x.jpg").string())}};
  job.items[1].input_path = outside.string();
  // The message holds the resolved path, which differs from `outside` when the temporary folder is
  // reached through a link.
  EXPECT_EQ(error_of(job), "path outside allowed scope: " + fs::canonical(outside).string());
  fs::remove(outside);
}

TEST_F(JobChecks, ItemChecksInOrder) {
  fs::create_directories(dir.path / "sub");
  testimg::write_bytes(dir.path / "taken.jpg", {1});
  testimg::write_bytes(dir.path / "file", {1});
  // The link's target does not exist, so a check that follows links would call this destination
  // free.
  fs::create_symlink(dir.path / "nowhere", dir.path / "dangling.jpg");
  const std::string d = dir.path.string();
  // Outputs differing in case count as the same file, and the message names the second. A name
  // ending in a dot has nothing after its last dot, so it is reported with an empty extension,
  // like a name without one.
  struct Case {
    const char* name;
    std::vector<std::string> outputs;
    std::string error;
  } cases[] = {
      {"upper-case extension", {d + "/a.JPEG"}, "(ok)"},
      {"png output for jpeg", {d + "/a.png"},
       "output extension .png does not match the selected JPEG format (expected one of: jpg, jpeg)"},
      {"no extension", {d + "/a"}, "output extension . does not match the selected JPEG format (expected one of: jpg, jpeg)"},
      {"outputs differing in case", {d + "/Same.jpg", d + "/SAME.JPG"}, "duplicate export output in job: " + d + "/SAME.JPG"},
      {"existing destination", {d + "/taken.jpg"}, "export output already exists (no overwrite): " + d + "/taken.jpg"},
      {"dangling link", {d + "/dangling.jpg"}, "export output already exists (no overwrite): " + d + "/dangling.jpg"},
      {"missing folders", {d + "/new/deeper/a.jpg"}, "(ok)"},
      {"under a regular file", {d + "/file/a.jpg"}, "export output parent is not a directory"},
      {"name ending in a dot", {d + "/a.jpg."}, "output extension . does not match the selected JPEG format (expected one of: jpg, jpeg)"},
      {"folder ending in a blank", {d + "/sub /a.jpg"}, "ambiguous Windows export path component"},
  };
  for (const Case& c : cases) {
    ExportJob job{"j", {}};
    for (const auto& o : c.outputs) job.items.push_back(item(o));
    EXPECT_EQ(error_of(job), c.error) << c.name;
  }
  // Writing over the input is caught by the existing-file check. The format is PNG here because
  // the extension check would otherwise refuse in.png first.
  ExportJob over_input{"j", {item(input.string())}};
  over_input.items[0].options.format = ExportFormat::Png;
  EXPECT_EQ(error_of(over_input), "export output already exists (no overwrite): " + input.string());
  // The recipe and options checks come first.
  ExportJob bad_recipe{"j", {item(d + "/a.png")}};
  // The .png output does not suit JPEG either, so getting the exposure error shows that the recipe
  // is checked before the extension. The opacity case below does the same for the options.
  bad_recipe.items[0].params.exposure_ev = 30;
  EXPECT_EQ(error_of(bad_recipe), "exposure_ev must be finite and within -20..20");
  ExportJob bad_options{"j", {item(d + "/a.png")}};
  bad_options.items[0].options.watermark.opacity = 2;
  EXPECT_EQ(error_of(bad_options), "watermark opacity must be within 0..1");
}

// The same outside logo passes while the watermark is off and fails once it is on.
TEST_F(JobChecks, WatermarkLogoIsCheckedOnlyWhenUsed) {
  const fs::path outside = elsewhere.path / "export-outside-logo.png";
  testimg::write_png(outside, 1, 1, std::vector<uint8_t>(4, 1));
  ExportJob job{"j", {item((dir.path / "a.jpg").string())}};
  job.items[0].options.watermark.logo_path = outside.string();
  EXPECT_EQ(error_of(job), "(ok)");
  job.items[0].options.watermark.enabled = true;
  EXPECT_EQ(error_of(job), "watermark logo path: path outside allowed scope: " + fs::canonical(outside).string());
  fs::remove(outside);
}

// The folder "new" does not exist, yet the ".." before it must still be resolved in the output
// path. The exposure value shows that the rest of the item is carried over.
TEST_F(JobChecks, CanonicalizeRewritesThePaths) {
  fs::create_directories(dir.path / "a");
  const fs::path logo = dir.path / "logo.png";
  testimg::write_png(logo, 1, 1, std::vector<uint8_t>(4, 9));
  ExportJob job{"j", {item((dir.path / "a" / ".." / "new" / "x.jpg").string())}};
  job.items[0].input_path = (dir.path / "a" / ".." / "in.png").string();
  job.items[0].options.watermark.enabled = true;
  job.items[0].options.watermark.logo_path = (dir.path / "a" / ".." / "logo.png").string();
  job.items[0].params.exposure_ev = 1.5f;
  auto c = canonicalize_export_job(job);
  ASSERT_TRUE(c.ok()) << c.error();
  // Expected paths start from the resolved root, since the temporary folder may itself lie behind
  // a link.
  const fs::path root = fs::canonical(dir.path);
  EXPECT_EQ(c->items[0].input_path, (root / "in.png").string());
  EXPECT_EQ(c->items[0].output_path, (root / "new" / "x.jpg").string());
  EXPECT_EQ(c->items[0].options.watermark.logo_path, (root / "logo.png").string());
  EXPECT_EQ(c->items[0].params.exposure_ev, 1.5f);
}

}  // namespace
}  // namespace orvelo

// The segmentation engine on real ONNX Runtime sessions over the tiny generated models:
// models/u2netp.onnx answers a mask known from each pixel's colour (see the generator), the
// models under tests/fixtures/ai/ break the interface in one way each.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ai_resize.h"
#include "orvelo/ai.h"

namespace fs = std::filesystem;
namespace engine = orvelo::engine;
using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

const std::string kStandIn = ORVELO_SOURCE_DIR "/models/u2netp.onnx";
std::string fixture(const std::string& name) { return ORVELO_SOURCE_DIR "/tests/fixtures/ai/" + name; }

// What the stand-in's mask must be for one pixel.
uint8_t expected_mask(uint8_t r, uint8_t g, uint8_t b) { return 4 * r + 2 * g + b >= 893 ? 255 : 0; }

// Builds an opaque RGBA image of one colour. The width is widened to size_t first, so the byte
// count is not computed in 32 bits.
std::vector<uint8_t> solid(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * 4);
  for (size_t i = 0; i < px.size(); i += 4) px[i] = r, px[i + 1] = g, px[i + 2] = b, px[i + 3] = 255;
  return px;
}

// The engine is reached through free functions and keeps its model between calls, so each test
// shuts it down before and after itself; otherwise a model loaded by one test would be visible in
// the next.
class AiEngine : public testing::Test {
 protected:
  void SetUp() override { engine::ai_shutdown(); }
  void TearDown() override { engine::ai_shutdown(); }

  static void load_stand_in() {
    // Captures the load's messages to keep them out of the test output.
    CaptureStderr();
    ASSERT_TRUE(engine::init_ai_segmentation(kStandIn));
    GetCapturedStderr();
  }
  // The process id keeps test processes running side by side apart. Calls within one process share
  // the folder, and the tests that use it remove it at their end.
  fs::path temp_dir() {
    fs::path d = fs::temp_directory_path() / ("orvelo-ai-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }
};

// Checks the state without a model. The 4 x 4 image is valid input, so an empty mask here comes
// from the absent session and not from a refused argument.
void expect_not_ready() {
  EXPECT_FALSE(engine::ai_segmentation_ready());
  EXPECT_EQ(engine::get_active_ai_device(), "None");
  EXPECT_EQ(engine::get_active_ai_model(), "");
  EXPECT_FALSE(engine::ai_warmup());
  auto px = solid(4, 4, 255, 255, 255);
  EXPECT_TRUE(engine::segment_subject(px, 4, 4).empty());
}

TEST_F(AiEngine, NothingIsReadyBeforeALoadOrAfterShutdown) {
  expect_not_ready();
  load_stand_in();
  ASSERT_TRUE(engine::ai_segmentation_ready());
  engine::ai_shutdown();
  expect_not_ready();
  // A load after shutdown works again on the environment kept from the first one.
  load_stand_in();
  EXPECT_TRUE(engine::ai_segmentation_ready());
}

TEST_F(AiEngine, LoadReportsTheCpuDeviceAndTheModelName) {
  CaptureStderr();
  ASSERT_TRUE(engine::init_ai_segmentation(kStandIn));
  const std::string err = GetCapturedStderr();
  // The reason after this prefix comes from the runtime and may vary, so the start and the end of
  // the line are searched for separately.
  EXPECT_NE(err.find("[ai] DML EP not available: "), std::string::npos) << err;
  EXPECT_NE(err.find(" \u2014 using CPU\n"), std::string::npos) << err;
  // One search over both lines also fixes their order and that nothing is printed between them.
  EXPECT_NE(err.find("[ai] input[0] = input\n[ai] output[0] = mask\n"), std::string::npos) << err;
  // The size is read from disk, so regenerating the model does not break the test.
  EXPECT_NE(err.find("[ai] model loaded from " + kStandIn + " (" + std::to_string(fs::file_size(kStandIn)) + " bytes)\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(engine::ai_segmentation_ready());
  EXPECT_EQ(engine::get_active_ai_device(), "Cpu");
  EXPECT_EQ(engine::get_active_ai_model(), "u2netp");

  // The same path again is a no-op: true, and not a word on standard error.
  CaptureStderr();
  EXPECT_TRUE(engine::init_ai_segmentation(kStandIn));
  EXPECT_EQ(GetCapturedStderr(), "");

  CaptureStderr();
  EXPECT_TRUE(engine::ai_warmup());
  EXPECT_EQ(GetCapturedStderr(), "[ai] warmup OK on Cpu\n");
}

TEST_F(AiEngine, ModelNameIsTheLastComponentUpToItsLastDot) {
  const fs::path dir = temp_dir();
  struct Case {
    std::string rel, name;
  } cases[] = {
      {"seg.large.onnx", "seg.large"},
      {"v1.2/plain", "plain"},  // the only dot lies in a folder name
      {"dot/.onnx", ""},        // the name begins with its only dot
  };
  // Every case has its own path, so none of them takes the shortcut for a path that is already
  // loaded and each name comes from a fresh load.
  for (const auto& c : cases) {
    fs::path p = dir / c.rel;
    fs::create_directories(p.parent_path());
    fs::copy_file(kStandIn, p, fs::copy_options::overwrite_existing);
    CaptureStderr();
    // The message operand is evaluated only when the assertion fails, so the capture is ended once
    // on either path: here on failure, on the next line on success.
    ASSERT_TRUE(engine::init_ai_segmentation(p.string())) << GetCapturedStderr();
    GetCapturedStderr();
    EXPECT_EQ(engine::get_active_ai_model(), c.name) << c.rel;
  }
  fs::remove_all(dir);
}

TEST_F(AiEngine, FailedLoadsKeepThePreviousModel) {
  const fs::path dir = temp_dir();
  const fs::path garbage = dir / "garbage.onnx";
  std::ofstream(garbage) << "this is not a protobuf model";
  const fs::path folder = dir / "folder.onnx";  // not a regular file: refused before anything is read
  fs::create_directories(folder);
  // Each path fails at a different point or for a different reason. For the garbage file only the
  // prefix is compared, because the rest is the runtime's own exception text.
  struct Case {
    std::string path, line;
  } cases[] = {
      {(dir / "missing.onnx").string(), "[ai] cannot open model: " + (dir / "missing.onnx").string() + "\n"},
      {fixture("no_outputs.onnx"), "[ai] model has no input/output nodes\n"},
      {fixture("no_inputs.onnx"), "[ai] model has no input/output nodes\n"},
      {garbage.string(), "[ai] ORT exception: "},
      {folder.string(), "[ai] cannot open model: " + folder.string() + "\n"},
  };
  // A working model must be in place first, or there would be nothing for the failed loads to
  // keep.
  load_stand_in();
  for (const auto& c : cases) {
    CaptureStderr();
    EXPECT_FALSE(engine::init_ai_segmentation(c.path)) << c.path;
    const std::string err = GetCapturedStderr();
    EXPECT_NE(err.find(c.line), std::string::npos) << c.path << "\n" << err;
    EXPECT_TRUE(engine::ai_segmentation_ready());
    EXPECT_EQ(engine::get_active_ai_device(), "Cpu");
    EXPECT_EQ(engine::get_active_ai_model(), "u2netp");
  }
  // The previous session still segments.
  auto px = solid(2, 2, 255, 0, 0);
  // Pure red gives 4 * 255 = 1020, which is at least 893, so all four mask bytes are 255.
  EXPECT_EQ(engine::segment_subject(px, 2, 2), std::vector<uint8_t>(4, 255));
  fs::remove_all(dir);
}

TEST_F(AiEngine, OutputOfTheWrongSchemaGivesAnEmptyMask) {
  // The second model has the expected shape and is refused for its element type alone, so the two
  // checks are covered separately.
  struct Case {
    std::string model, line;
  } cases[] = {
      {"wrong_shape.onnx",
       "[ai] inference error: unexpected output schema (dtype=1, shape=[1,1,160,160,], expected [1,1,320,320])\n"},
      {"wrong_type.onnx",
       "[ai] inference error: unexpected output schema (dtype=11, shape=[1,1,320,320,], expected [1,1,320,320])\n"},
  };
  for (const auto& c : cases) {
    CaptureStderr();
    // The load itself succeeds with these models; the mismatch is reported only when an image is
    // segmented.
    ASSERT_TRUE(engine::init_ai_segmentation(fixture(c.model))) << GetCapturedStderr();
    GetCapturedStderr();
    auto px = solid(8, 8, 255, 255, 255);
    CaptureStderr();
    EXPECT_TRUE(engine::segment_subject(px, 8, 8).empty());
    // Compared whole, so any extra output during segmentation fails the test too.
    EXPECT_EQ(GetCapturedStderr(), c.line);
  }
}

// At 320 x 320 both resizes are the identity, so each mask byte follows from its own pixel.
TEST_F(AiEngine, MaskAtModelSizeFollowsEachPixelsColour) {
  load_stand_in();
  const uint32_t n = 320;
  std::vector<uint8_t> px(n * n * 4);
  std::vector<uint8_t> want(n * n);
  size_t exactly_half = 0;
  for (uint32_t y = 0; y < n; ++y)
    for (uint32_t x = 0; x < n; ++x) {
      const size_t i = y * n + x;
      // Red follows the column and green the row, both covering 0 to 255 (319 * 4 / 5 = 255),
      // while blue cycles, so sums fall on both sides of the threshold.
      const uint8_t r = static_cast<uint8_t>(x * 4 / 5), g = static_cast<uint8_t>(y * 4 / 5),
                    b = static_cast<uint8_t>((x * 7 + y * 13) % 256);
      px[i * 4] = r, px[i * 4 + 1] = g, px[i * 4 + 2] = b, px[i * 4 + 3] = 255;
      want[i] = expected_mask(r, g, b);
      const int sum = 4 * r + 2 * g + b;
      // These pixels pin the comparison as strictly greater than 0.5: red 100, green 100, blue 0
      // sums to 600, the model answers 0.5 and the mask must be 0.
      exactly_half += sum >= 447 && sum <= 892;  // the model answers exactly 0.5 there
    }
  // Guards the test itself: without plenty of such pixels a comparison that accepts 0.5 could pass
  // unnoticed.
  ASSERT_GT(exactly_half, 10000u);
  std::vector<uint8_t> mask = engine::segment_subject(px, n, n);
  ASSERT_EQ(mask.size(), want.size());
  size_t wrong = 0;
  // Mismatches are counted so that a broken engine gives one failure instead of up to 102400.
  for (size_t i = 0; i < want.size(); ++i) wrong += mask[i] != want[i];
  EXPECT_EQ(wrong, 0u);
}

TEST_F(AiEngine, MaskHasTheImageSizeAtAnySize) {
  load_stand_in();
  struct Case {
    // Covers a single pixel, sides shorter than 320, a very uneven shape, odd sizes and an image
    // larger than the model on both sides.
    uint32_t w, h;
  } sizes[] = {{1, 1}, {7, 3}, {3, 1000}, {641, 479}, {2000, 1500}};
  for (auto [w, h] : sizes) {
    // The colours are each other's reverse: 255,40,10 sums to 1110 and gives 255, 10,40,255 sums
    // to 375 and gives 0. Swapping red and blue on the way to the model would therefore flip both
    // results.
    for (auto [r, g, b] : {std::tuple<uint8_t, uint8_t, uint8_t>{255, 40, 10}, {10, 40, 255}}) {
      auto px = solid(w, h, r, g, b);
      auto mask = engine::segment_subject(px, w, h);
      EXPECT_EQ(mask, std::vector<uint8_t>(static_cast<size_t>(w) * h, expected_mask(r, g, b)))
          << w << "x" << h << " colour " << int(r) << "," << int(g) << "," << int(b);
    }
  }
}

// White left half, black right half, 640 x 480: the 320 plane splits at column 160 and the
// mask back at full size exactly at column 320.
TEST_F(AiEngine, MaskEdgeFollowsTheSubjectEdgeAfterBothResizes) {
  load_stand_in();
  const uint32_t w = 640, h = 480;
  auto px = solid(w, h, 0, 0, 0);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w / 2; ++x)
      for (int c = 0; c < 3; ++c) px[(y * w + x) * 4 + c] = 255;
  auto mask = engine::segment_subject(px, w, h);
  ASSERT_EQ(mask.size(), size_t{w} * h);
  // On the way back column 319 samples at 319.5 * 0.5 - 0.5 = 159.25 and column 320 at 159.75, so
  // the first leans to the white side and the second to the black. Every column is checked, but
  // only each 97th row, since all rows are alike.
  for (uint32_t y = 0; y < h; y += 97)
    for (uint32_t x = 0; x < w; ++x) ASSERT_EQ(mask[y * w + x], x < 320 ? 255 : 0) << x << "," << y;
}

TEST_F(AiEngine, SegmentRefusesEmptyAndShortInputs) {
  load_stand_in();
  auto px = solid(4, 4, 255, 255, 255);
  EXPECT_TRUE(engine::segment_subject({}, 4, 4).empty());
  EXPECT_TRUE(engine::segment_subject(px, 0, 4).empty());
  EXPECT_TRUE(engine::segment_subject(px, 4, 0).empty());
  // A 4 x 4 image needs 64 bytes; 63 is the closest length that must be refused.
  EXPECT_TRUE(engine::segment_subject(std::span(px).first(63), 4, 4).empty());
  // The same buffer with its true size is accepted, so the refusals above come from the one
  // argument changed in each.
  EXPECT_EQ(engine::segment_subject(px, 4, 4).size(), 16u);
}

TEST(AiResize, TapsTakeTheFractionAgainstTheClampedLowerIndex) {
  using orvelo::engine::ai::bilinear_tap;
  // The expected values follow s = (index + 0.5) * scale - 0.5. The lower tap is s rounded down
  // and held inside the source, the upper is the next sample or the last one, and the fraction is
  // s minus the lower tap. It is negative when s lies before sample 0: scale 0.5 at index 0 gives
  // s = -0.25, so tap 0 with fraction -0.25.
  struct Case {
    float scale;
    uint32_t index, in_len, lo, hi;
    float frac;
  } cases[] = {
      {1.0f, 0, 320, 0, 1, 0.0f},            // same size: s = j exactly
      {1.0f, 319, 320, 319, 319, 0.0f},      // the far edge: both taps are the last
      {2.0f / 320, 0, 2, 0, 1, -0.496875f},  // enlarged: the first outputs lie before the source
      {2.0f / 320, 319, 2, 1, 1, 0.496875f},
      {2.0f, 159, 640, 318, 319, 0.5f},  // halved: between two source samples
      {0.5f, 0, 320, 0, 1, -0.25f},
  };
  for (const auto& c : cases) {
    auto t = bilinear_tap(c.scale, c.index, c.in_len);
    EXPECT_EQ(t.lo, c.lo) << c.scale << " " << c.index;
    EXPECT_EQ(t.hi, c.hi) << c.scale << " " << c.index;
    EXPECT_FLOAT_EQ(t.frac, c.frac) << c.scale << " " << c.index;
  }
}

TEST(AiResize, SmallSourcesExtendTheirFirstTwoSamplesLinearly) {
  // 2 x 1 image: red 0 then 100. Row pass: both taps are row 0. Column pass at output 0:
  // 1.496875 * 0 - 0.496875 * 100; at output 319 both taps are the last column.
  std::vector<uint8_t> px = {0, 10, 20, 255, 100, 10, 20, 255};
  std::vector<float> planes(3 * orvelo::engine::ai::kPlaneLen);
  orvelo::engine::ai::resize_to_model_planes(px, 2, 1, planes.data());
  // The result is not clamped to 0..255, so a value below zero is expected to survive the resize.
  EXPECT_FLOAT_EQ(planes[0], -49.6875f);
  // Here s is 1.496875 and both taps are column 1; the weights add up to 1 and give that sample
  // back unchanged.
  EXPECT_FLOAT_EQ(planes[319], 100.0f);
  EXPECT_FLOAT_EQ(planes[319 * 320], -49.6875f);                           // every row is the same
  EXPECT_FLOAT_EQ(planes[orvelo::engine::ai::kPlaneLen + 5], 10.0f);       // green plane
  EXPECT_FLOAT_EQ(planes[2 * orvelo::engine::ai::kPlaneLen + 7], 20.0f);  // blue plane
}

TEST(AiResize, NormalisationUsesEachChannelsMeanAndStd) {
  std::vector<float> planes(3 * orvelo::engine::ai::kPlaneLen);
  // Only the first sample of each plane is set, to the same value, so different results can come
  // only from the constants of each channel.
  for (int c = 0; c < 3; ++c) planes[c * orvelo::engine::ai::kPlaneLen] = 200.0f;
  orvelo::engine::ai::normalise_planes(planes.data());
  // The constants are on the 0..255 scale. An input of 200 gives about 1.31, 1.47 and 1.68 for the
  // three planes, far enough apart to expose a mixed-up channel.
  EXPECT_FLOAT_EQ(planes[0], (200.0f - 123.675f) / 58.395f);
  EXPECT_FLOAT_EQ(planes[orvelo::engine::ai::kPlaneLen], (200.0f - 116.28f) / 57.12f);
  EXPECT_FLOAT_EQ(planes[2 * orvelo::engine::ai::kPlaneLen], (200.0f - 103.53f) / 57.375f);
}

// The 320 x 320 probabilities back to an image size, checked pixel by pixel against the
// formula written out plainly (same float operations in the same order).
TEST(AiResize, MaskBackAtImageSizeIsTheBilinearValueAboveOneHalf) {
  using namespace orvelo::engine::ai;
  std::vector<float> probs(kPlaneLen);
  // A fixed seed and unsigned arithmetic that wraps at 32 bits give the same probabilities on
  // every run.
  uint32_t seed = 12345;
  for (float& p : probs) {
    seed = seed * 1664525u + 1013904223u;
    // Dropping the low 8 bits leaves 24, which a float holds exactly, so the values lie in 0 up to
    // but not including 1 with no rounding.
    p = static_cast<float>(seed >> 8) / static_cast<float>(1u << 24);
  }
  // Includes the identity size and the extreme 1 x 1, where s = 0.5 * 320 - 0.5 = 159.5 and the
  // one output is the average of the four samples at rows and columns 159 and 160.
  for (auto [w, h] : {std::pair<uint32_t, uint32_t>{333, 250}, {37, 1001}, {320, 320}, {1, 1}}) {
    std::vector<uint8_t> mask(static_cast<size_t>(w) * h);
    probabilities_to_mask(probs.data(), w, h, mask.data());
    size_t wrong = 0;
    for (uint32_t i = 0; i < h; ++i) {
      const Tap ty = bilinear_tap(320.0f / static_cast<float>(h), i, 320);
      for (uint32_t j = 0; j < w; ++j) {
        const Tap tx = bilinear_tap(320.0f / static_cast<float>(w), j, 320);
        const float fy = ty.frac, fx = tx.frac;
        // Keep the order of these operations: float addition is not associative, and a different
        // rounding near 0.5 could flip a mask byte and count as wrong.
        const float v = (1 - fy) * (1 - fx) * probs[ty.lo * 320 + tx.lo] + (1 - fy) * fx * probs[ty.lo * 320 + tx.hi] +
                        fy * (1 - fx) * probs[ty.hi * 320 + tx.lo] + fy * fx * probs[ty.hi * 320 + tx.hi];
        wrong += mask[static_cast<size_t>(i) * w + j] != (v > 0.5f ? 255 : 0);
      }
    }
    EXPECT_EQ(wrong, 0u) << w << "x" << h;
  }
}

TEST(AiAlpha, MaskReplacesAlphaOnlyWhenBothBuffersAreLongEnough) {
  const std::vector<uint8_t> rgba = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::vector<uint8_t> mask = {255, 0, 255, 0};
  auto px = rgba;
  engine::apply_mask_to_alpha(px, mask, 2, 2);
  // Only every fourth byte changes; the colour bytes stay as they were and the old alpha is
  // overwritten, not blended.
  EXPECT_EQ(px, (std::vector<uint8_t>{1, 2, 3, 255, 5, 6, 7, 0, 9, 10, 11, 255, 13, 14, 15, 0}));

  px = rgba;
  engine::apply_mask_to_alpha(px, std::span(mask).first(3), 2, 2);  // one byte short
  EXPECT_EQ(px, rgba);
  // Here the pixels are one byte short of the 16 needed. Nothing at all may be written, not even
  // for the three pixels that are complete.
  engine::apply_mask_to_alpha(std::span(px).first(15), mask, 2, 2);
  EXPECT_EQ(px, rgba);
  // A zero size with an empty mask must leave a non-empty pixel buffer untouched.
  engine::apply_mask_to_alpha(px, {}, 0, 0);
  EXPECT_EQ(px, rgba);
}

}  // namespace

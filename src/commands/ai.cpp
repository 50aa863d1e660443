/*
 * Answers the AI segmentation commands: choosing and loading an ONNX model, listing the installed
 * ones, producing a subject mask and writing a mask into an image's alpha channel. Arguments are
 * checked first; the engine's load, segment and warm-up calls then go through run_blocking, while
 * handlers that return an Answer do their work in place. Model files are looked for in the folder
 * App reports, and a requested path or id is checked before the engine sees it. The loaded model
 * is state held by the engine, so segmenting is expected to follow a successful
 * init_ai_segmentation_command.
 */
#include "commands/ai.h"

#include <algorithm>
#include <cstdio>

#include <nlohmann/json.hpp>
#include <unicode/utf8.h>

#include "scope/path_guard.h"
#include "core/json_bytes.h"
#include "orvelo/ai.h"
#include "orvelo/pixels.h"
#include "framework/app.h"
#include "framework/handlers.h"

namespace fs = std::filesystem;

namespace orvelo {
namespace {

// U8_NEXT moves i past one code point and yields a negative value for an ill-formed sequence, so
// the loop has no increment of its own. Empty text counts as valid.
bool is_utf8(std::string_view s) {
  const int32_t n = static_cast<int32_t>(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(s.data(), i, n, c);
    if (c < 0) return false;
  }
  return true;
}

std::string lower_ascii(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// True when the extension is "onnx" in any ASCII case; a missing or non-UTF-8 one is not.
bool has_onnx_extension(const fs::path& p) {
  // extension() keeps the dot: "a." gives "." and fails the size test, while "a.ONNX" gives
  // ".ONNX" and matches once the dot is cut.
  std::string ext = p.extension().string();
  if (ext.size() < 2 || !is_utf8(ext)) return false;
  return lower_ascii(ext.substr(1)) == "onnx";
}

// The error_code overload turns a failed status query into "absent" instead of an exception.
bool file_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

}  // namespace

std::vector<fs::path> model_dir_candidates(App& app) {
  std::vector<fs::path> dirs;
  if (auto d = app.models_dir()) dirs.push_back(*d);
  return dirs;
}

std::optional<fs::path> resolve_models_dir(App& app) {
  for (const auto& d : model_dir_candidates(app)) {
    std::error_code ec;
    if (fs::is_directory(d, ec)) return d;
  }
  return std::nullopt;
}

std::optional<fs::path> find_model_file(App& app, std::string_view name) {
  for (const auto& d : model_dir_candidates(app)) {
    fs::path p = d / fs::path(name);
    if (file_exists(p)) return p;
  }
  return std::nullopt;
}

// Neither '.' nor '/' is allowed, which keeps the id + ".onnx" built in choose_model a direct
// child of the models folder: "../x" is refused at its first character.
std::optional<std::string> validate_model_id(std::string_view id) {
  const bool ok = !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
           c == '_';
  });
  if (ok) return std::nullopt;
  return "Invalid model id: '" + std::string(id) + "'";
}

// Extension and containment are both judged on the canonical path, and that same path is returned,
// so the caller loads what was checked and not the spelling it was given.
Expected<fs::path> validate_model_path(App& app, std::string_view path) {
  auto canonical = canonicalize(fs::path(path));
  if (!canonical) return fail("Failed to canonicalize model path: " + canonical.error());
  if (!has_onnx_extension(*canonical)) return fail("Model path must be an .onnx file");
  for (const auto& d : model_dir_candidates(app)) {
    // The candidate is canonicalized too, so both sides of is_under have the same form; one that
    // cannot be resolved is passed over.
    auto dir = canonicalize(d);
    if (dir && is_under(*dir, *canonical)) return canonical;
  }
  return fail("Model path must be an .onnx file inside the packaged models directory");
}

namespace cmd {
namespace {

// The model file that `modelPath` and `modelId` name, or the refusal sentence.
Expected<fs::path> choose_model(App& app, const std::string& model_path, const std::optional<std::string>& model_id) {
  // An explicit path wins and the id is then ignored; only an empty path or "default" leads on to
  // the id.
  if (!model_path.empty() && model_path != "default") return validate_model_path(app, model_path);
  const std::string id = model_id.value_or(std::string(kDefaultModelId));
  auto dir = resolve_models_dir(app);
  if (!dir) return fail("Failed to resolve models dir (no candidate directory exists)");
  if (auto refusal = validate_model_id(id)) return fail(*refusal);
  fs::path candidate = *dir / (id + ".onnx");
  if (file_exists(candidate)) return candidate;
  // A missing non-default model is no error while u2netp.onnx exists: asking for "portrait"
  // without portrait.onnx yields the default file, and only the stderr line tells of the switch.
  if (id != kDefaultModelId) {
    fs::path fallback = *dir / "u2netp.onnx";
    if (!file_exists(fallback)) return fail("Model '" + id + "' not found and no u2netp fallback available");
    std::fprintf(stderr, "[AI] model '%s' not found, falling back to u2netp\n", id.c_str());
    return fallback;
  }
  return fail("Default model u2netp.onnx not found in " + dir->string());
}

Answer init_ai_segmentation_blocking(const fs::path& model) {
  if (!engine::init_ai_segmentation(model.string()))
    return Answer::error("AI model failed to load; the previous model remains active");
  return Answer::json_text("true");
}

Answer segment_subject_blocking(const std::vector<uint8_t>& pixels, uint32_t width, uint32_t height) {
  // An empty mask is how failure shows here, so it must become an error before the bytes go out as
  // an answer.
  std::vector<uint8_t> mask = engine::segment_subject(pixels, width, height);
  if (mask.empty())
    return Answer::error(
        "AI segmentation returned empty (model not loaded or inference failed). Call init_ai_segmentation first.");
  return Answer::bytes(std::move(mask));
}

Answer warmup_ai_segmentation_blocking() { return Answer::json_text(engine::ai_warmup() ? "true" : "false"); }

}  // namespace

void init_ai_segmentation_command(Args a, Reply reply) {
  auto model = choose_model(a.app(), a.text("modelPath"), a.opt_text("modelId"));
  if (!model) return reply(Answer::error(model.error()));
  // choose_model tests existence itself only on the id route; this covers the modelPath route
  // before a job is started.
  if (!file_exists(*model)) return reply(Answer::error("Model file not found: " + model->string()));
  run_blocking(reply, "Spawn error: ", [path = std::move(*model)] { return init_ai_segmentation_blocking(path); });
}

Answer list_ai_models_command(Args& a) {
  auto dir = resolve_models_dir(a.app());
  if (!dir) return Answer::error("Failed to resolve models dir (no candidate directory exists)");
  struct Info {
    std::string id, filename;
    uint64_t size_bytes;
    bool is_default;
  };
  std::vector<Info> models;
  std::error_code ec;
  // increment(ec) is used because ++ would throw. An error ends the loop, and the models found up
  // to then are still listed.
  for (fs::directory_iterator it(*dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path& p = it->path();
    // Kept apart from ec, which the loop condition tests: one unreadable entry must not end the
    // whole listing.
    std::error_code fec;
    if (!fs::is_regular_file(p, fec) || !has_onnx_extension(p)) continue;
    std::string stem = p.stem().string(), name = p.filename().string();
    uintmax_t size = fs::file_size(p, fec);
    // nlohmann's dump throws on invalid UTF-8 by default, so a name that is not UTF-8 is replaced
    // by an empty one. A size that cannot be read is reported as 0.
    Info info{is_utf8(stem) ? stem : "", is_utf8(name) ? name : "", fec ? 0 : static_cast<uint64_t>(size), false};
    info.is_default = info.id == kDefaultModelId;
    models.push_back(std::move(info));
  }
  // The default model comes first, the rest follow in byte order: "b", "u2netp", "B" becomes
  // "u2netp", "B", "b". Equal ids, such as those of a.onnx and a.ONNX, keep their directory order.
  std::stable_sort(models.begin(), models.end(), [](const Info& x, const Info& y) {
    if (x.is_default != y.is_default) return x.is_default;
    return x.id < y.id;  // char_traits<char> compares bytes as unsigned
  });
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& m : models) {
    nlohmann::ordered_json o;
    o["id"] = m.id;
    o["filename"] = m.filename;
    o["size_bytes"] = m.size_bytes;
    o["is_default"] = m.is_default;
    out.push_back(std::move(o));
  }
  return json_answer(out);
}

void segment_subject_command(Args a, Reply reply) {
  std::vector<uint8_t> pixels = a.take_bytes("pixels");
  const uint32_t width = a.u32("width"), height = a.u32("height");
  auto expected = checked_pixel_buffer_len(width, height, 4);
  if (!expected) return reply(Answer::error(expected.error()));
  if (pixels.size() != *expected)
    return reply(Answer::error("Pixel buffer size mismatch: expected " + std::to_string(*expected) + " bytes, got " +
                               std::to_string(pixels.size())));
  // The closure takes the buffer over by move, so the job owns its pixels without a copy of the
  // image.
  run_blocking(reply, "Spawn error: ", [pixels = std::move(pixels), width, height] {
    return segment_subject_blocking(pixels, width, height);
  });
}

Answer apply_alpha_to_pixels_command(Args& a) {
  std::vector<uint8_t> pixels = a.take_bytes("pixels");
  std::vector<uint8_t> alpha = a.take_bytes("alpha");
  const uint32_t width = a.u32("width"), height = a.u32("height");
  auto rgba_len = checked_pixel_buffer_len(width, height, 4);
  if (!rgba_len) return Answer::error(rgba_len.error());
  auto alpha_len = checked_pixel_buffer_len(width, height, 1);
  if (!alpha_len) return Answer::error(alpha_len.error());
  if (pixels.size() != *rgba_len)
    return Answer::error("Pixel buffer size mismatch: expected " + std::to_string(*rgba_len) + ", got " +
                         std::to_string(pixels.size()));
  if (alpha.size() != *alpha_len)
    return Answer::error("Alpha size mismatch: expected " + std::to_string(*alpha_len) + ", got " +
                         std::to_string(alpha.size()));
  // Works in place on pixels, which is then moved out as the answer. Both lengths must have been
  // checked by now: four bytes per pixel for the image and one for the mask, so 24 and 6 for a 2
  // by 3 image.
  engine::apply_mask_to_alpha(pixels, alpha, width, height);
  return Answer::bytes(std::move(pixels));
}

void warmup_ai_segmentation_command(Args, Reply reply) {
  run_blocking(reply, "Spawn error: ", [] { return warmup_ai_segmentation_blocking(); });
}

// json_text takes finished JSON, so the plain device name has to be quoted first.
Answer get_active_ai_device_command(Args&) { return Answer::json_text(json_quote(engine::get_active_ai_device())); }

Answer get_active_ai_model_command(Args&) { return Answer::json_text(json_quote(engine::get_active_ai_model())); }

Answer ai_segmentation_ready_command(Args&) {
  return Answer::json_text(engine::ai_segmentation_ready() ? "true" : "false");
}

}  // namespace cmd
}  // namespace orvelo

/*
 * Reads PSD files into a shared store, serves their layers, and writes new PSD files from a layer
 * tree sent as JSON. Loading parses the file, lists its layers in flattened order and stores the
 * document under an image id. The pixel command later finds that document and picks a layer by its
 * place in the same order, so it needs an earlier load. Saving takes the tree read from JSON,
 * moves it into a write document, encodes it and replaces the destination through a temporary
 * file. The command functions hand this work to run_blocking.
 */
#include "commands/psd.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <set>

#include <nlohmann/json.hpp>

#include "scope/path_guard.h"
#include "commands/psd_store.h"
#include "core/file_io.h"
#include "core/json_bytes.h"
#include "core/json_value.h"
#include "core/large_memory.h"
#include "core/replace_file.h"
#include "core/strict_json.h"
#include "export/safe_output.h"
#include "framework/handlers.h"

namespace fs = std::filesystem;

namespace orvelo {
namespace {

constexpr int kPsdTempAttempts = 64;
// The PSD format (not PSB) holds at most 2 GiB: a larger file is refused before it is read.
constexpr uint64_t kPsdFileMaxBytes = 2'147'483'648;
std::atomic<uint64_t> g_psd_temp_counter{0};

// A side of 0.5 is cut to 0, which psd_meta_blocking then refuses as a zero dimension.
uint32_t saturate_u32(double v) {
  if (!(v > 0)) return 0;  // negative or not a number
  if (v >= 4294967295.0) return UINT32_MAX;
  return uint32_t(v);
}

int32_t round_edge(std::optional<double> v) {
  if (!v || std::isnan(*v)) return 0;
  const double r = std::round(*v);  // halves away from zero
  // The limits are tested before the cast because converting an out-of-range double to an integer
  // is undefined. 2.5 becomes 3 and -2.5 becomes -3.
  if (r <= double(INT32_MIN)) return INT32_MIN;
  if (r >= double(INT32_MAX)) return INT32_MAX;
  return int32_t(r);
}

// Depth first, each group before its children. Layer keys are positions in this order, so changing
// it changes which layer a key names. The pointers refer into `layers`, which must outlive them
// and stay unmodified.
void flatten_into(const std::vector<psd::Layer>& layers, std::vector<const psd::Layer*>& out) {
  for (const psd::Layer& l : layers) {
    out.push_back(&l);
    if (l.children) flatten_into(*l.children, out);
  }
}

// "L" followed by decimal digits that fit an unsigned machine word.
std::optional<size_t> parse_layer_key(const std::string& key) {
  if (key.size() < 2 || key[0] != 'L') return std::nullopt;
  size_t v = 0;
  for (size_t i = 1; i < key.size(); ++i) {
    const char c = key[i];
    if (c < '0' || c > '9') return std::nullopt;
    const size_t d = size_t(c - '0');
    // Tests for overflow before it happens: v * 10 + d fits exactly when v is at most (SIZE_MAX -
    // d) / 10.
    if (v > (SIZE_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

Answer text_answer(const std::string& s) { return Answer::json_text(json_quote(s)); }

// Writes the encoded pieces to a temporary file beside `path` and renames it over `path`, so a
// failed save leaves an earlier file intact.
Expected<bool> write_replacing(const WriteTarget& target, const psd::Encoded& encoded) {
  if (target.folder.fd() < 0) return fail(target.folder_error);
  // The spans view the encoder's pieces without joining them, so `encoded` must stay alive until
  // the write returns.
  std::vector<std::span<const uint8_t>> parts(encoded.parts.begin(), encoded.parts.end());
  return replace_file_contents(target.folder.fd(), target.path, parts, {".qs-psd-", kPsdTempAttempts, &g_psd_temp_counter});
}

// True when the last name ends in ".psd", compared without letter case.
bool has_psd_extension(const fs::path& p) {
  std::string ext = p.extension().string();
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext == ".psd";
}

// --- reading the `layers` argument ------------------------------------------------------------
// Layer pixels can be hundreds of MB of JSON numbers, so the tree is read in one pass over the
// argument text: a pixel array's end is found with memchr (it holds no brackets) and its numbers
// are parsed straight into bytes; only the small fields go through a DOM.

size_t skip_blanks(std::string_view t, size_t i) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\n' || t[i] == '\r' || t[i] == '\t')) ++i;
  return i;
}

Expected<PsdExportBounds> read_bounds(std::string_view text) {
  auto j = parse_strict_json(text);
  if (!j) return fail(j.error());
  RecordReader r(*j, false);
  // All four fields must be present. left and top are signed, so a layer may start at negative
  // coordinates; width and height are unsigned.
  r.require({"left"});
  r.require({"top"});
  r.require({"width"});
  r.require({"height"});
  PsdExportBounds b;
  if (r.ok()) {
    b.left = r.i32({"left"}).value_or(0);
    b.top = r.i32({"top"}).value_or(0);
    b.width = r.u32({"width"}).value_or(0);
    b.height = r.u32({"height"}).value_or(0);
  }
  if (!r.ok()) return fail(r.error());
  return b;
}

// Declared ahead because the two readers call each other: a list holds layers and a layer may hold
// a list.
Expected<PsdExportLayer> read_layer_at(std::string_view t, size_t& i);

// Reads the array of layers that starts at t[i]; `i` ends after it.
Expected<std::vector<PsdExportLayer>> read_layer_list_at(std::string_view t, size_t& i) {
  i = skip_blanks(t, i);
  if (i >= t.size() || t[i] != '[') return fail(describe_mismatch(t.substr(i), "a sequence"));
  std::vector<PsdExportLayer> layers;
  i = skip_blanks(t, i + 1);
  if (i < t.size() && t[i] == ']') {
    ++i;
    return layers;
  }
  // After a comma another layer has to follow, so a trailing comma as in `[{},]` is refused by
  // read_layer_at.
  for (;;) {
    auto layer = read_layer_at(t, i);
    if (!layer) return fail(layer.error());
    layers.push_back(std::move(*layer));
    i = skip_blanks(t, i);
    if (i < t.size() && t[i] == ',') {
      ++i;
      continue;
    }
    if (i < t.size() && t[i] == ']') {
      ++i;
      return layers;
    }
    return fail("expected `,` or `]`");
  }
}

// Reads one layer object that starts at t[i]; `i` ends after it.
Expected<PsdExportLayer> read_layer_at(std::string_view t, size_t& i) {
  i = skip_blanks(t, i);
  if (i >= t.size() || t[i] != '{') return fail(describe_mismatch(t.substr(i), "a map"));
  PsdExportLayer layer;
  // Holds every key met, known or not, so a repeated name is refused instead of the later value
  // winning.
  std::set<std::string> seen;
  std::string reason;
  i = skip_blanks(t, i + 1);
  if (i < t.size() && t[i] == '}') {
    ++i;
    return layer;
  }
  for (;;) {
    size_t end = 0;
    std::string key;
    if (i >= t.size() || t[i] != '"') return fail("key must be a string");
    if (!skip_json_value(t, i, end, reason)) return fail(reason);
    if (!decode_json_string(t.substr(i, end - i), key)) return fail("invalid escape in key");
    i = skip_blanks(t, end);
    if (i >= t.size() || t[i] != ':') return fail("expected `:`");
    i = skip_blanks(t, i + 1);
    if (!seen.insert(key).second) return fail("duplicate field `" + key + "`");
    auto field_error = [&](const std::string& why) { return fail("field `" + key + "`: " + why); };
    // A null value is stepped over further down and leaves the field unset, as if it were absent.
    const bool null = t.substr(i, 4) == "null";

    if (key == "children" && i < t.size() && t[i] == '[') {
      auto children = read_layer_list_at(t, i);
      if (!children) return fail(children.error());  // a child's own field error
      layer.children = std::move(*children);
    } else if (key == "pixels" && i < t.size() && t[i] == '[') {
      // The first closing bracket ends the array, and stop is one past it. With `[1,2]` at i = 10
      // the bracket is at 14, stop is 15 and 5 characters are parsed.
      const void* close = std::memchr(t.data() + i, ']', t.size() - i);
      if (!close) return field_error("EOF while parsing a list");
      const size_t stop = size_t(static_cast<const char*>(close) - t.data()) + 1;
      std::vector<uint8_t> px;
      if (!parse_byte_array(t.substr(i, stop - i), px, reason)) return field_error(reason);
      layer.pixels = std::move(px);
      i = stop;
    } else {
      // Unknown keys come through here too: their value is skipped and no branch below takes it,
      // so extra fields are ignored.
      if (!skip_json_value(t, i, end, reason)) return fail(reason);
      const std::string_view value = t.substr(i, end - i);
      i = end;
      if (null) {
      } else if (key == "name" || key == "blendMode") {
        std::string text;
        if (!decode_json_string(value, text)) return field_error(describe_mismatch(value, "a string"));
        (key == "name" ? layer.name : layer.blend_mode) = std::move(text);
      } else if (key == "opacity") {
        auto j = parse_strict_json(value);
        if (!j) return field_error(j.error());
        if (!j->is_number()) return field_error(describe_value_mismatch(*j, "f64"));
        layer.opacity = j->get<double>();
      } else if (key == "hidden") {
        if (value != "true" && value != "false") return field_error(describe_mismatch(value, "a boolean"));
        layer.hidden = value == "true";
      } else if (key == "bounds") {
        auto b = read_bounds(value);
        if (!b) return field_error(b.error());
        layer.bounds = *b;
      } else if (key == "pixels") {
        // Not an array: the reference to a part of a binary request, or refused as a non-sequence.
        std::vector<uint8_t> px;
        if (!parse_byte_array(value, px, reason)) return field_error(reason);
        layer.pixels = std::move(px);
      } else if (key == "children") {
        // An array was handled above and null just before, so what is left is a value of the wrong
        // kind.
        return field_error(describe_mismatch(value, "a sequence"));
      }
    }
    i = skip_blanks(t, i);
    if (i < t.size() && t[i] == ',') {
      // The next round demands a quote, so a comma followed by `}` is refused.
      i = skip_blanks(t, i + 1);
      continue;
    }
    if (i < t.size() && t[i] == '}') {
      ++i;
      return layer;
    }
    return fail("expected `,` or `}`");
  }
}

std::string layer_label(const PsdExportLayer& l) { return l.name ? *l.name : "<unnamed>"; }

}  // namespace

Expected<psd::Document> open_psd_file(const std::string& path) {
  auto file = open_read_scope(path);
  if (!file) return fail(file.error());
  std::vector<uint8_t> bytes;
  std::string err;
  if (!read_whole_file(file->fd(), kPsdFileMaxBytes, bytes, err)) return fail("Failed to read PSD " + path + ": " + err);
  if (bytes.size() < 4 || std::memcmp(bytes.data(), "8BPS", 4) != 0) return fail("Not a PSD file (missing 8BPS signature)");
  auto doc = psd::read_psd(bytes);
  if (!doc) return fail("PSD parse failed: " + doc.error());
  return doc;
}

std::vector<const psd::Layer*> flatten_psd_layers(const std::vector<psd::Layer>& layers) {
  std::vector<const psd::Layer*> out;
  flatten_into(layers, out);
  return out;
}

std::vector<PsdLayerInfo> list_psd_layer_infos(const std::vector<const psd::Layer*>& flat) {
  std::vector<PsdLayerInfo> out;
  out.reserve(flat.size());
  for (size_t i = 0; i < flat.size(); ++i) {
    const psd::Layer& l = *flat[i];
    PsdLayerInfo info;
    // The key counts from 0 and the fallback name from 1: the first layer is L0 and, if unnamed,
    // "Layer 1".
    info.layer_key = "L" + std::to_string(i);
    info.name = l.name ? *l.name : "Layer " + std::to_string(i + 1);
    info.left = round_edge(l.left);
    info.top = round_edge(l.top);
    // The difference is taken in 64 bits: from left -2147483648 to right 2147483647 it is
    // 4294967295, too big for int32_t but within uint32_t. Reversed edges give 0.
    info.width = uint32_t(std::max<int64_t>(0, int64_t(round_edge(l.right)) - info.left));
    info.height = uint32_t(std::max<int64_t>(0, int64_t(round_edge(l.bottom)) - info.top));
    info.opacity = l.opacity ? std::clamp(*l.opacity, 0.0, 1.0) : 1.0;
    info.hidden = l.hidden.value_or(false);
    info.is_group = l.children.has_value();
    out.push_back(std::move(info));
  }
  return out;
}

// Turns one export layer and its children into write layers, moving the pixels out to avoid a
// second copy. The input tree is used up on the way, so it cannot be built a second time, not even
// after an error.
Expected<psd::WriteLayer> build_psd_layer(PsdExportLayer& layer, size_t depth) {
  // Top-level layers have depth 0. The limit also bounds this recursion.
  if (depth > kMaxPsdTreeDepth)
    return fail("Layer tree too deep (>" + std::to_string(kMaxPsdTreeDepth) +
                " levels) — refusing to write a likely-corrupt document");
  const std::string label = layer_label(layer);
  const PsdExportBounds b = layer.bounds.value_or(PsdExportBounds{});
  // Summed in 64 bits so the test sees the true edge: left 2147483000 with width 1000 gives
  // 2147484000, above the largest int32_t, 2147483647.
  const int64_t bottom = int64_t(b.top) + b.height, right = int64_t(b.left) + b.width;
  if (bottom > INT32_MAX || right > INT32_MAX)
    return fail("Layer '" + label + "' bounds reach beyond the coordinates a PSD file can hold");
  psd::WriteLayer out;
  out.top = b.top;
  out.left = b.left;
  out.bottom = int32_t(bottom);
  out.right = int32_t(right);
  out.opacity = std::clamp(layer.opacity.value_or(1.0), 0.0, 1.0);
  // std::clamp lets NaN through, since comparisons with it are false, so it is set to fully opaque
  // here.
  if (std::isnan(out.opacity)) out.opacity = 1;
  const std::string mode = layer.blend_mode.value_or("");
  // Any other mode, or none, is written as normal.
  out.blend = mode == "multiply" ? psd::Blend::Multiply : mode == "screen" ? psd::Blend::Screen : psd::Blend::Normal;
  if (layer.name && !layer.name->empty()) out.name = *layer.name;
  out.hidden = layer.hidden.value_or(false);

  // A children list, even an empty one, takes precedence: the layer's own pixels are not looked
  // at, and an empty list yields a layer that is not a group.
  if (layer.children) {
    for (PsdExportLayer& child : *layer.children) {
      auto c = build_psd_layer(child, depth + 1);
      if (!c) return fail(c.error());
      out.children.push_back(std::move(*c));
    }
    out.is_group = !out.children.empty();
    return out;
  }
  if (layer.pixels) {
    const uint64_t w = b.width, h = b.height, expected = w * h * 4;
    if (w == 0 || h == 0) return fail("Layer '" + label + "' has zero dimensions — export it with a non-empty bounds");
    if (expected > kMaxPsdLayerBytes)
      return fail("Layer '" + label + "' too large: " + std::to_string(expected) + " bytes exceeds 256 MiB limit");
    // RGBA with one byte a channel: bounds of 10 by 10 need exactly 400 bytes.
    if (layer.pixels->size() != expected)
      return fail("Layer '" + label + "' pixel buffer mismatch: bounds " + std::to_string(w) + "×" + std::to_string(h) +
                  " expect " + std::to_string(expected) + " bytes, got " + std::to_string(layer.pixels->size()));
    if (w > psd::kMaxPsdSide || h > psd::kMaxPsdSide)
      return fail("Layer '" + label + "' is " + std::to_string(w) + "×" + std::to_string(h) +
                  " pixels; a PSD file allows at most " + std::to_string(psd::kMaxPsdSide) + " pixels a side");
    out.image = psd::RgbaImage{b.width, b.height, std::move(*layer.pixels)};
    // A moved-from buffer would still count as present, so the field is emptied to show that the
    // pixels are gone.
    layer.pixels.reset();
  }
  return out;
}

Expected<psd::WriteDocument> build_psd_document(uint32_t width, uint32_t height, PsdExportLayers& layers) {
  if (width == 0 || height == 0) return fail("PSD document must have non-zero dimensions");
  if (width > psd::kMaxPsdSide || height > psd::kMaxPsdSide)
    return fail("PSD document " + std::to_string(width) + "×" + std::to_string(height) +
                " is too large: a PSD file allows at most " + std::to_string(psd::kMaxPsdSide) + " pixels a side");
  psd::WriteDocument doc;
  doc.width = width;
  doc.height = height;
  for (PsdExportLayer& l : layers) {
    auto built = build_psd_layer(l, 0);
    if (!built) return fail(built.error());
    doc.layers.push_back(std::move(*built));
  }
  return doc;
}

Answer psd_meta_blocking(const std::string& image_id, const std::string& path) {
  auto doc = open_psd_file(path);
  if (!doc) return Answer::error(doc.error());
  const uint32_t width = saturate_u32(doc->width), height = saturate_u32(doc->height);
  if (width == 0 || height == 0) return Answer::error("PSD has zero dimensions");
  // Static, so the choice below yields a reference. A temporary in its place would make it copy
  // the layers.
  static const std::vector<psd::Layer> kNone;
  const auto infos = list_psd_layer_infos(flatten_psd_layers(doc->layers ? *doc->layers : kNone));

  // Sizes and infos are taken before this move, because afterwards `doc` no longer holds the
  // layers.
  auto stored = std::make_shared<const psd::Document>(std::move(*doc));
  psd::psd_store().insert(image_id, std::move(stored));

  nlohmann::ordered_json layers = nlohmann::ordered_json::array();
  for (const auto& i : infos) {
    layers.push_back({{"layerKey", i.layer_key}, {"name", i.name}, {"left", i.left}, {"top", i.top}, {"width", i.width},
                      {"height", i.height}, {"opacity", i.opacity}, {"hidden", i.hidden}, {"isGroup", i.is_group}});
  }
  nlohmann::ordered_json meta = {{"width", width}, {"height", height}, {"layerCount", uint64_t(infos.size())}, {"layers", std::move(layers)}};
  try {
    // Layer names may hold bytes that are not valid UTF-8; the replace handler writes a
    // replacement character where dump would otherwise throw.
    return Answer::json_text(meta.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
  } catch (const std::exception& e) {
    return Answer::error(e.what());
  }
}

Answer psd_layer_pixels_blocking(const std::string& image_id, const std::string& layer_key) {
  // The shared pointer keeps the document alive for this answer even if the store drops it
  // meanwhile.
  std::shared_ptr<const psd::Document> doc = psd::psd_store().find(image_id);
  if (!doc) return Answer::error("No PSD loaded for image_id '" + image_id + "'");
  const auto index = parse_layer_key(layer_key);
  if (!index) return Answer::error("Invalid layer_key '" + layer_key + "'");
  static const std::vector<psd::Layer> kNone;
  const auto flat = flatten_psd_layers(doc->layers ? *doc->layers : kNone);
  if (*index >= flat.size())
    return Answer::error("Layer index " + std::to_string(*index) + " out of range (" + std::to_string(flat.size()) + " layers)");
  const psd::Layer& layer = *flat[*index];
  if (!layer.image) return Answer::error("Layer '" + layer_key + "' has no pixel data (group/empty)");
  const psd::LayerImage& img = *layer.image;
  const uint64_t expected = uint64_t(img.width) * img.height * 4;
  if (expected > kMaxPsdLayerBytes)
    return Answer::error("Layer '" + layer_key + "' too large: " + std::to_string(expected) + " bytes exceeds 256 MiB limit");
  if (img.rgba.size() != expected)
    return Answer::error("Layer '" + layer_key + "' pixel buffer mismatch: expected " + std::to_string(expected) +
                         " bytes, got " + std::to_string(img.rgba.size()));
  // The answer is an array of three: pixel bytes, width, height. The pixels are copied because the
  // stored document is shared and stays in place.
  return AnswerBuilder()
      .text("[")
      .bytes(std::vector<uint8_t>(img.rgba.begin(), img.rgba.end()))
      .text("," + std::to_string(img.width) + "," + std::to_string(img.height) + "]")
      .done();
}

Answer psd_drop_blocking(const std::string& image_id) {
  psd::psd_store().remove(image_id);
  return Answer::null();
}

Answer psd_save_blocking(const std::string& path, uint32_t width, uint32_t height, PsdExportLayers& layers) {
  auto target = check_write_scope(path);
  if (!target) return Answer::error(target.error());
  // Tested on the checked path, not on the given text, so a link is judged by what it points to.
  if (!has_psd_extension(*target)) return Answer::error("PSD path must end in .psd: " + path);
  auto doc = build_psd_document(width, height, layers);
  if (!doc) return Answer::error(doc.error());
  // The pixels now belong to `doc`; dropping the emptied tree first lowers the memory held during
  // encoding.
  layers.clear();
  auto encoded = psd::write_psd(std::move(*doc));
  if (!encoded) return Answer::error("PSD encode failed: " + encoded.error());
  // Stops before an existing file could be replaced by an empty one.
  if (encoded->size() == 0) return Answer::error("PSD encode produced no bytes");
  // The folders are created only now, so a refused tree or a failed encoding leaves no new
  // folders.
  auto folder = open_write_scope(path, /*create_folders=*/true);
  if (!folder) return Answer::error(folder.error());
  if (folder->folder.fd() < 0) return Answer::error("Failed to create output directory: " + folder->folder_error);
  auto written = write_replacing(*folder, *encoded);
  // Comes after the write, whose spans view these pieces, and before the result test, so a failed
  // write frees them too.
  free_in_background(std::move(*encoded));
  if (!written) return Answer::error("Failed to write PSD " + path + ": " + written.error());
  return text_answer(target->string());
}

}  // namespace orvelo

namespace orvelo::cmd {

void psd_meta_command(Args a, Reply reply) {
  std::string id = a.text("imageId"), path = a.text("path");
  if (id.empty()) return reply(Answer::error("image_id is empty"));
  run_blocking(reply, "Spawn error: ", [id, path] { return psd_meta_blocking(id, path); });
}

void psd_layer_pixels_command(Args a, Reply reply) {
  std::string id = a.text("imageId"), key = a.text("layerKey");
  if (id.empty() || key.empty()) return reply(Answer::error("image_id or layer_key is empty"));
  run_blocking(reply, "Spawn error: ", [id, key] { return psd_layer_pixels_blocking(id, key); });
}

void psd_drop_command(Args a, Reply reply) {
  run_blocking(reply, "Spawn error: ", [id = a.text("imageId")] { return psd_drop_blocking(id); });
}

void psd_save_command(Args a, Reply reply) {
  std::string path = a.text("path");
  const uint32_t width = a.u32("width"), height = a.u32("height");
  // Type-erased here; the cast below is right only while the record holds a PsdExportLayers, the
  // type that read_psd_export_layers_record makes.
  std::shared_ptr<void> layers = a.record_ptr("layers");
  if (path.empty()) return reply(Answer::error("path is empty"));
  run_blocking(reply, "Spawn error: ", [path, width, height, layers = std::move(layers)]() mutable {
    auto& tree = *static_cast<PsdExportLayers*>(layers.get());
    Answer answer = psd_save_blocking(path, width, height, tree);
    // Releases this reference inside the task instead of when the closure is destroyed, which is
    // one reason the lambda is mutable.
    layers.reset();
    return answer;
  });
}

Expected<std::shared_ptr<void>> read_psd_export_layers_record(std::string_view json_text) {
  size_t i = 0;
  auto layers = read_layer_list_at(json_text, i);
  if (!layers) return fail(layers.error());
  // Only blanks may follow the array: `[] ` passes, `[] x` does not.
  if (skip_blanks(json_text, i) != json_text.size()) return fail("trailing characters");
  // A shared_ptr<void> made from a typed pointer keeps the deleter of the real type, so the layers
  // are destroyed properly.
  return std::shared_ptr<void>(std::make_shared<PsdExportLayers>(std::move(*layers)));
}

}  // namespace orvelo::cmd

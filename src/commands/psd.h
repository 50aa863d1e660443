#pragma once
// PSD documents: open, layer pixels, drop, save.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "commands/psd_codec.h"
#include "framework/command.h"

namespace orvelo {

struct PsdExportBounds {
  int32_t left = 0;
  int32_t top = 0;
  uint32_t width = 0;
  uint32_t height = 0;
};

// One layer of a document the web side saves; every field optional.
struct PsdExportLayer {
  std::optional<std::string> name;
  std::optional<double> opacity;
  std::optional<std::string> blend_mode;
  std::optional<PsdExportBounds> bounds;
  std::optional<std::vector<PsdExportLayer>> children;
  std::optional<std::vector<uint8_t>> pixels;  // RGBA, bounds width x height x 4
  std::optional<bool> hidden;                  // written hidden, pixels kept
};
using PsdExportLayers = std::vector<PsdExportLayer>;

struct PsdLayerInfo {
  std::string layer_key;
  std::string name;
  int32_t left = 0, top = 0;
  uint32_t width = 0, height = 0;
  double opacity = 1;
  bool hidden = false;
  bool is_group = false;
};

// Largest layer pixel transfer, either way.
inline constexpr uint64_t kMaxPsdLayerBytes = 268'435'456;
// Deepest nesting below the top level that is written.
inline constexpr size_t kMaxPsdTreeDepth = 32;

Expected<psd::Document> open_psd_file(const std::string& path);
std::vector<const psd::Layer*> flatten_psd_layers(const std::vector<psd::Layer>& layers);
std::vector<PsdLayerInfo> list_psd_layer_infos(const std::vector<const psd::Layer*>& flat);
// Moves the pixels out of `layer`.
Expected<psd::WriteLayer> build_psd_layer(PsdExportLayer& layer, size_t depth);
Expected<psd::WriteDocument> build_psd_document(uint32_t width, uint32_t height, PsdExportLayers& layers);

// The bodies, callable without the dispatcher.
Answer psd_meta_blocking(const std::string& image_id, const std::string& path);
Answer psd_layer_pixels_blocking(const std::string& image_id, const std::string& layer_key);
Answer psd_drop_blocking(const std::string& image_id);
Answer psd_save_blocking(const std::string& path, uint32_t width, uint32_t height, PsdExportLayers& layers);

}  // namespace orvelo

namespace orvelo::cmd {

void psd_meta_command(Args a, Reply reply);
void psd_layer_pixels_command(Args a, Reply reply);
void psd_drop_command(Args a, Reply reply);
void psd_save_command(Args a, Reply reply);
// Reads the `layers` argument (a JSON array of layers) into a PsdExportLayers.
Expected<std::shared_ptr<void>> read_psd_export_layers_record(std::string_view json_text);

}  // namespace orvelo::cmd

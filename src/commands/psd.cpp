#include "commands/psd.h"

#include "core/strict_json.h"
#include "shell/handlers.h"

namespace orvelo::cmd {
namespace {

Answer psd_meta_blocking(const std::string&, const std::string&) { return not_implemented("psd_meta_command"); }
Answer psd_layer_pixels_blocking(const std::string&, const std::string&) { return not_implemented("psd_layer_pixels_command"); }
Answer psd_drop_blocking(const std::string&) { return not_implemented("psd_drop_command"); }
Answer psd_save_blocking(const std::string&, uint32_t, uint32_t, std::shared_ptr<void>) { return not_implemented("psd_save_command"); }

}  // namespace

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
  std::shared_ptr<void> layers = a.record_ptr("layers");
  if (path.empty()) return reply(Answer::error("path is empty"));
  run_blocking(reply, "Spawn error: ", [path, width, height, layers = std::move(layers)]() mutable {
    return psd_save_blocking(path, width, height, std::move(layers));
  });
}

Expected<std::shared_ptr<void>> read_psd_export_layers_record(std::string_view json_text) {
  auto j = parse_strict_json(json_text);
  if (!j) return fail(j.error());
  return std::shared_ptr<void>(std::make_shared<nlohmann::json>(std::move(*j)));
}

}  // namespace orvelo::cmd

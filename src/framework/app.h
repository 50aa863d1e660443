#pragma once
// The application object as command bodies see it: events, the file-system scope of the page,
// the packaged resources and the one piece of managed state, the export queue.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvelo {

class ExportQueue;

class App {
 public:
  virtual ~App() = default;
  // Emits an event application-wide; `payload_json` is one serialised JSON value.
  virtual void emit(std::string_view event, std::string payload_json) = 0;
  // Opens a folder and everything below it to the page's file-system facility.
  virtual void allow_fs_scope(const std::filesystem::path& dir) = 0;
  // The folder of packaged resources (its "models" folder holds the AI models), if known.
  virtual std::optional<std::filesystem::path> resource_dir() const = 0;

  // The packaged models folder: the resource folder's "models" unless the host says otherwise.
  virtual std::optional<std::filesystem::path> models_dir() const {
    auto r = resource_dir();
    if (!r) return std::nullopt;
    return *r / "models";
  }

  ExportQueue* export_queue() const { return queue_; }
  void manage(ExportQueue* queue) { queue_ = queue; }

 private:
  ExportQueue* queue_ = nullptr;
};

}  // namespace orvelo

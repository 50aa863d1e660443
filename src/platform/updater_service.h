#pragma once
// The updater as the page reaches it: check, download, install and download-and-install, with
// the update found by a check held here under a resource id. The caller runs the blocking calls
// off the main thread and delivers the progress payloads to the page.
//
// Answers and payloads:
//   check -> null, or {rid, available, currentVersion, version, date, body, rawJson}
//   progress -> {"event": "Started", "data": {"contentLength": n | null}},
//               {"event": "Progress", "data": {"chunkLength": n}}, {"event": "Finished"}
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/app_context.h"
#include "platform/updater.h"

namespace orvelo::platform::updater {

struct ServiceSettings {
  UpdaterConfig config;
  std::string current_version;
  // The installed program as it was started; its folder is the installation.
  std::filesystem::path executable;
  std::string platform = platform_key();
  uint64_t manifest_max_bytes = uint64_t(1) << 20;
  uint64_t package_max_bytes = uint64_t(1) << 30;
  std::string ca_file;  // tests: trust anchors instead of the system store
};

using ProgressSink = std::function<void(const nlohmann::json& payload)>;

// Framework arguments; a bad value throws std::invalid_argument naming the key.
std::chrono::milliseconds check_timeout_arg(const nlohmann::json& args);
uint32_t rid_arg(const nlohmann::json& args);

// The executable of this process (from /proc/self/exe).
std::filesystem::path running_executable();

class UpdaterService {
 public:
  explicit UpdaterService(ServiceSettings settings);
  ~UpdaterService();

  Expected<nlohmann::json> check(std::chrono::milliseconds timeout);
  // Fetches the package into a private staging folder beside the installation and verifies it.
  Outcome download(uint32_t rid, const ProgressSink& progress);
  // Unpacks the downloaded package and swaps it into the installation.
  Outcome install(uint32_t rid);
  Outcome download_and_install(uint32_t rid, const ProgressSink& progress);

  const ServiceSettings& settings() const { return settings_; }

 private:
  struct Pending {
    uint32_t rid = 0;
    UpdateInfo info;
    std::chrono::milliseconds timeout{};
    std::filesystem::path staging;  // set once downloaded and verified
    bool installed = false;
  };
  // Marks the update with `rid` busy; the error when there is none or another call holds it.
  Expected<Pending> claim(uint32_t rid);
  void release(const Pending& p);
  Outcome fetch_and_verify(Pending& p, const ProgressSink& progress);
  Outcome unpack_and_swap(Pending& p);

  ServiceSettings settings_;
  std::mutex mu_;
  std::optional<Pending> pending_;
  uint32_t next_rid_ = 1;
  bool busy_ = false;
};

}  // namespace orvelo::platform::updater

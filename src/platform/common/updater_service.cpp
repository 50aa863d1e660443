/*
 * Carries an update from check to installation. check() tries the endpoints and keeps at most one
 * newer release in pending_, under a fresh rid that the download and install calls must then name.
 * mu_ guards pending_, busy_ and next_rid_, but fetching, verifying and unpacking run outside it,
 * on a copy that claim() hands out and release() writes back. Meanwhile busy_ turns away other
 * claims and new checks. install() needs an earlier successful download of the same rid, while
 * download_and_install() does both steps under one claim.
 */
#include "platform/updater_service.h"

#include <unistd.h>

#include <climits>
#include <cmath>
#include <stdexcept>

#include "core/log.h"

namespace orvelo::platform::updater {
namespace {

constexpr const char* kLogTarget = "app_lib::platform::updater";
constexpr std::chrono::milliseconds kDefaultTimeout{30'000};
constexpr double kMaxTimeoutMs = 24.0 * 3600 * 1000;
// Progress goes to the page in batches of at least this many bytes (the sum is exact).
constexpr uint64_t kProgressBatch = 128 * 1024;

// Failure is logged and not reported to the caller, so a leftover folder does not change an
// update's result. The error_code overload keeps file-system errors from throwing, which matters
// in the destructor.
void remove_staging(const std::filesystem::path& staging) {
  if (staging.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(staging, ec);
  if (ec) log::warn(kLogTarget, "[updater] staging folder {} not removed: {}", staging.string(), ec.message());
}

nlohmann::json progress_payload(const char* event, nlohmann::json data) {
  nlohmann::json j{{"event", event}};
  // Null data leaves the key out altogether, so the last event is just {"event": "Finished"}.
  if (!data.is_null()) j["data"] = std::move(data);
  return j;
}

}  // namespace

std::chrono::milliseconds check_timeout_arg(const nlohmann::json& args) {
  auto it = args.find("timeout");
  if (it == args.end() || it->is_null()) return kDefaultTimeout;
  // Written as !(x > 0) so that NaN is refused along with zero and negative numbers.
  if (!it->is_number() || !(it->get<double>() > 0) || it->get<double>() > kMaxTimeoutMs)
    throw std::invalid_argument("`timeout` must be a positive number of milliseconds");
  // Rounding up keeps a small positive timeout from becoming zero: 0.2 gives 1 ms, and 1500.2
  // gives 1501 ms.
  return std::chrono::milliseconds(int64_t(std::ceil(it->get<double>())));
}

uint32_t rid_arg(const nlohmann::json& args) {
  auto it = args.find("rid");
  if (it == args.end() || !it->is_number_unsigned() || it->get<uint64_t>() > UINT32_MAX)
    throw std::invalid_argument("`rid` must be the resource id of a checked update");
  return it->get<uint32_t>();
}

std::filesystem::path running_executable() {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink does not terminate the text, so the returned length marks its end. A failed read
  // gives an empty path.
  return std::string(buf, size_t(n));
}

UpdaterService::UpdaterService(ServiceSettings settings) : settings_(std::move(settings)) {}

UpdaterService::~UpdaterService() {
  std::lock_guard lock(mu_);
  // While busy_ is set, the folder belongs to the operation that holds the claim, so it is left in
  // place.
  if (pending_ && !busy_) remove_staging(pending_->staging);
}

Expected<nlohmann::json> UpdaterService::check(std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(mu_);
    if (busy_) return fail("an update is being downloaded or installed; check again once it has finished");
  }
  // An update that could never be verified is not offered.
  if (auto key = parse_public_key(settings_.config.pubkey); !key) return fail(key.error());
  const auto current = parse_version(settings_.current_version);
  if (!current) return fail("the running version `" + settings_.current_version + "` is not a version number");
  if (settings_.config.endpoints.empty()) return fail("no update endpoint is configured");

  TransferOptions opt;
  opt.timeout = timeout;
  opt.max_bytes = settings_.manifest_max_bytes;
  opt.user_agent = "Orvelo/" + settings_.current_version;
  opt.ca_file = settings_.ca_file;

  std::string last_error;
  // The outer optional says whether an endpoint gave a usable manifest; the inner one says whether
  // that manifest offers a newer release.
  std::optional<std::optional<UpdateInfo>> found;
  // Endpoints are tried in order and the first usable manifest settles the matter, even when it
  // offers nothing newer. Only a failed fetch or a bad manifest moves on to the next, and if all
  // fail the caller sees the last error.
  for (const auto& url : settings_.config.endpoints) {
    auto body = fetch(url, opt);
    if (!body) {
      last_error = "the update manifest could not be fetched from " + url + ": " + body.error();
      continue;
    }
    auto update = parse_manifest(*body, *current, settings_.platform);
    if (!update) {
      last_error = update.error();
      continue;
    }
    found = std::move(*update);
    break;
  }
  if (!found) return fail(last_error);

  std::lock_guard lock(mu_);
  // Asked again because the lock was not held during the fetches, so a download or install may
  // have claimed the earlier update meanwhile.
  if (busy_) return fail("an update is being downloaded or installed; check again once it has finished");
  if (pending_) remove_staging(pending_->staging);
  // From here the earlier rid can no longer be claimed, even if this check found nothing newer.
  pending_.reset();
  if (!*found) return nlohmann::json(nullptr);

  Pending p;
  p.rid = next_rid_++;
  p.info = std::move(**found);
  p.timeout = timeout;
  // Built before p is moved into pending_, since it reads p's fields.
  nlohmann::json answer{{"rid", p.rid},
                        {"available", true},
                        {"currentVersion", settings_.current_version},
                        {"version", p.info.version},
                        {"date", p.info.pub_date.empty() ? nlohmann::json(nullptr) : nlohmann::json(p.info.pub_date)},
                        {"body", p.info.notes.empty() ? nlohmann::json(nullptr) : nlohmann::json(p.info.notes)},
                        {"rawJson", p.info.raw}};
  pending_ = std::move(p);
  return answer;
}

// Marks the service busy and returns a copy, so the caller can work for a long time without the
// lock. Each successful claim needs a matching release(), or later checks and claims are refused.
Expected<UpdaterService::Pending> UpdaterService::claim(uint32_t rid) {
  std::lock_guard lock(mu_);
  if (!pending_ || pending_->rid != rid) return fail("the update is no longer available; check for updates again");
  if (busy_) return fail("the update is already being downloaded or installed");
  busy_ = true;
  return *pending_;
}

void UpdaterService::release(const Pending& p) {
  std::lock_guard lock(mu_);
  busy_ = false;
  // Writing the copy back is what carries staging and installed from one call to the next, for
  // example from download() to install().
  if (pending_ && pending_->rid == p.rid) *pending_ = p;
}

Outcome UpdaterService::fetch_and_verify(Pending& p, const ProgressSink& progress) {
  if (p.installed) return fail("the update is already installed");
  // Both parse before a byte is fetched.
  auto key = parse_public_key(settings_.config.pubkey);
  if (!key) return fail(key.error());
  auto sig = parse_signature(p.info.signature);
  if (!sig) return fail(sig.error());

  remove_staging(p.staging);
  // Cleared before the new attempt, so if it fails, install() asks for a download instead of using
  // an older package.
  p.staging.clear();
  auto staging = make_staging_dir(settings_.executable.parent_path());
  if (!staging) return fail(staging.error());
  const auto package = *staging / "package";

  uint64_t unsent = 0;
  DownloadEvents events;
  events.started = [&](std::optional<uint64_t> length) {
    if (progress)
      progress(progress_payload("Started", {{"contentLength", length ? nlohmann::json(*length) : nlohmann::json(nullptr)}}));
  };
  events.progress = [&](uint64_t n) {
    unsent += n;
    // With chunks of 50,000 bytes, the third brings unsent to 150,000, past the 131,072 limit;
    // that whole sum is sent and counting restarts at zero.
    if (unsent >= kProgressBatch && progress) {
      progress(progress_payload("Progress", {{"chunkLength", unsent}}));
      unsent = 0;
    }
  };
  TransferOptions opt;
  opt.timeout = p.timeout;
  opt.max_bytes = settings_.package_max_bytes;
  opt.user_agent = "Orvelo/" + settings_.current_version;
  opt.ca_file = settings_.ca_file;
  if (auto r = updater::download(p.info.url, package, opt, events); !r) {
    remove_staging(*staging);
    return fail("the update could not be downloaded from " + p.info.url + ": " + r.error());
  }
  // Sends the remainder below one batch, so the chunk lengths add up to the bytes reported by the
  // download.
  if (unsent && progress) progress(progress_payload("Progress", {{"chunkLength", unsent}}));

  if (auto r = verify_file(*key, *sig, package); !r) {
    remove_staging(*staging);
    return r;
  }
  // Set only after the signature has verified, so a non-empty staging path tells unpack_and_swap()
  // that the package passed.
  p.staging = *staging;
  if (progress) progress(progress_payload("Finished", nullptr));
  return done();
}

Outcome UpdaterService::unpack_and_swap(Pending& p) {
  if (p.installed) return fail("the update is already installed");
  if (p.staging.empty()) return fail("the update has not been downloaded yet");
  const std::string program = settings_.executable.filename().string();
  Outcome r = unpack_package(p.staging / "package", p.staging, program);
  if (r) r = swap_into_installation(p.staging, settings_.executable.parent_path(), program);
  // On success the staging folder holds what was replaced; either way it goes.
  remove_staging(p.staging);
  // Cleared after failure too, so another attempt at installing needs a new download.
  p.staging.clear();
  if (r) p.installed = true;
  return r;
}

Outcome UpdaterService::download(uint32_t rid, const ProgressSink& progress) {
  auto p = claim(rid);
  if (!p) return fail(p.error());
  Outcome r = fetch_and_verify(*p, progress);
  release(*p);
  return r;
}

Outcome UpdaterService::install(uint32_t rid) {
  auto p = claim(rid);
  if (!p) return fail(p.error());
  Outcome r = unpack_and_swap(*p);
  release(*p);
  return r;
}

Outcome UpdaterService::download_and_install(uint32_t rid, const ProgressSink& progress) {
  auto p = claim(rid);
  if (!p) return fail(p.error());
  Outcome r = fetch_and_verify(*p, progress);
  // Both steps share one claim, so no other check, download or install can come between them.
  if (r) r = unpack_and_swap(*p);
  release(*p);
  return r;
}

}  // namespace orvelo::platform::updater

// HTTPS transfers of the updater, on libcurl: https only (redirects too), certificate and host
// name verified, size caps, time-outs; every failure becomes a sentence.
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <mutex>

#include "scope/path_guard.h"
#include "platform/updater.h"

namespace orvelo::platform::updater {
namespace {

// curl's global set-up must be finished before a handle is made; call_once makes other threads
// wait for it.
void ensure_curl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

bool is_https(const std::string& url) { return url.rfind("https://", 0) == 0; }

std::string size_limit_sentence(uint64_t max) {
  return "the response is larger than the " + std::to_string(max) + "-byte limit";
}

// What a transfer's write callback knows besides the bytes.
struct Sink {
  // 0 means no cap.
  uint64_t max_bytes = 0;
  uint64_t received = 0;
  // This and write_errno record why the write callback stopped. curl itself reports just a general
  // write error, so failure_sentence reads them first.
  bool too_big = false;
  int write_errno = 0;
};

// curl keeps a pointer to error, so the struct lives on the heap and its address stays the same
// while ownership is passed on.
struct Request {
  CurlHandle handle;
  char error[CURL_ERROR_SIZE] = {};
};

// Sets what fetch and download have in common; each adds its own callbacks and time limits before
// curl_easy_perform.
Expected<std::unique_ptr<Request>> open_request(const std::string& url, const TransferOptions& opt) {
  if (!is_https(url)) return fail("the address must use https: " + url);
  ensure_curl();
  auto r = std::make_unique<Request>();
  r->handle.reset(curl_easy_init());
  if (!r->handle) return fail("the HTTP client could not be created");
  CURL* h = r->handle.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, r->error);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  // Without this a redirect could leave https after is_https had accepted the first address.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps curl from using signals for time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // A status of 400 or more ends the transfer as an error, so an error page is not taken for the
  // body.
  curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");  // the program reads no environment, proxies included
  if (!opt.user_agent.empty()) curl_easy_setopt(h, CURLOPT_USERAGENT, opt.user_agent.c_str());
  if (!opt.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opt.ca_file.c_str());
  // Refuses early when the announced length is over the cap. admit still counts, because a server
  // may announce no length.
  if (opt.max_bytes) curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(opt.max_bytes));
  // curl reads 0 as its default limit, so anything not positive becomes 1 ms.
  const long ms = long(opt.timeout.count() > 0 ? opt.timeout.count() : 1);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, ms);
  return r;
}

// Goes from the most exact cause to the least: the callback's own flags, the HTTP status, curl's
// error buffer, then the general text for the code.
std::string failure_sentence(Request& r, CURLcode rc, const Sink& sink) {
  if (sink.too_big || rc == CURLE_FILESIZE_EXCEEDED) return size_limit_sentence(sink.max_bytes);
  if (sink.write_errno) return "the download could not be written: " + os_error_text(sink.write_errno);
  if (rc == CURLE_HTTP_RETURNED_ERROR) {
    long status = 0;
    curl_easy_getinfo(r.handle.get(), CURLINFO_RESPONSE_CODE, &status);
    return "the server answered HTTP " + std::to_string(status);
  }
  std::string detail = r.error[0] ? std::string(r.error) : std::string(curl_easy_strerror(rc));
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  return detail;
}

// Counts the bytes against the cap; false when the cap is exceeded.
bool admit(Sink& s, size_t n) {
  // With a cap of 100, chunks of 60 and 50 bring received to 110, so the second chunk is refused
  // whole.
  s.received += n;
  if (s.max_bytes && s.received > s.max_bytes) {
    s.too_big = true;
    return false;
  }
  return true;
}

// State shared by download's two callbacks, which run inside curl_easy_perform. It borrows fd,
// handle and events and closes none of them.
struct DownloadTarget {
  Sink sink;
  int fd = -1;
  CURL* handle = nullptr;
  const DownloadEvents* events = nullptr;
  bool started = false;
  std::chrono::milliseconds stall_limit{};
  // Starts at construction, so time spent connecting and waiting for the first byte counts as
  // silence too.
  std::chrono::steady_clock::time_point last_data = std::chrono::steady_clock::now();
  bool stalled = false;
};

// Started goes out once, before the first chunk, with the length the server announced.
void announce(DownloadTarget& t) {
  if (t.started) return;
  t.started = true;
  curl_off_t length = -1;
  curl_easy_getinfo(t.handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // curl gives -1 when the length is unknown, which is passed on as nullopt.
  if (t.events->started) t.events->started(length >= 0 ? std::optional<uint64_t>(uint64_t(length)) : std::nullopt);
}

}  // namespace

Expected<std::string> fetch(const std::string& url, const TransferOptions& opt) {
  auto req = open_request(url, opt);
  if (!req) return fail(req.error());
  struct Body {
    Sink sink;
    std::string text;
  } body;
  body.sink.max_bytes = opt.max_bytes;
  CURL* h = (*req)->handle.get();
  // Limits the whole transfer, unlike download, which limits silence.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(opt.timeout.count() > 0 ? opt.timeout.count() : 1));
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  // The plus turns the lambda into a plain function pointer, as curl's variadic setter needs.
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* ud) -> size_t {
    auto* b = static_cast<Body*>(ud);
    const size_t len = size * n;
    // Returning another count than len makes curl abort the transfer.
    if (!admit(b->sink, len)) return 0;
    b->text.append(p, len);
    return len;
  });
  const CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) return fail(failure_sentence(**req, rc, body.sink));
  return std::move(body.text);
}

Outcome download(const std::string& url, const std::filesystem::path& file, const TransferOptions& opt,
                 const DownloadEvents& events) {
  auto req = open_request(url, opt);
  if (!req) return fail(req.error());
  // O_EXCL refuses a name that exists, so the file unlinked on failure is one made here.
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail("the download could not be created: " + os_error_text(errno));

  DownloadTarget target{{}, fd, (*req)->handle.get(), &events};
  target.sink.max_bytes = opt.max_bytes;
  target.stall_limit = opt.timeout;

  CURL* h = (*req)->handle.get();
  // A slow download may take long; one that receives nothing for the time-out has stalled.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &target);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION,
                   +[](void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                     auto* t = static_cast<DownloadTarget*>(ud);
                     // curl calls this regularly even when no data comes, so silence is noticed; a
                     // nonzero result aborts the transfer.
                     if (std::chrono::steady_clock::now() - t->last_data <= t->stall_limit) return 0;
                     t->stalled = true;
                     return 1;
                   });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &target);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char* p, size_t size, size_t n, void* ud) -> size_t {
    auto* t = static_cast<DownloadTarget*>(ud);
    const size_t len = size * n;
    announce(*t);
    t->last_data = std::chrono::steady_clock::now();
    if (!admit(t->sink, len)) return 0;
    for (size_t off = 0; off < len;) {
      // write may take fewer bytes than asked, so the loop goes on from off until the chunk is
      // done.
      const ssize_t w = ::write(t->fd, p + off, len - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        t->sink.write_errno = errno;
        return 0;
      }
      off += size_t(w);
    }
    // Reports the size of this chunk, not the running total.
    if (t->events->progress) t->events->progress(len);
    return len;
  });

  const CURLcode rc = curl_easy_perform(h);
  Outcome result = done();
  if (rc != CURLE_OK) {
    // Tested first, because curl would describe a stall just as an abort by a callback.
    result = fail(target.stalled ? "no data arrived for " + std::to_string(opt.timeout.count()) + " ms"
                                 : failure_sentence(**req, rc, target.sink));
  } else {
    announce(target);  // an empty body still starts
    if (::fsync(fd) != 0) result = fail("the download could not be flushed: " + os_error_text(errno));
  }
  // A close error counts if nothing failed earlier, so the first cause is the one reported.
  if (::close(fd) != 0 && result) result = fail("the download could not be written: " + os_error_text(errno));
  // A partial file must not be left to be taken for a whole one.
  if (!result) ::unlink(file.c_str());
  return result;
}

}  // namespace orvelo::platform::updater

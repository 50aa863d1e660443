// The updater service against a loopback HTTPS server with a certificate made for the test:
// check, download, verify, install, and the restart into the installed program.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/updater_service.h"
#include "updater/support.h"

using namespace orvelo::platform::updater;
using namespace updater_test;
using json = nlohmann::json;

namespace {

// Drives UpdaterService from a check to a running new version and judges the result from outside:
// by error text, progress events, a listing of the installation and the output of the installed
// program. A test publishes a signed package and a manifest under the server's root, checks, and
// hands the returned rid to the download or install calls. The server and both key pairs are
// shared by a suite, so a publish replaces what an earlier test left, while the installation is
// new for each test. The failure tables reuse the fixture and spoil one part of a working release
// or its settings.
const char* kManifestPath = "quillstone/latest.json";

std::string program_text(const std::string& version) { return "#!/bin/sh\necho " + version + "\n"; }

// Bytes that gzip cannot shrink, so the package is large enough for several progress batches.
std::string noise(size_t n) {
  std::string s(n, '\0');
  // The seed is fixed, so noise(n) gives the same bytes on every call and a test can compare an
  // installed model with a fresh noise(n). It must not be zero, because the shifts and xors would
  // then yield zero forever.
  uint64_t x = 0x9E3779B97F4A7C15ull;
  for (auto& c : s) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = char(x);
  }
  return s;
}

class Loopback : public testing::Test {
 protected:
  // Google Test calls this once for each suite, and the two parameterized fixtures derived from
  // this class are suites of their own. They run one after another, so the shared pointers can be
  // set anew each time.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    server_ = new HttpsServer(dir_->path);
    key_ = new KeyPair(make_key_pair(dir_->path, "release"));
    other_key_ = new KeyPair(make_key_pair(dir_->path, "other"));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete key_;
    delete other_key_;
    delete dir_;
  }

  void SetUp() override {
    install_ = inst_dir_.path / "Orvelo";
    write_text(install_ / "orvelo", program_text("1.0.18"), fs::perms(0755));
    write_text(install_ / "models" / "u2netp.onnx", "old model");
    // release_entries() does not contain this file, so it shows whether an install keeps what the
    // release does not bring.
    write_text(install_ / "user-notes.txt", "kept");
    // Taken last, so that it holds the complete old installation for comparison after a refused or
    // failed update.
    before_ = listing();
  }

  // The ca_file is what makes the test certificate acceptable: the untrusted_certificate case
  // clears it and expects an error. The result is a separate value, so a case can change it before
  // building its service.
  ServiceSettings settings(const std::vector<std::string>& endpoints) const {
    ServiceSettings s;
    s.config.endpoints = endpoints;
    s.config.pubkey = key_->config();
    s.current_version = "1.0.18";
    s.executable = install_ / "orvelo";
    s.ca_file = server_->ca_file().string();
    return s;
  }
  ServiceSettings settings() const { return settings({server_->url(kManifestPath)}); }

  // Writes the package and a manifest pointing at it (through `route`, e.g. "short/").
  std::string publish(const std::string& version, const std::vector<Entry>& entries, const std::string& route = "",
                      const KeyPair* signer = nullptr) {
    // The package lies directly under the root, and the route goes only into the address in the
    // manifest. With "short/" the client asks for short/orvelo-1.0.19.tar.gz, and the prefix
    // selects how the server answers.
    const std::string name = "orvelo-" + version + ".tar.gz";
    const fs::path package = server_->root() / name;
    // The root outlives a single test, so a package of the same version may still be there.
    fs::remove(package);
    write_package(package, entries);
    // Signing reads the finished file, so it has to follow write_package(). A case that damages
    // the package afterwards leaves a signature for the old bytes.
    const std::string sig = sign(signer ? *signer : *key_, package, "timestamp:1700000000\tfile:" + name);
    json manifest{{"version", version},
                  {"notes", "Faster exports"},
                  {"pub_date", "2025-01-31T12:00:00Z"},
                  {"platforms", {{platform_key(), {{"url", server_->url(route + name)}, {"signature", base64(sig)}}}}}};
    write_text(server_->root() / kManifestPath, manifest.dump());
    return read_text(package);
  }

  std::vector<Entry> release_entries(const std::string& version, size_t model_bytes = 1000) const {
    return {{Entry::File, "models/u2netp.onnx", noise(model_bytes)}, {Entry::File, "orvelo", program_text(version), 0755}};
  }

  std::vector<std::string> listing() const {
    std::vector<std::string> out;
    // A folder appears as its bare path and a file with its first 40 bytes, as in "user-notes.txt
    // = kept". A difference after byte 40 does not show, so larger files need a comparison of
    // their own.
    for (auto it = fs::recursive_directory_iterator(install_); it != fs::recursive_directory_iterator(); ++it)
      out.push_back(it->path().lexically_relative(install_).string() +
                    (it->is_regular_file() ? " = " + read_text(it->path()).substr(0, 40) : ""));
    // Directory iteration has no fixed order, and the lists are compared element by element.
    std::sort(out.begin(), out.end());
    return out;
  }

  // What the restart does: exec the installed program by the path it was started from.
  std::string restart_output() const {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      const std::string exe = settings().executable.string();
      char* argv[] = {const_cast<char*>(exe.c_str()), nullptr};
      execv(exe.c_str(), argv);
      // Reached only when execv fails. _exit leaves without running the exit handlers or flushing
      // the buffers copied from the test process, and the parent then reads an empty string.
      _exit(127);
    }
    // The parent must drop its own write end, or read() would never report the end of the output
    // and the loop below would hang.
    close(fds[1]);
    std::string out;
    char buf[256];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return out;
  }

  static TempDir* dir_;
  static HttpsServer* server_;
  static KeyPair* key_;
  static KeyPair* other_key_;
  TempDir inst_dir_;
  fs::path install_;
  std::vector<std::string> before_;
};

TempDir* Loopback::dir_ = nullptr;
HttpsServer* Loopback::server_ = nullptr;
KeyPair* Loopback::key_ = nullptr;
KeyPair* Loopback::other_key_ = nullptr;

// The sink holds a pointer to this object, so the Recorder has to stay in place for as long as the
// service may call the sink.
struct Recorder {
  std::vector<json> events;
  ProgressSink sink() {
    return [this](const json& p) { events.push_back(p); };
  }
};

}  // namespace

TEST_F(Loopback, CheckAnswersTheNewerReleaseAsTheFrameworkWould) {
  publish("1.0.19", release_entries("1.0.19"));
  UpdaterService service(settings());
  auto r = service.check(std::chrono::milliseconds(15'000));
  // check() has three outcomes: an error, a JSON null when there is no newer release, and an
  // object describing the update. The first two are ruled out here before a field is read.
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->is_object()) << r->dump();
  EXPECT_GT((*r)["rid"].get<uint32_t>(), 0u);
  EXPECT_EQ((*r)["available"], true);
  EXPECT_EQ((*r)["currentVersion"], "1.0.18");
  EXPECT_EQ((*r)["version"], "1.0.19");
  EXPECT_EQ((*r)["body"], "Faster exports");
  EXPECT_EQ((*r)["date"], "2025-01-31T12:00:00Z");
  EXPECT_EQ((*r)["rawJson"], json::parse(read_text(server_->root() / kManifestPath)));
}

TEST_F(Loopback, CheckAnswersNullWithoutANewerRelease) {
  publish("1.0.18", release_entries("1.0.18"));
  UpdaterService service(settings());
  auto r = service.check(std::chrono::milliseconds(15'000));
  ASSERT_TRUE(r) << r.error();
  EXPECT_TRUE(r->is_null());
}

TEST_F(Loopback, CheckFollowsRedirectsAndTriesTheNextEndpoint) {
  publish("1.0.19", release_entries("1.0.19"));
  // The first address leads to no file, so the version can come only from the second, which in
  // turn answers with a redirect.
  UpdaterService service(settings({server_->url("quillstone/missing.json"), server_->url("redirect/quillstone/latest.json")}));
  auto r = service.check(std::chrono::milliseconds(15'000));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["version"], "1.0.19");
}

struct CheckFailure {
  const char* name;
  std::string endpoint;  // a path on the server, or a whole address
  std::function<void(ServiceSettings&, const fs::path& www)> setup;
  const char* error;
};

class CheckFailures : public Loopback, public testing::WithParamInterface<CheckFailure> {};

TEST_P(CheckFailures, EndInAnErrorSentence) {
  const auto& c = GetParam();
  publish("1.0.19", release_entries("1.0.19"));
  // rfind with position 0 matches only at the start: the plain_http address is used as it stands,
  // while "redirect-http/..." does not begin with http and becomes a path on the server.
  auto s = settings({c.endpoint.rfind("http", 0) == 0 ? c.endpoint : server_->url(c.endpoint)});
  if (c.setup) c.setup(s, server_->root());
  UpdaterService service(s);
  const auto start = std::chrono::steady_clock::now();
  auto r = service.check(std::chrono::milliseconds(1000));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r) << r->dump();
  EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  // The limit is ten times the 1000 ms given to check(), which leaves room for a slow machine.
  EXPECT_LT(took, std::chrono::seconds(10)) << "the check did not end at its time-out";
}

// Apart from the invalid_json row the published manifest is valid, so the expected error must come
// from the endpoint or the settings. The row names become test names, so they must be unique and
// use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, CheckFailures,
    testing::Values(
        CheckFailure{"stalled_server", "stall/quillstone/latest.json", nullptr, "timed out"},
        CheckFailure{"not_found", "quillstone/missing.json", nullptr, "the server answered HTTP 404"},
        CheckFailure{"short_body", "short/quillstone/latest.json", nullptr, "transfer closed"},
        CheckFailure{"untrusted_certificate", kManifestPath, [](ServiceSettings& s, const fs::path&) { s.ca_file.clear(); },
                     "SSL certificate problem"},
        CheckFailure{"plain_http", "http://127.0.0.1:9/quillstone/latest.json", nullptr, "must use https"},
        CheckFailure{"redirect_to_plain_http", "redirect-http/quillstone/latest.json", nullptr, "Protocol \"http\" not supported"},
        CheckFailure{"manifest_over_the_cap", kManifestPath, [](ServiceSettings& s, const fs::path&) { s.manifest_max_bytes = 64; },
                     "larger than the 64-byte limit"},
        CheckFailure{"invalid_json", kManifestPath,
                     [](ServiceSettings&, const fs::path& www) { write_text(www / kManifestPath, "{\"version\": "); },
                     "not valid JSON"},
        CheckFailure{"no_platform_entry", kManifestPath,
                     [](ServiceSettings& s, const fs::path&) { s.platform = "plan9-mips"; }, "no entry for platform plan9-mips"},
        CheckFailure{"no_public_key", kManifestPath, [](ServiceSettings& s, const fs::path&) { s.config.pubkey.clear(); },
                     "no update public key is configured"}),
    [](const testing::TestParamInfo<CheckFailure>& i) { return std::string(i.param.name); });

TEST_F(Loopback, AGoodPackageInstallsAndTheRestartStartsTheNewVersion) {
  const std::string package = publish("1.0.19", release_entries("1.0.19", 600'000));
  EXPECT_EQ(restart_output(), "1.0.18\n");
  UpdaterService service(settings());
  auto update = service.check(std::chrono::milliseconds(15'000));
  ASSERT_TRUE(update && update->is_object()) << (update ? update->dump() : update.error());
  Recorder rec;
  auto r = service.download_and_install((*update)["rid"], rec.sink());
  ASSERT_TRUE(r) << r.error();

  ASSERT_GE(rec.events.size(), 3u);
  EXPECT_EQ(rec.events.front(), (json{{"event", "Started"}, {"data", {{"contentLength", package.size()}}}}));
  EXPECT_EQ(rec.events.back(), (json{{"event", "Finished"}}));
  uint64_t sum = 0;
  // The bounds skip the first and last event. Each chunkLength is the size of one batch and not a
  // running total, so the batches add up to the package size.
  for (size_t i = 1; i + 1 < rec.events.size(); ++i) {
    EXPECT_EQ(rec.events[i]["event"], "Progress");
    sum += rec.events[i]["data"]["chunkLength"].get<uint64_t>();
  }
  EXPECT_EQ(sum, package.size());
  EXPECT_GT(rec.events.size(), 3u) << "a 600 kB package arrives in more than one batch";

  EXPECT_EQ(read_text(install_ / "models" / "u2netp.onnx"), noise(600'000));
  EXPECT_EQ(read_text(install_ / "user-notes.txt"), "kept");
  EXPECT_EQ(listing(), (std::vector<std::string>{"models", "models/u2netp.onnx = " + noise(600'000).substr(0, 40),
                                                 "orvelo = " + program_text("1.0.19"), "user-notes.txt = kept"}))
      << "no staging folder is left behind";
  EXPECT_EQ(restart_output(), "1.0.19\n");

  // The rid stays known after the install, so the second attempt gets its own error and not the
  // one for an outdated rid.
  auto again = service.download_and_install((*update)["rid"], rec.sink());
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().find("already installed"), std::string::npos) << again.error();
}

TEST_F(Loopback, DownloadThenInstallAsTwoSteps) {
  publish("1.0.19", release_entries("1.0.19"), "chunked/");
  UpdaterService service(settings());
  auto update = service.check(std::chrono::milliseconds(15'000));
  ASSERT_TRUE(update && update->is_object());
  const uint32_t rid = (*update)["rid"];
  // Installing first is refused but does not spoil the rid: the same one is downloaded and
  // installed below.
  auto early = service.install(rid);
  ASSERT_FALSE(early);
  EXPECT_NE(early.error().find("has not been downloaded"), std::string::npos) << early.error();

  Recorder rec;
  ASSERT_TRUE(service.download(rid, rec.sink()));
  // A chunked answer announces no length.
  EXPECT_EQ(rec.events.front(), (json{{"event", "Started"}, {"data", {{"contentLength", nullptr}}}}));
  EXPECT_EQ(rec.events.back(), (json{{"event", "Finished"}}));
  EXPECT_EQ(restart_output(), "1.0.18\n") << "a download alone installs nothing";
  auto r = service.install(rid);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(restart_output(), "1.0.19\n");
}

TEST_F(Loopback, AnOlderResourceIdIsRefusedAfterANewCheck) {
  publish("1.0.19", release_entries("1.0.19"));
  UpdaterService service(settings());
  auto first = service.check(std::chrono::milliseconds(15'000));
  auto second = service.check(std::chrono::milliseconds(15'000));
  ASSERT_TRUE(first && second);
  // Both checks offered the same release, yet only the rid of the latest check counts.
  auto r = service.download_and_install((*first)["rid"], nullptr);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("no longer available"), std::string::npos) << r.error();
  EXPECT_EQ(listing(), before_);
}

TEST_F(Loopback, OneDownloadAtATime) {
  // The stalled body keeps the first download open while the other calls are made. Its 2000 ms
  // limit follows the time-out passed to check(); DownloadFailures passes 1000 and expects 1000 ms
  // in the error.
  publish("1.0.19", release_entries("1.0.19", 200'000), "stallbody/");
  UpdaterService service(settings());
  auto update = service.check(std::chrono::milliseconds(2000));
  ASSERT_TRUE(update && update->is_object());
  const uint32_t rid = (*update)["rid"];
  std::promise<void> started;
  // The future is declared after the service and the promise, so an early return from a failed
  // assertion waits for this task before either is destroyed.
  auto running = std::async(std::launch::async, [&] {
    bool once = false;
    return service.download_and_install(rid, [&](const json& p) {
      // A promise can be set only once; a second set_value() would throw inside the sink.
      if (p["event"] == "Started" && !once) {
        once = true;
        started.set_value();
      }
    });
  });
  // Waiting for Started makes sure that the next calls meet a download in progress.
  started.get_future().wait();
  auto second = service.download_and_install(rid, nullptr);
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().find("already being downloaded"), std::string::npos) << second.error();
  auto check = service.check(std::chrono::milliseconds(2000));
  ASSERT_FALSE(check);
  EXPECT_NE(check.error().find("being downloaded or installed"), std::string::npos) << check.error();
  // The refused calls must not have disturbed the first download, so it has to end with its own
  // stall error.
  auto first = running.get();
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().find("no data arrived for 2000 ms"), std::string::npos) << first.error();
  EXPECT_EQ(listing(), before_);
}

struct DownloadFailure {
  const char* name;
  // Takes the base fixture because DownloadFailures is declared further down; the rows cast it
  // back.
  std::function<void(Loopback&, ServiceSettings&)> setup;  // publishes the release
  const char* error;
  bool downloads = false;  // the download itself succeeds and the install refuses
};

// The table's lambdas are not members of the fixture, so the protected helpers they use are made
// public here.
class DownloadFailures : public Loopback, public testing::WithParamInterface<DownloadFailure> {
 public:
  using Loopback::other_key_;
  using Loopback::publish;
  using Loopback::release_entries;
  using Loopback::server_;
};

TEST_P(DownloadFailures, EndInAnErrorAndInstallNothing) {
  const auto& c = GetParam();
  auto s = settings();
  // Has to come before the service, which is built from the changed settings, and before the
  // check, which would otherwise read an earlier manifest.
  c.setup(*this, s);
  UpdaterService service(s);
  auto update = service.check(std::chrono::milliseconds(1000));
  ASSERT_TRUE(update && update->is_object()) << (update ? update->dump() : update.error());
  Recorder rec;
  auto r = service.download_and_install((*update)["rid"], rec.sink());
  ASSERT_FALSE(r) << "the update was installed";
  EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  // The rows for a changed package and a wrong key leave downloads false, so Finished must not be
  // sent until the signature has been verified.
  if (!c.downloads)
    for (const auto& e : rec.events) EXPECT_NE(e["event"], "Finished") << "a failed download never finishes";
  EXPECT_EQ(listing(), before_) << "the installation changed or a staging folder is left";
  EXPECT_EQ(restart_output(), "1.0.18\n");
}

INSTANTIATE_TEST_SUITE_P(
    Table, DownloadFailures,
    testing::Values(
        DownloadFailure{"package_not_found",
                        [](Loopback& t, ServiceSettings&) {
                          static_cast<DownloadFailures&>(t).publish("1.0.19", static_cast<DownloadFailures&>(t).release_entries("1.0.19"));
                          // Removed after publishing, so the manifest still offers the release and
                          // only the package request fails.
                          fs::remove(DownloadFailures::server_->root() / "orvelo-1.0.19.tar.gz");
                        },
                        "the server answered HTTP 404"},
        DownloadFailure{"short_body",
                        [](Loopback& t, ServiceSettings&) {
                          auto& d = static_cast<DownloadFailures&>(t);
                          d.publish("1.0.19", d.release_entries("1.0.19", 100'000), "short/");
                        },
                        "transfer closed"},
        DownloadFailure{"stalled_body",
                        [](Loopback& t, ServiceSettings&) {
                          auto& d = static_cast<DownloadFailures&>(t);
                          d.publish("1.0.19", d.release_entries("1.0.19", 100'000), "stallbody/");
                        },
                        "no data arrived for 1000 ms"},
        DownloadFailure{"over_the_size_cap",
                        [](Loopback& t, ServiceSettings& s) {
                          auto& d = static_cast<DownloadFailures&>(t);
                          d.publish("1.0.19", d.release_entries("1.0.19", 100'000));
                          // The 100,000 bytes of noise stay above this limit even after
                          // compression.
                          s.package_max_bytes = 50'000;
                        },
                        "larger than the 50000-byte limit"},
        DownloadFailure{"over_the_size_cap_without_a_length",
                        [](Loopback& t, ServiceSettings& s) {
                          auto& d = static_cast<DownloadFailures&>(t);
                          // Without an announced length the limit can be enforced only by counting
                          // the bytes as they arrive.
                          d.publish("1.0.19", d.release_entries("1.0.19", 100'000), "chunked/");
                          s.package_max_bytes = 50'000;
                        },
                        "larger than the 50000-byte limit"},
        DownloadFailure{"package_changed_after_signing",
                        [](Loopback& t, ServiceSettings&) {
                          auto& d = static_cast<DownloadFailures&>(t);
                          d.publish("1.0.19", d.release_entries("1.0.19"));
                          const fs::path p = DownloadFailures::server_->root() / "orvelo-1.0.19.tar.gz";
                          std::string bytes = read_text(p);
                          // Flips a single bit and keeps the size, so the length gives nothing
                          // away and the signature has to catch it.
                          bytes[bytes.size() / 2] ^= 0x10;
                          write_text(p, bytes);
                        },
                        "does not match its signature"},
        DownloadFailure{"signed_by_another_key",
                        [](Loopback& t, ServiceSettings&) {
                          auto& d = static_cast<DownloadFailures&>(t);
                          d.publish("1.0.19", d.release_entries("1.0.19"), "", DownloadFailures::other_key_);
                        },
                        "signed with another key"},
        DownloadFailure{"signed_package_with_a_path_out",
                        [](Loopback& t, ServiceSettings&) {
                          auto& d = static_cast<DownloadFailures&>(t);
                          auto entries = d.release_entries("1.0.19");
                          // The package is signed with the right key, so the download finishes and
                          // the refusal comes from the install; hence the true below. The entry
                          // follows the two normal ones, and the listing check requires that
                          // neither of those replaces an installed file.
                          entries.push_back({Entry::File, "../escaped", "x"});
                          d.publish("1.0.19", entries);
                        },
                        "\"..\"", true}),
    [](const testing::TestParamInfo<DownloadFailure>& i) { return std::string(i.param.name); });

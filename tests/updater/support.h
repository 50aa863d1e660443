#pragma once
// Shared pieces of the updater tests: temporary folders, child processes, minisign key pairs
// made by the minisign tool, tar packages written with libarchive, and the loopback HTTPS server.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace updater_test {

namespace fs = std::filesystem;

struct TempDir {
  fs::path path;
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

std::string read_text(const fs::path& p);
void write_text(const fs::path& p, const std::string& text, fs::perms perms = fs::perms(0644));

struct RunResult {
  int exit_code = -1;
  std::string out;  // standard output and error
};
// Runs a program (no shell) and waits for it.
RunResult run(const std::vector<std::string>& argv);

std::string base64(const std::string& bytes);

// A minisign key pair made by the minisign tool in `dir`.
struct KeyPair {
  fs::path public_file, secret_file;
  std::string config() const;  // Base64 of the public-key file, as the application context holds it
};
KeyPair make_key_pair(const fs::path& dir, const std::string& name);
// The .minisig text of `file` (prehashed unless `legacy`).
std::string sign(const KeyPair& key, const fs::path& file, const std::string& trusted_comment, bool legacy = false);

// One entry of a test package.
struct Entry {
  enum Kind { File, Dir, Symlink, Hardlink, Fifo } kind = File;
  std::string path;
  std::string data;  // file contents, or the link's target
  unsigned mode = 0644;
};
void write_package(const fs::path& file, const std::vector<Entry>& entries, bool gzip = true);

// The HTTPS server of https_server.py on a loopback port, with a self-signed certificate for
// 127.0.0.1 made for it.
class HttpsServer {
 public:
  explicit HttpsServer(const fs::path& dir);
  ~HttpsServer();
  std::string url(const std::string& path) const;
  const fs::path& root() const { return root_; }
  const fs::path& ca_file() const { return cert_; }

 private:
  fs::path root_, cert_, key_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace updater_test

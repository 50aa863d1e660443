/*
 * Backs the updater tests with real files and real tools: child processes make the keys,
 * signatures and certificate, while libarchive writes the packages. Each child starts in spawn;
 * run drains its output and reaps it, whereas HttpsServer keeps its child until the destructor. A
 * key pair must exist before sign can use its secret file. A tool run that exits non-zero becomes
 * a std::runtime_error carrying the tool's output.
 */
#include "updater/support.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace updater_test {

TempDir::TempDir() {
  // mkdtemp overwrites the six X characters in place, so it needs a writable string, and path is
  // taken from it afterwards.
  std::string tmpl = (fs::temp_directory_path() / "orvelo-updater-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the process.
  std::error_code ec;
  fs::remove_all(path, ec);
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const fs::path& p, const std::string& text, fs::perms perms) {
  if (p.has_parent_path()) fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the text is written before the
  // mode is set. A read-only mode such as 0444 therefore cannot block this write.
  std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  fs::permissions(p, perms);
}

namespace {

struct Spawned {
  pid_t pid = -1;
  int out_fd = -1;
};

// Returns while the child is still running. The caller owns both results: it must close out_fd and
// wait for pid.
Spawned spawn(const std::vector<std::string>& argv, bool merge_stderr) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 1);
  if (merge_stderr) posix_spawn_file_actions_adddup2(&fa, pipe_fds[1], 2);
  posix_spawn_file_actions_addclose(&fa, pipe_fds[0]);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  // The pointers borrow the strings in argv, which outlive the posix_spawnp call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write end, or reads from the pipe would never reach end of file.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    throw std::runtime_error("cannot start " + argv[0]);
  }
  return {pid, pipe_fds[0]};
}

}  // namespace

RunResult run(const std::vector<std::string>& argv) {
  Spawned s = spawn(argv, true);
  RunResult r;
  char buf[4096];
  // Drain before waiting: a child that fills the pipe blocks until someone reads, so waiting first
  // could hang both sides.
  for (ssize_t n; (n = read(s.out_fd, buf, sizeof buf)) > 0;) r.out.append(buf, size_t(n));
  close(s.out_fd);
  int status = 0;
  waitpid(s.pid, &status, 0);
  // A child killed by a signal has no exit status and is reported as -1.
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

std::string base64(const std::string& bytes) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Each three bytes become four 6-bit indexes: "Man" is 0x4D616E, giving 19, 22, 5, 46, so
  // "TWFu". The uint8_t casts stop bytes from 0x80 up being sign-extended into the neighbouring
  // bits.
  for (; i + 2 < bytes.size(); i += 3) {
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 | uint8_t(bytes[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += t[(v >> k) & 63];
  }
  // One leftover byte gives two characters and two pads ("M" to "TQ=="), two give three and one
  // ("Ma" to "TWE="). Empty input matches neither case.
  if (i + 1 == bytes.size()) {
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += t[(v >> 18) & 63];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string KeyPair::config() const { return base64(read_text(public_file)); }

KeyPair make_key_pair(const fs::path& dir, const std::string& name) {
  KeyPair k{dir / (name + ".pub"), dir / (name + ".key")};
  // -W makes a key without a password, so nothing prompts; the child's stdin is /dev/null.
  auto r = run({"minisign", "-G", "-W", "-p", k.public_file.string(), "-s", k.secret_file.string()});
  if (r.exit_code != 0) throw std::runtime_error("minisign -G failed: " + r.out);
  return k;
}

std::string sign(const KeyPair& key, const fs::path& file, const std::string& trusted_comment, bool legacy) {
  // The separate suffix lets a legacy and a prehashed signature of the same file coexist.
  const fs::path sig = file.string() + (legacy ? ".legacy.minisig" : ".minisig");
  std::vector<std::string> argv{"minisign", "-S", "-s", key.secret_file.string(), "-m", file.string(),
                                "-x", sig.string(), "-t", trusted_comment};
  if (legacy) argv.push_back("-l");
  auto r = run(argv);
  if (r.exit_code != 0) throw std::runtime_error("minisign -S failed: " + r.out);
  return read_text(sig);
}

void write_package(const fs::path& file, const std::vector<Entry>& entries, bool gzip) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (gzip) archive_write_add_filter_gzip(a);
  if (archive_write_open_filename(a, file.c_str()) != ARCHIVE_OK)
    throw std::runtime_error(std::string("archive open: ") + archive_error_string(a));
  for (const auto& e : entries) {
    archive_entry* ae = archive_entry_new();
    archive_entry_set_pathname(ae, e.path.c_str());
    archive_entry_set_perm(ae, e.mode);
    switch (e.kind) {
      case Entry::File:
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_size(ae, la_int64_t(e.data.size()));
        break;
      case Entry::Dir:
        archive_entry_set_filetype(ae, AE_IFDIR);
        break;
      case Entry::Symlink:
        archive_entry_set_filetype(ae, AE_IFLNK);
        archive_entry_set_symlink(ae, e.data.c_str());
        break;
      case Entry::Hardlink:
        // A hard link is a regular entry with a link target and no body of its own.
        archive_entry_set_filetype(ae, AE_IFREG);
        archive_entry_set_hardlink(ae, e.data.c_str());
        break;
      case Entry::Fifo:
        archive_entry_set_filetype(ae, AE_IFIFO);
        break;
    }
    if (archive_write_header(a, ae) != ARCHIVE_OK)
      throw std::runtime_error(std::string("archive header: ") + archive_error_string(a));
    // The header has already declared this size, so the body must match it. For links, data holds
    // the target and is not written as content.
    if (e.kind == Entry::File && !e.data.empty()) archive_write_data(a, e.data.data(), e.data.size());
    archive_entry_free(ae);
  }
  archive_write_close(a);
  archive_write_free(a);
}

HttpsServer::HttpsServer(const fs::path& dir) : root_(dir / "www"), cert_(dir / "cert.pem"), key_(dir / "key.pem") {
  fs::create_directories(root_);
  auto r = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", key_.string(), "-out", cert_.string(), "-days", "2", "-subj", "/CN=127.0.0.1",
                "-addext", "subjectAltName=IP:127.0.0.1"});
  if (r.exit_code != 0) throw std::runtime_error("openssl req failed: " + r.out);
  // Debian's own interpreter, whatever python3 comes first on PATH.
  const std::string script = std::string(ORVELO_SOURCE_DIR) + "/tests/updater/https_server.py";
  // Stderr stays out of the pipe, so the first line read below comes from the script's stdout
  // alone.
  Spawned s = spawn({"/usr/bin/python3", script, root_.string(), cert_.string(), key_.string()}, false);
  pid_ = s.pid;
  // Blocks until the script prints its port and a newline. If it exits first, the line stays
  // empty, atoi gives 0 and the constructor throws.
  std::string line;
  char c;
  while (read(s.out_fd, &c, 1) == 1 && c != '\n') line += c;
  close(s.out_fd);
  port_ = std::atoi(line.c_str());
  if (port_ <= 0) throw std::runtime_error("the HTTPS test server did not start");
}

HttpsServer::~HttpsServer() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    // Reaps the killed child so that no zombie is left.
    waitpid(pid_, nullptr, 0);
  }
}

std::string HttpsServer::url(const std::string& path) const {
  // The slash is added here, so path is given without a leading one.
  return "https://127.0.0.1:" + std::to_string(port_) + "/" + path;
}

}  // namespace updater_test

// minisign public keys and signatures, checked with libsodium (Ed25519, BLAKE2b-512).
#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

#include "scope/path_guard.h"
#include "platform/updater.h"

namespace orvelo::platform::updater {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

// If initialisation throws, call_once does not count the call as done, and the next caller tries
// again.
void ensure_sodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  });
}

// Strict Base64 (standard alphabet, padding required); nothing when malformed.
std::optional<std::vector<uint8_t>> base64_decode(std::string_view text) {
  ensure_sodium();
  // Room for every full group of four characters plus three spare bytes: 56 characters give 45
  // bytes of space for at most 42 decoded ones. The vector is cut to the real length afterwards.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t len = 0;
  const char* end = nullptr;
  // Because an end pointer is passed, libsodium reports where it stopped instead of refusing
  // trailing characters. Comparing it with the end of the text is what rejects them.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// The lines of a key or signature file; a final line end is optional and "\r\n" counts as one.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

}  // namespace

// Prints the bytes from last to first, as a little-endian number in hex without leading zeros: an
// id starting 01 02 with the rest zero gives "201". An id of all zeros gives "0".
std::string key_id_text(const std::array<uint8_t, 8>& id) {
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (size_t i = id.size(); i-- > 0;) {
    s += hex[id[i] >> 4];
    s += hex[id[i] & 15];
  }
  const size_t first = s.find_first_not_of('0');
  return first == std::string::npos ? "0" : s.substr(first);
}

// Base64 is undone twice: once for the configured value, which holds a whole two-line key file,
// and again for the file's second line, which holds the key itself.
Expected<PublicKey> parse_public_key(std::string_view config_base64) {
  if (config_base64.empty()) return fail("no update public key is configured");
  auto file = base64_decode(config_base64);
  if (!file) return fail("the update public key is not valid Base64");
  const std::string text(file->begin(), file->end());
  auto lines = lines_of(text);
  if (lines.size() != 2 || !starts_with(lines[0], kUntrusted))
    return fail("the update public key is not a minisign public-key file");
  auto raw = base64_decode(lines[1]);
  // The 42 bytes are a 2-byte algorithm mark, the 8-byte key id and the 32-byte key, which gives
  // the offsets 2 and 10 used below.
  if (!raw || raw->size() != 42) return fail("the update public key line is malformed");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return fail("the update public key is not an Ed25519 key");
  PublicKey k;
  std::memcpy(k.key_id.data(), raw->data() + 2, 8);
  std::memcpy(k.key.data(), raw->data() + 10, 32);
  return k;
}

// Unwraps the text as parse_public_key() does, but expects four lines: untrusted comment,
// signature, trusted comment, global signature. It checks only the form; verify_signature() does
// the cryptographic work.
Expected<Signature> parse_signature(std::string_view manifest_base64) {
  auto file = base64_decode(manifest_base64);
  if (!file) return fail("the update signature is not valid Base64");
  const std::string text(file->begin(), file->end());
  auto lines = lines_of(text);
  if (lines.size() != 4 || !starts_with(lines[0], kUntrusted) || !starts_with(lines[2], kTrusted))
    return fail("the update signature is not a minisign signature file");
  auto sig = base64_decode(lines[1]);
  // The 74 bytes are a 2-byte algorithm mark, the 8-byte key id and the 64-byte signature.
  if (!sig || sig->size() != 74) return fail("the update signature line is malformed");
  auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) return fail("the update signature's global signature is malformed");
  Signature s;
  // "Ed" means the signature covers the data itself, and "ED" that it covers the data's
  // BLAKE2b-512 hash. verify_signature() picks its input by this flag.
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd')
    s.prehashed = false;
  else if ((*sig)[0] == 'E' && (*sig)[1] == 'D')
    s.prehashed = true;
  else
    return fail("the update signature uses an unknown algorithm");
  std::memcpy(s.key_id.data(), sig->data() + 2, 8);
  std::memcpy(s.signature.data(), sig->data() + 10, 64);
  // Kept without its prefix because the global signature covers only the text after it.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(s.global_signature.data(), global->data(), 64);
  return s;
}

namespace {

// Compares key ids alone, so that a package signed with a different key gets an error naming both
// ids instead of a plain mismatch.
Outcome check_key_and_comment(const PublicKey& key, const Signature& sig) {
  if (sig.key_id != key.key_id)
    return fail("the update was signed with another key (key id " + key_id_text(sig.key_id) + ", expected " +
                key_id_text(key.key_id) + ")");
  return done();
}

// The signed text is the 64 signature bytes followed directly by the trusted comment. This ties
// the comment to this one signature, so neither can be exchanged separately.
Outcome check_global(const PublicKey& key, const Signature& sig) {
  std::vector<uint8_t> signed_text(sig.signature.begin(), sig.signature.end());
  signed_text.insert(signed_text.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), signed_text.data(), signed_text.size(),
                                  key.key.data()) != 0)
    return fail("the trusted comment of the update signature does not verify");
  return done();
}

Outcome check_message(const PublicKey& key, const Signature& sig, const uint8_t* msg, size_t len) {
  if (crypto_sign_verify_detached(sig.signature.data(), msg, len, key.key.data()) != 0)
    return fail("the update package does not match its signature");
  return done();
}

}  // namespace

// Checks the key id, then the data, then the global signature, and stops at the first failure.
// Success therefore means that both the data and the trusted comment verified.
Outcome verify_signature(const PublicKey& key, const Signature& sig, std::string_view data) {
  ensure_sodium();
  if (auto r = check_key_and_comment(key, sig); !r) return r;
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  Outcome r = done();
  if (sig.prehashed) {
    std::array<uint8_t, crypto_generichash_BYTES_MAX> hash{};
    // The full 64-byte output without a key is the BLAKE2b-512 form that the signature covers;
    // another length would give a different hash.
    crypto_generichash(hash.data(), hash.size(), bytes, data.size(), nullptr, 0);
    r = check_message(key, sig, hash.data(), hash.size());
  } else {
    r = check_message(key, sig, bytes, data.size());
  }
  if (!r) return r;
  return check_global(key, sig);
}

// Maps the file so that verify_signature() can read it as one block without copying it to the
// heap. O_NOFOLLOW refuses a symbolic link as the last path component, and the fstat check refuses
// anything but a regular file.
Outcome verify_file(const PublicKey& key, const Signature& sig, const std::filesystem::path& file) {
  ensure_sodium();
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return fail("cannot read the downloaded update: " + os_error_text(errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("cannot read the downloaded update");
  }
  const size_t size = size_t(st.st_size);
  // mmap rejects a length of zero, so an empty file is verified as empty data instead.
  if (size == 0) {
    ::close(fd);
    return verify_signature(key, sig, {});
  }
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // Saved at once because close may overwrite errno. The mapping itself stays valid after the
  // descriptor is closed.
  const int map_errno = errno;
  ::close(fd);
  if (map == MAP_FAILED) return fail("cannot read the downloaded update: " + os_error_text(map_errno));
  ::madvise(map, size, MADV_SEQUENTIAL);
  // The view points into the mapping, so it may be unmapped only after this call returns.
  Outcome r = verify_signature(key, sig, std::string_view(static_cast<const char*>(map), size));
  ::munmap(map, size);
  return r;
}

}  // namespace orvelo::platform::updater

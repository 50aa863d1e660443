// minisign signatures against key pairs made by the minisign tool.
#include <gtest/gtest.h>

#include <functional>

#include "platform/updater.h"
#include "updater/support.h"

using namespace orvelo::platform::updater;
using namespace updater_test;

namespace {

// Signs one generated package with minisign key pairs and checks that only the intact package
// under the configured key verifies. Each table row starts from a valid signature and the right
// bytes, lets its change function alter them, and then goes through parsing and verifying. The
// keys and the package are built once and shared, so the rows work on copies. A manifest carries
// the signature file as Base64, so rows that edit one line change the plain text and encode it
// again.
struct Keys {
  TempDir dir;
  KeyPair a, b;
  fs::path package;
  std::string package_bytes;
  Keys() {
    a = make_key_pair(dir.path, "a");
    b = make_key_pair(dir.path, "b");
    package = dir.path / "orvelo-1.0.19.tar.gz";
    package_bytes = std::string(100'000, '\0');
    // The multiplication gives varied bytes that are the same in each run: index 1 gives
    // 2654435761 >> 13 = 324027, whose low byte is 187.
    for (size_t i = 0; i < package_bytes.size(); ++i) package_bytes[i] = char((i * 2654435761u) >> 13);
    write_text(package, package_bytes);
  }
};

Keys& keys() {
  // Built on first use, so the keys are made only when a test needs them; the table's lambdas call
  // this while a test runs, not while the table is built.
  static Keys k;
  return k;
}

std::string replace_line(std::string text, size_t index, const std::string& line) {
  size_t begin = 0;
  // Moves past index line breaks, counting lines from 0. In "a\nb\nc\n" with index 1, begin is 2
  // and end is 3, so only b is replaced and its line break stays. The text must have that many
  // lines.
  for (size_t i = 0; i < index; ++i) begin = text.find('\n', begin) + 1;
  const size_t end = text.find('\n', begin);
  return text.replace(begin, end - begin, line);
}

}  // namespace

struct SignatureCase {
  const char* name;
  // The manifest's signature text and the bytes that arrive; error substring, empty when valid.
  std::function<void(std::string& manifest_signature, std::string& data)> change;
  const char* error;
};

class SignatureTable : public testing::TestWithParam<SignatureCase> {};

TEST_P(SignatureTable, OnlyAnIntactPackageSignedByTheConfiguredKeyVerifies) {
  const auto& c = GetParam();
  Keys& k = keys();
  auto key = parse_public_key(k.a.config());
  ASSERT_TRUE(key) << key.error();
  std::string manifest_signature = base64(sign(k.a, k.package, "timestamp:1700000000\tfile:orvelo-1.0.19.tar.gz"));
  std::string data = k.package_bytes;
  c.change(manifest_signature, data);

  auto sig = parse_signature(manifest_signature);
  // A parse error and a verify error end up in the same string, so a row names only the text and
  // not the stage that refused.
  std::string error = sig ? "" : sig.error();
  if (sig) {
    auto r = verify_signature(*key, *sig, data);
    if (!r) error = r.error();
    // The file form gives the same answer as the in-memory form.
    write_text(k.dir.path / "arrived", data);
    auto from_file = verify_file(*key, *sig, k.dir.path / "arrived");
    EXPECT_EQ(bool(from_file), bool(r)) << (from_file ? "" : from_file.error());
  }
  if (*c.error == '\0') {
    EXPECT_EQ(error, "");
  } else {
    EXPECT_NE(error.find(c.error), std::string::npos) << "got: " << error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SignatureTable,
    testing::Values(
        SignatureCase{"valid_prehashed", [](std::string&, std::string&) {}, ""},
        SignatureCase{"valid_legacy",
                      [](std::string& s, std::string&) { s = base64(sign(keys().a, keys().package, "legacy", true)); },
                      ""},
        SignatureCase{"flipped_byte_in_package", [](std::string&, std::string& d) { d[54'321] ^= 0x01; },
                      "does not match its signature"},
        SignatureCase{"flipped_byte_in_legacy_package",
                      [](std::string& s, std::string& d) {
                        // The signature handed in is the prehashed kind, so the row signs again in
                        // the legacy form, which covers the package itself and not its hash.
                        s = base64(sign(keys().a, keys().package, "legacy", true));
                        d[0] ^= 0x80;
                      },
                      "does not match its signature"},
        SignatureCase{"truncated_package", [](std::string&, std::string& d) { d.pop_back(); },
                      "does not match its signature"},
        SignatureCase{"edited_trusted_comment",
                      [](std::string& s, std::string&) {
                        std::string text = sign(keys().a, keys().package, "timestamp:1");
                        s = base64(replace_line(text, 2, "trusted comment: timestamp:2"));
                      },
                      "trusted comment"},
        SignatureCase{"signed_by_another_key",
                      [](std::string& s, std::string&) { s = base64(sign(keys().b, keys().package, "other")); },
                      "signed with another key"},
        SignatureCase{"another_key_with_the_configured_key_id",
                      [](std::string& s, std::string&) {
                        // Key id copied over: the signature itself must still fail.
                        std::string other = sign(keys().b, keys().package, "other");
                        std::string own = sign(keys().a, keys().package, "own");
                        auto o = parse_signature(base64(other));
                        auto w = parse_signature(base64(own));
                        ASSERT_TRUE(o && w);
                        // Rebuild the signature line: algorithm, the configured key id, the other key's signature.
                        std::string raw = "ED";
                        // The raw line is 2 + 8 + 64 = 74 bytes. With a matching key id the check
                        // for another key passes, so only the signature itself can reveal the
                        // wrong key.
                        raw.append(reinterpret_cast<const char*>(w->key_id.data()), 8);
                        raw.append(reinterpret_cast<const char*>(o->signature.data()), 64);
                        s = base64(replace_line(other, 1, base64(raw)));
                      },
                      "does not match its signature"},
        SignatureCase{"garbled_base64", [](std::string& s, std::string&) { s[10] = '*'; }, "not valid Base64"},
        SignatureCase{"garbled_signature_line",
                      [](std::string& s, std::string&) {
                        std::string text = sign(keys().a, keys().package, "x");
                        // The outer Base64 stays valid, so the refusal comes from the line inside.
                        s = base64(replace_line(text, 1, "RUQ!!!!"));
                      },
                      "signature line is malformed"},
        SignatureCase{"three_lines_only",
                      [](std::string& s, std::string&) {
                        std::string text = sign(keys().a, keys().package, "x");
                        // Searching from size - 2 skips the final line break and finds the one
                        // that ends the third line; in "a\nb\nc\nd\n" that is index 5, and six
                        // characters are kept.
                        s = base64(text.substr(0, text.rfind('\n', text.size() - 2) + 1));
                      },
                      "not a minisign signature file"},
        SignatureCase{"unknown_algorithm",
                      [](std::string& s, std::string&) {
                        std::string text = sign(keys().a, keys().package, "x");
                        auto sig = parse_signature(base64(text));
                        ASSERT_TRUE(sig);
                        // Minisign uses Ed and ED. The key id and the signature stay genuine, so
                        // only the algorithm can be the reason for the refusal.
                        std::string raw = "Xx";
                        raw.append(reinterpret_cast<const char*>(sig->key_id.data()), 8);
                        raw.append(reinterpret_cast<const char*>(sig->signature.data()), 64);
                        s = base64(replace_line(text, 1, base64(raw)));
                      },
                      "unknown algorithm"}),
    [](const testing::TestParamInfo<SignatureCase>& i) { return std::string(i.param.name); });

TEST(PublicKey, ReadsTheKeyIdThatMinisignPrints) {
  Keys& k = keys();
  const std::string pub = read_text(k.a.public_file);
  auto key = parse_public_key(k.a.config());
  ASSERT_TRUE(key) << key.error();
  // The id is looked up in the comment line of the key file, so key_id_text() must format it the
  // way minisign does.
  EXPECT_NE(pub.find("minisign public key " + key_id_text(key->key_id)), std::string::npos) << pub;
}

TEST(PublicKey, RefusesWhatIsNotAPublicKeyFile) {
  Keys& k = keys();
  const std::string pub = read_text(k.a.public_file);
  const std::string sig = sign(k.a, k.package, "x");
  // The signature file is proper Base64 and proper minisign text, yet it is no key. The last row
  // decodes too, but its key line holds 5 bytes where a minisign key needs 2 + 8 + 32 = 42.
  struct Case {
    std::string config;
    const char* error;
  } cases[] = {
      {"", "no update public key is configured"},
      {"not base64!", "not valid Base64"},
      {base64(pub.substr(pub.find('\n') + 1)), "not a minisign public-key file"},  // key line only
      {base64(sig), "not a minisign public-key file"},
      {base64("untrusted comment: x\nRWQAAAA=\n"), "key line is malformed"},
  };
  for (const auto& c : cases) {
    auto key = parse_public_key(c.config);
    ASSERT_FALSE(key) << c.config;
    EXPECT_NE(key.error().find(c.error), std::string::npos) << key.error();
  }
}

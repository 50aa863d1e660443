// Version order and the update manifest.
#include <algorithm>
#include <charconv>

#include "platform/updater.h"

namespace orvelo::platform::updater {

// Reads one dot-separated number per pass after dropping at most one leading v or V: "v1.10.0"
// gives {1, 10, 0}. An empty part makes the whole text invalid, so "1..2" and "1." both give
// nothing.
std::optional<Version> parse_version(std::string_view text) {
  if (!text.empty() && (text.front() == 'v' || text.front() == 'V')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  Version v;
  while (true) {
    const size_t dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    if (part.empty()) return std::nullopt;
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), n);
    // The number must fill the entire part and fit in 64 bits. "1.2-beta" fails here because
    // reading stops at the hyphen in "2-beta".
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    v.parts.push_back(n);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return v;
}

// Returns -1, 0 or 1 from the first part that differs. Parts compare as numbers and missing ones
// count as zero, so 1.2 equals 1.2.0 and 1.9 is older than 1.10.
int compare_versions(const Version& a, const Version& b) {
  const size_t n = std::max(a.parts.size(), b.parts.size());
  for (size_t i = 0; i < n; ++i) {
    const uint64_t x = i < a.parts.size() ? a.parts[i] : 0;
    const uint64_t y = i < b.parts.size() ? b.parts[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

// Fixed when the program is built, not read from the machine: a 32-bit x86 build gives linux-i686
// even on a 64-bit processor.
std::string platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

namespace {

// A text field: absent or null gives nothing; any other non-string value is an error.
Expected<std::optional<std::string>> text_field(const nlohmann::json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return fail("the update manifest's `" + where + key + "` must be a string");
  return std::optional<std::string>{it->get<std::string>()};
}

}  // namespace

// Has three results: an error for an unusable manifest, an empty optional when the offered version
// is equal to or older than current, and a filled UpdateInfo for a newer one. The version, notes
// and pub_date fields are checked before that comparison, so a wrong type there is an error even
// when no update is due.
Expected<std::optional<UpdateInfo>> parse_manifest(std::string_view body, const Version& current,
                                                   std::string_view platform) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(body);
  } catch (const std::exception& e) {
    return fail(std::string("the update manifest is not valid JSON: ") + e.what());
  }
  if (!j.is_object()) return fail("the update manifest must be a JSON object");

  auto version = text_field(j, "version", "");
  if (!version) return fail(version.error());
  if (!*version) return fail("the update manifest has no `version`");
  auto parsed = parse_version(**version);
  if (!parsed) return fail("the update manifest's version `" + **version + "` is not a version number");
  auto notes = text_field(j, "notes", "");
  if (!notes) return fail(notes.error());
  auto date = text_field(j, "pub_date", "");
  if (!date) return fail(date.error());

  // Only a newer release needs a package for this platform.
  if (compare_versions(*parsed, current) <= 0) return std::optional<UpdateInfo>{};

  auto platforms = j.find("platforms");
  if (platforms == j.end() || !platforms->is_object()) return fail("the update manifest has no `platforms` object");
  const std::string key(platform);
  auto entry = platforms->find(key);
  if (entry == platforms->end()) return fail("the update manifest has no entry for platform " + key);
  if (!entry->is_object()) return fail("the update manifest's entry for platform " + key + " must be an object");
  const std::string where = "platforms." + key + ".";
  auto url = text_field(*entry, "url", where);
  if (!url) return fail(url.error());
  auto signature = text_field(*entry, "signature", where);
  if (!signature) return fail(signature.error());
  if (!*url || (*url)->empty()) return fail("the update manifest has no `" + where + "url`");
  if (!*signature || (*signature)->empty()) return fail("the update manifest has no `" + where + "signature`");
  if ((*url)->rfind("https://", 0) != 0) return fail("the update package address must use https: " + **url);

  UpdateInfo u;
  u.version = **version;
  u.notes = notes->value_or("");
  u.pub_date = date->value_or("");
  u.url = **url;
  u.signature = **signature;
  // The iterators platforms and entry point into j, so it is moved only after their last use; the
  // strings above are copies.
  u.raw = std::move(j);
  return std::optional<UpdateInfo>{std::move(u)};
}

}  // namespace orvelo::platform::updater

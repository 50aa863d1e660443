/*
 * Decodes Base64 payloads and stores them on disk, either as a project document or as an exported
 * image. Both paths check the extension and the decoded content, compare the destination with the
 * open source images, and only then write. A project save works out the canonical destination
 * itself and replaces the file through an opened folder, while an image export leaves the
 * destination checks and the writing to the export helpers. The commands run this work through
 * run_blocking and answer the final path as a JSON string.
 */
#include "commands/project_io.h"

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "scope/path_guard.h"
#include "core/log.h"
#include "core/replace_file.h"
#include "export/safe_output.h"
#include "framework/handlers.h"

namespace fs = std::filesystem;

namespace orvelo {
namespace {

constexpr const char* kLogTarget = "app_lib::commands::project_io";
constexpr int kProjectTempAttempts = 64;

// Process-wide and atomic, so overlapping saves can share it when they make temporary names.
std::atomic<uint64_t> g_project_temp_counter{0};

// Maps a byte to its 6-bit Base64 value, 'A' to 0 and '/' to 63, and other bytes to -1. The '='
// sign stays -1 too, so the decoder has to treat padding apart.
struct Base64Table {
  std::array<int8_t, 256> value{};
  Base64Table() {
    value.fill(-1);
    const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) value[static_cast<unsigned char>(alphabet[i])] = int8_t(i);
  }
};
const Base64Table kBase64;

std::string ascii_lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

// The extension without its dot, ASCII lower-cased; empty when there is none.
std::string lower_extension(std::string_view path) {
  // A name whose only dot comes first, such as ".qsproj", has no extension by the rules of
  // std::filesystem, so it ends up refused as a destination.
  const std::string ext = fs::path(path).extension().string();
  return ascii_lower(ext.empty() ? ext : ext.substr(1));
}

bool lexists(const fs::path& p) {
  // lstat does not follow a final link, so a dangling link counts as existing and is not taken for
  // a folder still to be created.
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

bool is_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) n = 0, cp = c;
    else if ((c >> 5) == 0x6) n = 1, cp = c & 0x1F;
    else if ((c >> 4) == 0xE) n = 2, cp = c & 0x0F;
    else if ((c >> 3) == 0x1E) n = 3, cp = c & 0x07;
    else return false;
    // The n continuation bytes must all lie inside the text before the loop below reads them.
    if (s.size() - i <= n) return false;
    for (size_t k = 1; k <= n; ++k) {
      const unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    // Refuses overlong forms, surrogates and values above 0x10FFFF. The bytes C0 80, for instance,
    // give cp 0 with n 1, below the 0x80 that a two-byte form needs.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

// Only the outline of a project document is tested: an object that mentions "version".
bool looks_like_project(const std::vector<uint8_t>& bytes) {
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  if (!is_utf8(text)) return false;
  size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r' ||
                             text[i] == '\f' || text[i] == '\v'))
    ++i;
  // The text is searched, not parsed, so "version" may stand at any depth.
  return i < text.size() && text[i] == '{' && text.find("\"version\"") != std::string_view::npos;
}

struct ImageFormat {
  const char* name;
  const char* mime;
  std::vector<const char*> extensions;
};

const std::array<ImageFormat, 4> kFormats = {{
    {"png", "image/png", {"png"}},
    {"jpg", "image/jpeg", {"jpg", "jpeg"}},
    {"webp", "image/webp", {"webp"}},
    {"bmp", "image/bmp", {"bmp"}},
}};

// Goes by the leading bytes alone and returns a pointer into kFormats, so callers can compare
// formats by address. The indexes here depend on the order of that table.
const ImageFormat* detect_image_format(const std::vector<uint8_t>& b) {
  static const uint8_t png[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (b.size() >= 8 && std::memcmp(b.data(), png, 8) == 0) return &kFormats[0];
  if (b.size() >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return &kFormats[1];
  if (b.size() >= 12 && std::memcmp(b.data(), "RIFF", 4) == 0 && std::memcmp(b.data() + 8, "WEBP", 4) == 0)
    return &kFormats[2];
  if (b.size() >= 2 && b[0] == 'B' && b[1] == 'M') return &kFormats[3];
  return nullptr;
}

// Compares whole components of the raw text: "a/../b" is caught, "a..b" is not.
bool has_dot_component(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view comp = path.substr(start, end - start);
    if (comp == "." || comp == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

Expected<std::vector<uint8_t>> decode_base64_strict(std::string_view text) {
  std::vector<uint8_t> out;
  if (text.empty()) return out;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (kBase64.value[c] < 0 && c != '=') return fail("Invalid symbol " + std::to_string(c) + ", offset " + std::to_string(i) + ".");
  }
  if (text.size() % 4 != 0) return fail("Invalid input length.");
  // The text is not empty and its length is a multiple of 4 here, so looking back two places stays
  // in range.
  size_t pad = 0;
  while (pad < 2 && text[text.size() - 1 - pad] == '=') ++pad;
  const size_t data_len = text.size() - pad;
  // An '=' left before the stripped padding is an error: "A===" keeps data_len 2 and fails at
  // offset 1.
  for (size_t i = 0; i < data_len; ++i)
    if (text[i] == '=') return fail(i >= text.size() - 4 ? "Invalid padding" : "Invalid symbol 61, offset " + std::to_string(i) + ".");
  out.reserve(data_len / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < data_len; ++i) {
    acc = (acc << 6) | uint32_t(kBase64.value[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(uint8_t(acc >> bits));
      // Keeps only the bits not yet written. "TQ==" gives 19 and 16, so acc is 1232, the byte is
      // 77 and the rest is 0; "TR==" leaves 1 and is refused below.
      acc &= (1u << bits) - 1;
    }
  }
  // Canonical form: the bits below the last whole byte must be zero.
  if (acc != 0) {
    const size_t last = data_len - 1;
    return fail("Invalid last symbol " + std::to_string(static_cast<unsigned char>(text[last])) + ", offset " +
                std::to_string(last) + ".");
  }
  return out;
}

std::vector<fs::path> resolve_open_source_paths(const std::vector<std::string>& paths, std::string_view label) {
  std::vector<fs::path> out;
  for (const auto& p : paths) {
    auto c = check_read_scope(p);
    if (!c) {
      log::warn(kLogTarget, "skip unresolvable {} source {}: {}", label, p, c.error());
      continue;
    }
    out.push_back(std::move(*c));
  }
  return out;
}

Expected<std::string> save_project_file(std::string_view base64_data, std::string_view output_path,
                                        const std::vector<std::string>& open_source_paths) {
  const std::string label = "project save";
  const auto sources = resolve_open_source_paths(open_source_paths, label);
  if (lower_extension(output_path) != "qsproj") return fail("project save requires a .qsproj destination");
  if (has_dot_component(output_path)) return fail(label + " path has dot or dotdot components");

  const fs::path out(output_path);
  std::vector<fs::path> missing;
  fs::path ancestor = out.parent_path();
  // Climbs to the nearest existing ancestor and notes the missing names, deepest first. For
  // /a/b/c/x.qsproj with only /a present, missing holds c, then b. A bare file name has an empty
  // parent and is refused.
  while (ancestor.empty() || !lexists(ancestor)) {
    const fs::path name = ancestor.filename();
    if (name.empty() || !ancestor.has_parent_path() || ancestor.parent_path() == ancestor)
      return fail(label + " path has no existing ancestor");
    missing.push_back(name);
    ancestor = ancestor.parent_path();
  }
  // Only an existing path can be canonicalized, so the missing names are put back afterwards in
  // reverse order.
  auto canonical = canonicalize(ancestor);
  if (!canonical) return fail("canonicalize " + label + " parent: " + canonical.error());
  std::error_code ec;
  if (!fs::is_directory(*canonical, ec)) return fail(label + " path parent is not a directory");
  fs::path destination = *canonical;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) destination /= *it;
  destination /= out.filename();

  auto scoped = check_write_scope(destination.string());
  if (!scoped) return fail(scoped.error());
  // Links in the ancestor are already resolved, so a difference here means that the scope check
  // ended elsewhere, for example through a destination that is itself a link.
  if (*scoped != destination) return fail(label + " path resolves to a different location");
  const std::string key = path_compare_key(destination);
  for (const auto& s : sources)
    if (path_compare_key(s) == key) return fail("project save target matches an open source image: " + destination.string());

  // Decoding and the outline test come before open_write_scope, which may create folders, so a bad
  // payload leaves none behind.
  auto bytes = decode_base64_strict(base64_data);
  if (!bytes) return fail("decode project payload: " + bytes.error());
  if (!looks_like_project(*bytes)) return fail("project payload is not a valid .qsproj document");

  auto target = open_write_scope(destination.native(), /*create_folders=*/true);
  if (!target) return fail(target.error());
  if (target->folder.fd() < 0) return fail("create project parent: " + target->folder_error);
  // The path is compared again because the folders may have changed since the first check.
  if (target->path != destination) return fail(label + " path resolves to a different location");
  const std::span<const uint8_t> payload(*bytes);
  const TempFileNames names{".qs-save-", kProjectTempAttempts, &g_project_temp_counter, "project", kLogTarget, 0666};
  if (auto r = replace_file_contents(target->folder.fd(), destination, std::span(&payload, 1), names); !r) return fail(r.error());
  return destination.string();
}

Expected<std::string> export_image_file(std::string_view data_url, std::string_view output_path,
                                        const std::vector<std::string>& open_source_paths) {
  const size_t comma = data_url.find(',');
  if (comma == std::string_view::npos) return fail("export payload is not a data URL");
  std::string_view header = data_url.substr(0, comma);
  const std::string_view payload = data_url.substr(comma + 1);
  std::string_view mime;
  // From "data:image/png;base64" this takes "image/png". With no type in the header, requested
  // stays null and the detected format alone decides.
  if (header.starts_with("data:")) {
    mime = header.substr(5);
    mime = mime.substr(0, mime.find(';'));
  }
  const ImageFormat* requested = nullptr;
  if (!mime.empty()) {
    for (const auto& f : kFormats)
      if (mime == f.mime) requested = &f;
    if (!requested) return fail("unsupported export MIME type: " + std::string(mime));
  }
  auto bytes = decode_base64_strict(payload);
  if (!bytes) return fail("decode export payload: " + bytes.error());
  if (bytes->empty()) return fail("export payload is empty");
  const ImageFormat* detected = detect_image_format(*bytes);
  if (!detected) return fail("export payload is not a recognized image");
  if (requested && requested != detected)
    return fail(std::string("export payload is ") + detected->name + " but the requested file format is " + requested->name);
  const std::string ext = lower_extension(output_path);
  bool accepted = false;
  // The extension must belong to the detected format: JPEG data may go to .jpg or .jpeg, PNG data
  // to neither.
  for (const char* e : detected->extensions) accepted = accepted || ext == e;
  if (!accepted)
    return fail(std::string("export payload is ") + detected->name + " but the destination extension is ." + ext +
                "; a mislabeled file would not be saved");

  const auto sources = resolve_open_source_paths(open_source_paths, "export");
  auto destination = check_output_not_input(output_path, sources);
  if (!destination) return fail(destination.error());
  if (auto r = publish_export_output(*destination, *bytes); !r)
    return fail("export output already exists or cannot be published safely: " + r.error());
  return destination->string();
}

namespace cmd {
namespace {

Answer text_answer(const Expected<std::string>& r) {
  return r ? Answer::json_text(json_quote(*r)) : Answer::error(r.error());
}

}  // namespace

void save_project_file_command(Args a, Reply reply) {
  // The closure owns the arguments, so the text views passed on stay valid while the save runs.
  run_blocking(reply, "project save task join error: ", [a = std::move(a)] {
    return text_answer(save_project_file(a.text("base64Data"), a.text("outputPath"), a.texts("openSourcePaths")));
  });
}

void export_image_file_command(Args a, Reply reply) {
  run_blocking(reply, "export task join error: ", [a = std::move(a)] {
    return text_answer(export_image_file(a.text("dataUrl"), a.text("outputPath"), a.texts("openSourcePaths")));
  });
}

}  // namespace cmd
}  // namespace orvelo

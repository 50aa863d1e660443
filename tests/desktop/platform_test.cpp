// The host-independent part of the desktop layer: capability check, framework routing, the
// page's file scope, the served page with its policy, argument forms.
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/app_context.h"
#include "platform/assets.h"
#include "platform/framework.h"
#include "platform/fs_scope.h"
#include "core/known_folders.h"

namespace fs = std::filesystem;
using namespace orvelo::platform;

namespace {

// Built on the first call and then shared by the tests that call it. They get a const reference,
// so no test can change the context for another.
const AppContext& ctx() {
  static const AppContext c = build_app_context();
  return c;
}

// Makes a fresh folder below base and deletes it with its contents when the object goes out of
// scope. Base itself is created if missing and left in place.
struct TempDir {
  fs::path path;
  explicit TempDir(const fs::path& base) {
    fs::create_directories(base);
    // mkdtemp overwrites the six X characters in place, so it needs a writable string. It also
    // needs base to exist already, hence the call before it.
    std::string tmpl = (base / "scope-XXXXXX").string();
    path = mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// Creates the missing parent folders first. The stream is a temporary that closes at the end of
// its statement, so the text is in the file by the time this returns.
void write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

}  // namespace

struct CapabilityCase {
  const char* window;
  const char* command;
  bool allowed;
};

class CapabilityTable : public testing::TestWithParam<CapabilityCase> {};

TEST_P(CapabilityTable, AllowsExactlyTheGrantedCommandsOfWindowMain) {
  const auto& c = GetParam();
  EXPECT_EQ(capability_allows(ctx(), c.window, c.command), c.allowed) << c.window << " " << c.command;
}

// Besides plain grants and refusals, the table holds near misses that must fail: a trailing blank,
// upper case, a granted command asked for by another window, and an empty window name. Matching is
// therefore exact on both window and command.
INSTANTIATE_TEST_SUITE_P(Table, CapabilityTable,
                         testing::Values(CapabilityCase{"main", "plugin:window|minimize", true},
                                         CapabilityCase{"main", "plugin:window|start_dragging", true},
                                         CapabilityCase{"main", "plugin:window|is_maximized", true},
                                         CapabilityCase{"main", "plugin:window|internal_toggle_maximize", true},
                                         CapabilityCase{"main", "plugin:window|destroy", true},
                                         CapabilityCase{"main", "plugin:window|set_background_color", true},
                                         CapabilityCase{"main", "plugin:webview|set_webview_background_color", true},
                                         CapabilityCase{"main", "plugin:event|emit_to", true},
                                         CapabilityCase{"main", "plugin:dialog|message", true},
                                         CapabilityCase{"main", "plugin:fs|read_file", true},
                                         CapabilityCase{"main", "plugin:fs|write", false},
                                         CapabilityCase{"main", "plugin:fs|write_file", false},
                                         CapabilityCase{"main", "plugin:fs|open", false},
                                         CapabilityCase{"main", "plugin:fs|read_dir", false},
                                         CapabilityCase{"main", "plugin:window|activity_name", false},
                                         CapabilityCase{"main", "plugin:window|scene_identifier", false},
                                         CapabilityCase{"main", "plugin:process|restart", true},
                                         CapabilityCase{"main", "plugin:updater|download_and_install", true},
                                         CapabilityCase{"main", "plugin:window|set_title", false},
                                         CapabilityCase{"main", "plugin:window|set_size", false},
                                         CapabilityCase{"main", "plugin:process|exit", false},
                                         CapabilityCase{"main", "plugin:fs|remove", false},
                                         CapabilityCase{"main", "plugin:log|log", false},
                                         CapabilityCase{"main", "plugin:shell|open", false},
                                         CapabilityCase{"main", "plugin:window|minimize ", false},
                                         CapabilityCase{"main", "PLUGIN:WINDOW|MINIMIZE", false},
                                         CapabilityCase{"other", "plugin:window|minimize", false},
                                         CapabilityCase{"", "plugin:app|version", false}));

TEST(FrameworkRouter, RefusesBeforeTheHandlerRunsAndReportsBadArguments) {
  FrameworkRouter router(ctx());
  // Shared by both handlers through a reference and set back for each case, so it shows whether a
  // refusal came before or after a handler started.
  int runs = 0;
  Facility window{"window", {}};
  // Registered although window main may not call it. The first case expects "not allowed" and 0
  // runs, which shows that having a handler does not get a command past the capability check.
  window.commands.emplace_back("set_title", [&](FrameworkCall& c) { ++runs, c.reply(FrameworkAnswer::null()); });
  // The count goes up before the label is read. With `{}` the handler has therefore started once,
  // although the answer is an argument error.
  window.commands.emplace_back("minimize", [&](FrameworkCall& c) {
    ++runs;
    (void)arg_text(c.args, "label");
    // Echoes the arguments, so the successful case can compare the answer with the JSON it sent.
    c.reply(FrameworkAnswer::value(c.args));
  });
  router.add(std::move(window));

  struct Case {
    const char* window;
    const char* command;
    const char* args;
    bool ok;
    std::string text;
    int runs;
  };
  // The cases follow the stages of a call: permission, a registered handler, arguments that parse
  // to an object, then the handler's own argument checks. maximize gets past permission but has no
  // handler, so its message differs from that of set_title. An empty text means that only the
  // start of the message is compared.
  const Case cases[] = {
      {"main", "plugin:window|set_title", "{}", false, "plugin:window|set_title not allowed on window main", 0},
      {"other", "plugin:window|minimize", "{\"label\":\"main\"}", false, "plugin:window|minimize not allowed on window other", 0},
      {"main", "plugin:window|maximize", "{}", false, "plugin:window|maximize is not supported on this platform", 0},
      {"main", "plugin:window|minimize", "[1]", false, "invalid args for command plugin:window|minimize: arguments must be an object", 0},
      {"main", "plugin:window|minimize", "{", false, "", 0},
      {"main", "plugin:window|minimize", "{}", false, "invalid args for command plugin:window|minimize: `label` must be a string", 1},
      {"main", "plugin:window|minimize", "{\"label\":\"main\"}", true, "{\"label\":\"main\"}", 1},
  };
  for (const auto& c : cases) {
    runs = 0;
    // Stays empty if no answer arrives, which the ASSERT catches before got is dereferenced. The
    // callback refers to this loop-local variable, so the answer has to come before invoke
    // returns.
    std::optional<FrameworkAnswer> got;
    router.invoke(c.window, c.command, c.args, [&](FrameworkAnswer a) { got = std::move(a); });
    ASSERT_TRUE(got) << c.command << " " << c.args;
    EXPECT_EQ(got->ok, c.ok) << c.args;
    if (!c.text.empty()) EXPECT_EQ(got->text, c.text);
    // For `{` the rest of the message is the parser's own wording, so only the prefix is fixed.
    // rfind with position 0 is a starts-with test.
    if (c.text.empty()) EXPECT_EQ(got->text.rfind("invalid args for command plugin:window|minimize: ", 0), 0u) << got->text;
    EXPECT_EQ(runs, c.runs) << c.args;
  }
}

TEST(FsScope, AdmitsOnlyPathsBelowItsFoldersHoweverSpelled) {
  const fs::path base = "/var/tmp/orvelo-test-outside";
  // Both folders lie directly below base, so a path can leave home through `..` and reach outside
  // by its folder name, as one of the cases does.
  TempDir home(base), outside(base);
  // Has home's full path as its leading characters without lying below it. A scope that compared
  // plain string prefixes would wrongly admit b.txt.
  const fs::path sibling = home.path.string() + "-sibling";
  write(home.path / "Downloads" / "a.txt", "a");
  write(outside.path / "secret.txt", "s");
  write(sibling / "b.txt", "b");
  // Spelled below home but resolving to outside, so the check has to judge the resolved path.
  // Removing home later deletes the link, not the folder it points to.
  fs::create_directory_symlink(outside.path, home.path / "link-out");
  // Comes before the scope is built, so that `$HOME` in its pattern can stand for the temporary
  // folder.
  override_profile_dir(home.path);
  FsScope scope({"$HOME/**"});
  const std::string forbidden = "forbidden path: ";

  struct Case {
    std::string path;
    std::string answer;  // canonical path, or the error's start
  };
  const std::string h = home.path.string();
  // Errors repeat the path as the caller spelled it, while successes give the canonical one. A
  // missing file inside the scope reports the failed open, but a missing file outside is
  // "forbidden path", the same answer as for an existing one. A relative path is refused even
  // though that file exists below home.
  const Case cases[] = {
      {h + "/Downloads/a.txt", fs::canonical(home.path / "Downloads" / "a.txt").string()},
      {h + "/Downloads/../Downloads/./a.txt", fs::canonical(home.path / "Downloads" / "a.txt").string()},
      {h + "/link-out/secret.txt", forbidden + h + "/link-out/secret.txt"},
      {h + "/../" + outside.path.filename().string() + "/secret.txt", forbidden + h + "/../" + outside.path.filename().string() + "/secret.txt"},
      {(outside.path / "secret.txt").string(), forbidden + (outside.path / "secret.txt").string()},
      {(sibling / "b.txt").string(), forbidden + (sibling / "b.txt").string()},
      {"Downloads/a.txt", forbidden + "Downloads/a.txt"},
      {"", forbidden},
      {h + "/missing.txt", "failed to open file at path: " + h + "/missing.txt with error: "},
      {(outside.path / "missing.txt").string(), forbidden + (outside.path / "missing.txt").string()},
  };
  for (const auto& c : cases) {
    auto r = scope.check(c.path);
    const std::string got = r ? r->string() : r.error();
    // The result is cut to the expected length, so the system's own reason after "with error: " is
    // not compared.
    EXPECT_EQ(got.substr(0, c.answer.size()), c.answer) << c.path;
    // An expected answer starting with "/" is a canonical path and means success; both error texts
    // start with a letter.
    EXPECT_EQ(bool(r), c.answer.rfind("/", 0) == 0) << c.path;
  }

  // Widens the scope after it was built: the same secret.txt that the loop saw refused is now
  // admitted and can be read.
  scope.allow(outside.path);
  EXPECT_TRUE(scope.check((outside.path / "secret.txt").string()));
  auto bytes = read_file_in_scope(scope, (outside.path / "secret.txt").string());
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "s");
  // sibling is not a TempDir, so nothing else removes it.
  fs::remove_all(sibling);
}

// Config, data and log folders follow the XDG variables; unset, empty or relative ones fall back
// to the account's home, as the XDG rules say.
TEST(KnownFolders, FollowTheXdgVariablesWithTheUsualFallbacks) {
  // The fallback is the account's home from the password database.
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_TRUE(pw && pw->pw_dir);
  // Copied into a path at once, because getpwuid returns static storage that a later call may
  // overwrite.
  const fs::path home = pw->pw_dir;
  struct Case {
    const char* config;  // nullptr: unset
    const char* data;
    fs::path want_config, want_data;
  };
  // The last case sets only one variable, which shows that each folder falls back on its own.
  const Case cases[] = {
      {"/tmp/x-config", "/tmp/x-data", "/tmp/x-config", "/tmp/x-data"},
      {nullptr, nullptr, home / ".config", home / ".local/share"},
      {"", "", home / ".config", home / ".local/share"},
      {"relative/config", "relative/data", home / ".config", home / ".local/share"},
      {"/tmp/only-config", nullptr, "/tmp/only-config", home / ".local/share"},
  };
  for (const auto& c : cases) {
    // The environment outlives a loop turn, so each case must overwrite or unset both variables.
    // The expected values also require the folder functions to read the variables on each call
    // instead of keeping a first result.
    if (c.config) ::setenv("XDG_CONFIG_HOME", c.config, 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    if (c.data) ::setenv("XDG_DATA_HOME", c.data, 1);
    else ::unsetenv("XDG_DATA_HOME");
    const std::string label = std::string(c.config ? c.config : "(unset)") + " / " + (c.data ? c.data : "(unset)");
    EXPECT_EQ(app_config_dir().value(), c.want_config / "com.orvelo.app") << label;
    EXPECT_EQ(app_data_dir().value(), c.want_data / "com.orvelo.app") << label;
    // Logs live below the data folder, not the config one: with XDG_DATA_HOME=/tmp/x-data this is
    // /tmp/x-data/com.orvelo.app/logs.
    EXPECT_EQ(app_log_dir().value(), c.want_data / "com.orvelo.app" / "logs") << label;
  }
  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("XDG_DATA_HOME");
}

TEST(ServedPage, CarriesTheFivePolicyDirectivesAndAFreshStyleNonce) {
  ASSERT_FALSE(embedded_assets().empty()) << "ui/dist was not built before the C++ build";
  // The context holds the policy without a nonce; serving a page adds one to the copy sent with
  // that page.
  EXPECT_EQ(ctx().csp,
            "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
            "connect-src 'self' ipc:");
  auto a = serve_embedded(ctx(), "/index.html");
  auto b = serve_embedded(ctx(), "/");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body.find(kStyleNoncePlaceholder), std::string::npos);
  const size_t at = a->csp.find("'nonce-");
  ASSERT_NE(at, std::string::npos) << a->csp;
  // `'nonce-` is 7 characters long, so at + 7 is where the value starts. The next check wants a
  // closing quote right after these 32 characters, so a longer or shorter nonce fails there.
  const std::string nonce = a->csp.substr(at + 7, 32);
  EXPECT_NE(a->body.find("nonce=\"" + nonce + "\""), std::string::npos);
  EXPECT_NE(a->csp, b->csp);
  // The text before the nonce ends inside style-src, so the nonce belongs to that directive and
  // not to script-src, which the base policy lists after it.
  EXPECT_EQ(a->csp.substr(0, at), "default-src 'self'; img-src 'self' data: blob:; style-src 'self' 'unsafe-inline' ");
  EXPECT_EQ(a->mime, "text/html; charset=utf-8");
}

TEST(ServedPage, AssetsAreLookedUpExactly) {
  ASSERT_FALSE(embedded_assets().empty()) << "ui/dist was not built before the C++ build";
  auto logo = serve_embedded(ctx(), "/logo.png");
  auto icon = serve_embedded(ctx(), "/app-icon.png");
  ASSERT_TRUE(logo && icon);
  EXPECT_EQ(logo->body, icon->body);
  EXPECT_EQ(find_asset("/logo.png")->brotli, find_asset("/app-icon.png")->brotli);  // one stored stream
  EXPECT_TRUE(logo->csp.empty());
  EXPECT_EQ(logo->mime, "image/png");
  // Each is a near miss of a stored path: other case, a trailing or missing slash, a query, a
  // folder, a dot-dot segment. None is normalised into a match.
  for (const char* p : {"/LOGO.png", "/logo.png/", "logo.png", "/logo.png?x", "/assets/", "/../logo.png"})
    EXPECT_FALSE(serve_embedded(ctx(), p)) << p;
  // Every stored stream decodes to its recorded size (pages grow by the nonce only).
  for (const auto& asset : embedded_assets()) {
    auto served = serve_embedded(ctx(), asset.path);
    ASSERT_TRUE(served) << asset.path;
    // An empty policy marks an asset that is not a page. Pages are left out because replacing the
    // nonce placeholder changes their length.
    if (served->csp.empty()) EXPECT_EQ(served->body.size(), asset.size) << asset.path;
  }
  // 32 by 32 pixels with four bytes each, 4096 bytes.
  EXPECT_EQ(window_icon_rgba().size(), 32u * 32u * 4u);
}

TEST(FrameworkArguments, ColoursAndEventNames) {
  struct Colour {
    const char* json;
    std::optional<Rgba8> want;
  };
  // In `#1a2B3c` the pairs 1a, 2B and 3c give 26, 43 and 60, and the missing alpha becomes 255.
  // Eight digits carry their own alpha. Channels must be whole numbers from 0 to 255, and red,
  // green and blue must all be present; colour names are refused.
  const Colour colours[] = {
      {"\"#00000000\"", Rgba8{0, 0, 0, 0}},       {"\"#1a2B3c\"", Rgba8{26, 43, 60, 255}},
      {"[1,2,3]", Rgba8{1, 2, 3, 255}},           {"[1,2,3,4]", Rgba8{1, 2, 3, 4}},
      {"{\"red\":9,\"green\":8,\"blue\":7}", Rgba8{9, 8, 7, 255}},
      {"{\"red\":9,\"green\":8,\"blue\":7,\"alpha\":0}", Rgba8{9, 8, 7, 0}},
      {"\"#12345\"", std::nullopt},               {"\"#gg0000\"", std::nullopt},
      {"\"red\"", std::nullopt},                  {"[1,2]", std::nullopt},
      {"[1,2,256]", std::nullopt},                {"[1,2,-1]", std::nullopt},
      {"[1,2,3.5]", std::nullopt},                {"{\"red\":1,\"green\":2}", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : colours) {
    auto got = parse_color(nlohmann::json::parse(c.json));
    // Stops the test on a mismatch, so that a present got below also means a present want, which
    // is then dereferenced.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.json;
    if (got) EXPECT_TRUE(got->r == c.want->r && got->g == c.want->g && got->b == c.want->b && got->a == c.want->a) << c.json;
  }
  for (const char* ok : {"loading-progress", "orvelo://drag-drop", "a_b:c/d-1"}) EXPECT_TRUE(valid_event_name(ok)) << ok;
  for (const char* bad : {"", "a b", "a.b", "a\"b", "ev\n", "<x>"}) EXPECT_FALSE(valid_event_name(bad)) << bad;
}

namespace {

// Runs cmd through the shell and collects its standard output. A failed start and a command that
// prints nothing both give an empty string, and the exit status is dropped, so callers treat empty
// as "not found".
std::string command_output(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The Debian package that holds the library a program loads under `soname`.
std::string package_of_soname(const std::string& soname) {
  // Takes the first x86-64 entry of the loader cache whose name equals soname and follows its
  // links to the real file. `-r` keeps readlink from running when nothing matched, so the result
  // is then empty.
  const std::string path = command_output("/sbin/ldconfig -p | awk '$1 == \"" + soname +
                                          "\" && /x86-64/ { print $NF; exit }' | xargs -r readlink -f");
  if (path.empty()) return "";
  // The output still ends in readlink's newline; size() - 1 drops it.
  std::string line = command_output("dpkg -S '" + path.substr(0, path.size() - 1) + "' 2>/dev/null | head -1");
  // Where /lib is a link into /usr, the package database may list the file without the /usr
  // prefix. For "/usr/lib/libz.so" plus newline, 17 characters, substr(4, 12) gives
  // "/lib/libz.so".
  if (line.empty() && path.rfind("/usr", 0) == 0)
    line = command_output("dpkg -S '" + path.substr(4, path.size() - 5) + "' 2>/dev/null | head -1");
  // dpkg prints lines such as "zlib1g:amd64: /path", so the text before the first colon is the
  // package name. An empty line stays empty.
  return line.substr(0, line.find(':'));
}

}  // namespace

TEST(ThirdPartyNotices, NameEveryLinkedLibraryAndTheBundledPackages) {
  const EmbeddedAsset* asset = find_asset("/THIRD_PARTY_NOTICES.md");
  ASSERT_TRUE(asset) << "the notices are not embedded";
  const std::string notices = decompress_asset(*asset);
  EXPECT_EQ(std::string(asset->mime), "text/markdown; charset=utf-8");
  // Programs that were not built are skipped, so the count is checked at the end; otherwise a run
  // that found none would pass without checking anything.
  int programs = 0;
  for (const char* program : {"orvelo", "orvelo-devhost"}) {
    const fs::path bin = fs::path(ORVELO_BIN_DIR) / program;
    if (!fs::exists(bin)) continue;
    ++programs;
    // Keeps only the bracketed name of each NEEDED entry, for example libc.so.6. These are the
    // libraries the program itself links, not the ones those libraries load in turn.
    std::istringstream needed(command_output("readelf -d '" + bin.string() + "' | sed -n 's/.*(NEEDED).*\\[\\(.*\\)\\]/\\1/p'"));
    int libraries = 0;
    for (std::string soname; std::getline(needed, soname);) {
      ++libraries;
      // Matches any version suffix. This library has its own second-level heading in the notices
      // and skips the Debian lookup.
      if (soname.rfind("libonnxruntime.so", 0) == 0) {
        EXPECT_NE(notices.find("\n## ONNX Runtime\n"), std::string::npos) << program;
        continue;
      }
      const std::string pkg = package_of_soname(soname);
      ASSERT_FALSE(pkg.empty()) << program << " loads " << soname << ", which no Debian package holds";
      // The leading newline and the trailing space make this match a whole heading name, so a
      // longer package name with the same start does not count.
      EXPECT_NE(notices.find("\n### " + pkg + " "), std::string::npos) << program << " links " << soname << " from " << pkg;
    }
    // Guards against a readelf pipeline that printed nothing, in which case the loop above would
    // have checked no library.
    EXPECT_GT(libraries, 5) << program;
  }
  EXPECT_GT(programs, 0);
  // The space after the name matters here too: without it, the heading of react-dom would satisfy
  // the search for react.
  for (const char* npm : {"react", "react-dom", "fabric", "zustand", "immer", "lucide-react", "scheduler"})
    EXPECT_NE(notices.find(std::string("\n### ") + npm + " "), std::string::npos) << npm;
  EXPECT_EQ(notices.find("\n### vite "), std::string::npos) << "development packages are not shipped";
  EXPECT_EQ(notices.find("\n### @types/"), std::string::npos);
}

/*
 * Checks which paths commands may read and write, and how a grant widens that. Each fixture test
 * gets a home and a data folder under /tmp, plus a folder under /var/tmp that no built-in root
 * covers. A grant takes two steps in order: prepare_path_grant_command proposes a root for a
 * refused path, then grant_path_root_command stores it in allowed-roots.json and registers it with
 * the app. Grants are also cached in the process, so the fixture drops that cache around each
 * test. A path to read must exist to be judged, while a write may name folders still to be made.
 */
#include "scope/path_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "fake_app.h"
#include "core/known_folders.h"
#include "shell/dispatcher.h"

namespace fs = std::filesystem;

namespace orvelo {
namespace {

void touch(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// A home folder and a data folder in /tmp, and a folder outside every built-in root.
class Grants : public ::testing::Test {
 protected:
  void SetUp() override {
    home = tmp.path / "home";
    data = tmp.path / "data";
    fs::create_directories(home);
    fs::create_directories(data);
    platform::override_profile_dir(home);
    platform::override_app_dirs(data);
    reset_granted_roots_for_tests();
    const fs::path base = "/var/tmp/orvelo-test-outside";  // outside /tmp and the home, wherever the repo is
    fs::create_directories(base);
    std::string tmpl = (base / "grants-XXXXXX").string();
    // mkdtemp writes the chosen name into tmpl, so it needs a writable buffer. The path is made
    // canonical because read refusals and proposals are compared as canonical paths.
    outside = canonicalize(::mkdtemp(tmpl.data())).value();
  }
  void TearDown() override {
    // outside is not below tmp, so TempDir does not remove it.
    fs::remove_all(outside);
    reset_granted_roots_for_tests();
  }

  // Fits only commands that reply before dispatch_command returns: out is a local captured by
  // reference, and nothing here waits.
  Answer run(const char* name, const std::string& args) {
    Answer out;
    Reply reply([&](Answer a) { out = std::move(a); });
    EXPECT_TRUE(dispatch_command(app, Call{name, args, reply}));
    return out;
  }
  // dump() adds the quotes and escapes the path, so root and /srv give {"root":"/srv"}.
  static std::string arg(const char* key, const fs::path& p) { return std::string("{\"") + key + "\":" + nlohmann::json(p.string()).dump() + "}"; }
  // The first component below "/": the root a grant proposes for `outside`.
  fs::path top() const { return fs::path("/") / *std::next(outside.begin()); }

  TempDir tmp;
  fs::path home, data, outside;
  FakeApp app;
};

TEST_F(Grants, ReadScopeAllowsBuiltInRootsAndRefusesTheRest) {
  touch(home / "Desktop" / "a.jpg");
  touch(outside / "b.jpg");
  EXPECT_EQ(check_read_scope((home / "Desktop" / "a.jpg").string()).value(), canonicalize(home / "Desktop" / "a.jpg").value());
  EXPECT_TRUE(check_read_scope("/tmp").ok());
  // The dot is dropped in the answer: the refusal names the resolved path, not the text given.
  auto refused = check_read_scope((outside / "." / "b.jpg").string());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "path outside allowed scope: " + (outside / "b.jpg").string());
  auto missing = check_read_scope((home / "nope.jpg").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "path canonicalize failed: " + (home / "nope.jpg").string() + ": No such file or directory (os error 2)");
}

// The descriptor forms answer what the name checks answer, and never block or follow a link out.
TEST_F(Grants, OpenedFilesAndWriteFoldersAreCheckedWhereTheyReallyLie) {
  touch(home / "Desktop" / "a.jpg", "abc");
  touch(outside / "b.jpg");
  // Opening a pipe for reading normally waits for a writer, and there is none here, so a blocking
  // open would hang the test.
  ASSERT_EQ(::mkfifo((home / "pipe.jpg").c_str(), 0644), 0);
  fs::create_directory_symlink(outside, home / "out");
  const fs::path h = canonicalize(home).value();
  struct Case {
    fs::path path;
    std::string answer;  // the canonical path, or the error sentence
  };
  const Case reads[] = {
      {home / "Desktop" / "." / "a.jpg", (h / "Desktop" / "a.jpg").string()},
      {home / "pipe.jpg", (h / "pipe.jpg").string()},  // opened without waiting for a writer
      {home / "out" / "b.jpg", "path outside allowed scope: " + (outside / "b.jpg").string()},
      {home / "nope.jpg", "path canonicalize failed: " + (home / "nope.jpg").string() + ": No such file or directory (os error 2)"},
  };
  for (const auto& c : reads) {
    auto r = open_read_scope(c.path.string());
    EXPECT_EQ(r ? r->path().string() : r.error(), c.answer) << c.path;
    EXPECT_EQ(check_read_scope(c.path.string()) ? check_read_scope(c.path.string())->string() : check_read_scope(c.path.string()).error(),
              c.answer);
  }
  std::vector<uint8_t> bytes;
  std::string err;
  EXPECT_FALSE(read_file_in_read_scope((home / "pipe.jpg").string(), 100, bytes, err));
  EXPECT_EQ(err, "not a regular file");
  // The cap is inclusive: 3 bytes pass a cap of 3 and fail a cap of 2, and the sentence names the
  // cap.
  EXPECT_TRUE(read_file_in_read_scope((home / "Desktop" / "a.jpg").string(), 3, bytes, err)) << err;
  EXPECT_FALSE(read_file_in_read_scope((home / "Desktop" / "a.jpg").string(), 2, bytes, err));
  EXPECT_EQ(err, "file exceeds the 2-byte limit (2 bytes)");

  // Writes: the folder is opened (and made when asked) below the checked ancestor.
  auto made = open_write_scope((home / "new" / "deeper" / "x.look").string(), true);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(made->path, h / "new" / "deeper" / "x.look");
  EXPECT_EQ(made->name, "x.look");
  EXPECT_EQ(made->folder.path(), h / "new" / "deeper");
  EXPECT_TRUE(fs::is_directory(home / "new" / "deeper"));
  // Without the create flag a missing folder is not a scope error: the result holds, with a
  // negative fd and the reason in folder_error. Callers must look at the fd before using it.
  auto missing = open_write_scope((home / "absent" / "x.look").string(), false);
  ASSERT_TRUE(missing);
  EXPECT_LT(missing->folder.fd(), 0);
  EXPECT_EQ(missing->folder_error, "No such file or directory (os error 2)");
  EXPECT_FALSE(fs::exists(home / "absent"));
  const std::string out = (home / "out" / "new" / "x.look").string();
  // The link leads outside, so the refusal must come before any folder is made; otherwise new
  // would appear in outside.
  EXPECT_EQ(open_write_scope(out, true).error(), "write path outside allowed scope: " + out);
  EXPECT_FALSE(fs::exists(outside / "new"));
}

TEST(PathScope, RootsMatchWholeComponentsOnly) {
  EXPECT_TRUE(is_under("/home/name", "/home/name"));
  EXPECT_TRUE(is_under("/home/name", "/home/name/x/y"));
  // A plain text prefix test would accept this one, as /home/name2/x begins with /home/name.
  EXPECT_FALSE(is_under("/home/name", "/home/name2/x"));
  EXPECT_FALSE(is_under("/home/name", "/home"));
  EXPECT_FALSE(is_under("/home/Name", "/home/name/x"));
  EXPECT_TRUE(is_under("/", "/anything"));
}

TEST_F(Grants, PrepareProposesTheTopFolderAndGrantRoundTrips) {
  touch(outside / "b.jpg");
  touch(home / "c.jpg");
  EXPECT_EQ(run("prepare_path_grant_command", arg("rejectedPath", home / "c.jpg")).text, "path already allowed");
  EXPECT_EQ(run("prepare_path_grant_command", arg("rejectedPath", outside / "missing")).text,
            "path canonicalize failed: " + (outside / "missing").string() + ": No such file or directory (os error 2)");

  Answer proposal = run("prepare_path_grant_command", arg("rejectedPath", outside / "b.jpg"));
  ASSERT_TRUE(proposal.ok) << proposal.text;
  // Both entries are the same here: the first component of outside, for example /var for a folder
  // below /var/tmp.
  EXPECT_EQ(proposal.text, nlohmann::json::array({top().string(), top().string()}).dump());
  EXPECT_FALSE(fs::exists(data / "allowed-roots.json"));  // nothing stored yet

  Answer granted = run("grant_path_root_command", arg("root", top()));
  ASSERT_TRUE(granted.ok) << granted.text;
  EXPECT_EQ(granted.text, "null");
  EXPECT_EQ(slurp(data / "allowed-roots.json"), "{\n  \"roots\": [\n    " + nlohmann::json(top().string()).dump() + "\n  ],\n  \"version\": 1\n}");
  EXPECT_TRUE(check_read_scope((outside / "b.jpg").string()).ok());
  ASSERT_EQ(app.scope.size(), 1u);
  EXPECT_EQ(app.scope[0], top());

  // Granting again writes nothing but registers the root again.
  struct stat before, after;
  ASSERT_EQ(::stat((data / "allowed-roots.json").c_str(), &before), 0);
  EXPECT_EQ(run("grant_path_root_command", arg("root", top())).text, "null");
  ASSERT_EQ(::stat((data / "allowed-roots.json").c_str(), &after), 0);
  // A rewrite through a temp file and rename would give a new inode, so the same number shows the
  // file was not replaced.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(app.scope.size(), 2u);

  // A fresh process (cache dropped) reads the grant back from the file.
  reset_granted_roots_for_tests();
  EXPECT_EQ(load_granted_roots(), std::vector<fs::path>{top()});
}

TEST_F(Grants, OnlyProposedRootsCanBeGranted) {
  // The root folder exists and resolves, but no earlier prepare call proposed it.
  Answer a = run("grant_path_root_command", arg("root", "/"));
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.text.find("not proposed"), std::string::npos) << a.text;
  EXPECT_FALSE(fs::exists(data / "allowed-roots.json"));
  EXPECT_FALSE(check_read_scope("/etc/hostname").ok());
  // Resolving comes before the proposal check, so a missing folder gets the path error.
  EXPECT_EQ(run("grant_path_root_command", arg("root", outside / "nope")).text,
            "root canonicalize failed: " + (outside / "nope").string() + ": No such file or directory (os error 2)");
}

TEST_F(Grants, ReadingTheFileKeepsOnlyAbsolutePathStrings) {
  // Entries are dropped one by one, so a bad one does not cost the good ones, and version 7 is
  // read like 1.
  touch(data / "allowed-roots.json", R"({"version":7,"roots":["relative/dir", 42, "/srv/photos", null, "/x"]})");
  EXPECT_EQ(load_granted_roots(), (std::vector<fs::path>{"/srv/photos", "/x"}));
  for (const char* text : {"", "not json", R"({"roots":"/x"})", R"([1,2])", R"({"version":1})"}) {
    // Without this the next load could answer from the cache, not from the new text.
    reset_granted_roots_for_tests();
    touch(data / "allowed-roots.json", text);
    EXPECT_TRUE(load_granted_roots().empty()) << text;
  }
}

TEST_F(Grants, AFailedWriteChangesNothing) {
  touch(outside / "b.jpg");
  fs::create_directories(data / "allowed-roots.json");  // the rename over it must fail
  // The proposal must succeed first, or the grant below would be refused before it reached the
  // write.
  ASSERT_TRUE(run("prepare_path_grant_command", arg("rejectedPath", outside / "b.jpg")).ok);
  Answer a = run("grant_path_root_command", arg("root", top()));
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.text.rfind("write grants file failed: ", 0), 0u) << a.text;
  // Neither the roots in memory nor the app's scope may gain a root that could not be stored.
  EXPECT_FALSE(check_read_scope((outside / "b.jpg").string()).ok());
  EXPECT_TRUE(app.scope.empty());
  for (const auto& e : fs::directory_iterator(data)) EXPECT_EQ(e.path().filename(), "allowed-roots.json");  // no temp file left
}

TEST_F(Grants, WriteScopeResolvesMissingNamesAndRefusesEscapes) {
  const fs::path h = canonicalize(home).value();
  // The part that exists is resolved through its links, then the missing names are added to it.
  EXPECT_EQ(check_write_scope((home / "new" / "sub" / "f.jpg").string()).value(), h / "new" / "sub" / "f.jpg");
  EXPECT_EQ(check_write_scope((home / "new" / "." / "f.jpg").string()).value(), h / "new" / "f.jpg");

  const fs::path cwd = fs::current_path();
  fs::current_path(home);
  auto rel = check_write_scope("out/x.png");
  // The working folder belongs to the whole process, so it is put back before a check can end the
  // test.
  fs::current_path(cwd);
  EXPECT_EQ(rel.value(), h / "out" / "x.png");

  // A .. below a folder that does not exist cannot be resolved, so it is refused rather than
  // worked out as text.
  const std::string dotdot = (home / "missing" / "..").string();
  EXPECT_EQ(check_write_scope(dotdot).error(), "write path has no existing ancestor: " + dotdot);

  const std::string out = (outside / "x.jpg").string();
  EXPECT_EQ(check_write_scope(out).error(), "write path outside allowed scope: " + out);

  // Links inside an allowed folder must not carry a write outside it.
  ASSERT_EQ(::symlink((outside / "dangling.jpg").c_str(), (home / "dangling.jpg").c_str()), 0);
  // The target is missing, but a write through the link would create it in outside.
  EXPECT_FALSE(check_write_scope((home / "dangling.jpg").string()).ok());
  touch(outside / "target.jpg");
  ASSERT_EQ(::symlink((outside / "target.jpg").c_str(), (home / "link.jpg").c_str()), 0);
  // Write refusals name the path as it was given; read refusals name where it leads.
  EXPECT_EQ(check_write_scope((home / "link.jpg").string()).error(), "write path outside allowed scope: " + (home / "link.jpg").string());
  ASSERT_EQ(::symlink(outside.c_str(), (home / "dirlink").c_str()), 0);
  EXPECT_FALSE(check_write_scope((home / "dirlink" / "new.jpg").string()).ok());
}

}  // namespace
}  // namespace orvelo

namespace orvelo {
namespace {

// The program's own settings, data and log stay outside every command's scope, whatever root
// holds them and whatever is granted.
TEST_F(Grants, TheProgramsOwnFoldersAreOutsideEveryScope) {
  // data lies below /tmp, a built-in root, so these refusals show that the exclusion wins over an
  // allowed root. The links in home check that the target counts, not where the link lies.
  touch(data / "allowed-roots.json", "{}");
  touch(data / "logs" / "Orvelo.log");
  fs::create_symlink(data / "allowed-roots.json", home / "roots.look");
  fs::create_symlink(data, home / "data-link");
  ASSERT_TRUE(is_path_allowed(home));
  for (const fs::path& p : {data / "allowed-roots.json", data / "logs" / "Orvelo.log", data, home / "roots.look"}) {
    auto r = check_read_scope(p.string());
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error(), "path outside allowed scope: " + fs::canonical(p).string()) << p;
  }
  for (const fs::path& p : {data / "allowed-roots.json", data / "new.look", data / "new" / "deeper" / "x.psd",
                            home / "roots.look", home / "data-link" / "allowed-roots.json"}) {
    auto w = check_write_scope(p.string());
    ASSERT_FALSE(w) << p;
    EXPECT_EQ(w.error(), "write path outside allowed scope: " + p.string());
  }
  // A data folder that does not exist yet is outside too.
  const fs::path later = tmp.path / "later-data";
  platform::override_app_dirs(later);
  EXPECT_FALSE(check_write_scope((later / "allowed-roots.json").string()));
  // A sibling that shares the start of the name is still allowed, so the exclusion goes by whole
  // components.
  EXPECT_TRUE(check_write_scope((tmp.path / "later-other" / "x.look").string()));
}

}  // namespace
}  // namespace orvelo

// Readers and writers against a folder that is swapped for a link to an outside folder while they
// run: what is opened is checked, so no call reads or writes outside the allowed roots.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "scope/path_guard.h"
#include "core/known_folders.h"
#include "fake_app.h"
#include "shell/dispatcher.h"

namespace fs = std::filesystem;

namespace orvelo {
namespace {

class ScopeSwap : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's own root: the temporary-folder root points at it, the profile lies inside it.
    root = fs::canonical(tmp.path);
    fs::create_directories(root / "home");
    platform::override_profile_dir(root / "home");
    platform::override_app_dirs(root / "data");
    platform::override_temp_dir(root);
    reset_granted_roots_for_tests();
    const fs::path base = "/var/tmp/orvelo-test-outside";
    fs::create_directories(base);
    std::string tmpl = (base / "swap-XXXXXX").string();
    outside = fs::canonical(::mkdtemp(tmpl.data()));
    std::ofstream(outside / "x.look") << "{\"secret\":true}";
    fs::create_directories(root / "a");
    std::ofstream(root / "a" / "x.look") << "{\"inside\":true}";
    std::ofstream(root / "a" / "in.jpg") << "inside";
    std::ofstream(outside / "in.jpg") << "outside";
    std::ofstream(outside / "out.jpg") << "outside";
    fs::create_directory_symlink(outside, root / "b");
  }
  void TearDown() override {
    fs::remove_all(outside);
    platform::override_temp_dir(std::nullopt);
    reset_granted_roots_for_tests();
  }

  Answer run(const char* name, const nlohmann::json& args) {
    std::promise<Answer> p;
    auto f = p.get_future();
    Reply reply([&p](Answer a) { p.set_value(std::move(a)); });
    EXPECT_TRUE(dispatch_command(app, Call{name, args.dump(), reply}));
    return f.get();
  }

  // Exchanges root/a (the real folder) and root/b (the link to outside) until stopped.
  void swap_while(const std::function<void()>& calls) {
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread swapper([&] {
      while (!stop.load()) {
        if (::syscall(SYS_renameat2, AT_FDCWD, (root / "a").c_str(), AT_FDCWD, (root / "b").c_str(), RENAME_EXCHANGE) == 0)
          ++swaps;
      }
    });
    // The calls start once the swapping has: a quick run of calls could otherwise end first.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (swaps.load() == 0 && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    calls();
    stop = true;
    swapper.join();
    EXPECT_GT(swaps.load(), 0);
  }

  TempDir tmp;
  fs::path root, outside;
  FakeApp app;
};

TEST_F(ScopeSwap, NoReadOrWriteLandsOutsideWhileAFolderIsSwappedForALink) {
  const std::string a = (root / "a").string();
  // Each call names root/a; `escaped` tells an answer that came from the outside folder.
  struct Call {
    const char* command;
    std::function<nlohmann::json(int)> args;
    std::function<bool(const Answer&)> escaped;
    bool can_succeed;
  };
  const auto carries = [](const char* text) { return [text](const Answer& r) { return r.text.find(text) != std::string::npos; }; };
  const Call calls[] = {
      {"import_look_file", [&](int) { return nlohmann::json{{"path", a + "/x.look"}}; }, carries("secret"), true},
      {"list_folder_command", [&](int) { return nlohmann::json{{"folder", a}}; }, carries("out.jpg"), true},
      // out.jpg exists only outside: any answer but a refusal read it.
      {"read_thumbnail_command", [&](int) { return nlohmann::json{{"path", a + "/out.jpg"}}; },
       [](const Answer& r) { return r.ok; }, false},
      {"export_look_file", [&](int i) { return nlohmann::json{{"path", a + "/w" + std::to_string(i) + ".look"}, {"json", "{}"}}; },
       carries("secret"), true},
      {"update_sidecar_command", [&](int i) { return nlohmann::json{{"path", a + "/in.jpg"}, {"rating", i % 6}}; },
       carries("secret"), true},
  };
  for (const auto& c : calls) {
    int ok = 0;
    swap_while([&] {
      for (int i = 0; i < 200; ++i) {
        Answer r = run(c.command, c.args(i));
        ok += r.ok;
        EXPECT_FALSE(c.escaped(r)) << c.command << " reached outside the roots: " << r.text;
      }
    });
    std::vector<std::string> outside_names;
    for (const auto& e : fs::directory_iterator(outside)) outside_names.push_back(e.path().filename().string());
    std::sort(outside_names.begin(), outside_names.end());
    EXPECT_EQ(outside_names, (std::vector<std::string>{"in.jpg", "out.jpg", "x.look"})) << c.command << " wrote outside the roots";
    EXPECT_EQ(slurp(outside / "x.look"), "{\"secret\":true}");
    // The swapping may stall with root/a as the link for every call; with the real folder back
    // in place the same call goes through.
    if (fs::is_symlink(root / "a"))
      ASSERT_EQ(::syscall(SYS_renameat2, AT_FDCWD, (root / "a").c_str(), AT_FDCWD, (root / "b").c_str(), RENAME_EXCHANGE), 0);
    if (c.can_succeed) {
      Answer r = run(c.command, c.args(1000));
      EXPECT_TRUE(r.ok) << c.command << " refused on the real folder: " << r.text << " (" << ok << " of 200 went through while swapping)";
    }
  }
}

TEST_F(ScopeSwap, OrdinaryLinksInsideARootKeepWorking) {
  fs::create_directory_symlink(root / "a", root / "home" / "looks");
  Answer r = run("import_look_file", {{"path", (root / "home" / "looks" / "x.look").string()}});
  ASSERT_TRUE(r.ok) << r.text;
  EXPECT_NE(r.text.find("inside"), std::string::npos);
  Answer w = run("export_look_file", {{"path", (root / "home" / "looks" / "new.look").string()}, {"json", "{\"n\":2}"}});
  ASSERT_TRUE(w.ok) << w.text;
  EXPECT_EQ(slurp(root / "a" / "new.look"), "{\"n\":2}");
  // A link inside a root that points outside is still refused.
  Answer out = run("import_look_file", {{"path", (root / "b" / "x.look").string()}});
  EXPECT_NE(out.text.find("outside allowed scope"), std::string::npos) << out.text;
}

}  // namespace
}  // namespace orvelo

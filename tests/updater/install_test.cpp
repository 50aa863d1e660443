// Unpacking a package beside the installation and swapping it in.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/updater.h"
#include "updater/support.h"

using namespace orvelo::platform::updater;
using namespace updater_test;

namespace {

// Most refused packages below carry this valid entry too, so their refusal comes from the other
// entries and not from a missing program. The version it prints differs from the installed 1.0.18,
// which makes a swap visible in the file's content.
const Entry kProgram{Entry::File, "orvelo", "#!/bin/sh\necho 1.0.19\n", 0755};

// An installation folder with the running version and a file the package does not carry.
struct Installation {
  TempDir dir;
  // The installation is a subfolder, so a snapshot of dir also shows anything written beside it.
  // It is built from dir, which must therefore stay declared first.
  fs::path root = dir.path / "Orvelo";
  Installation() {
    write_text(root / "orvelo", "#!/bin/sh\necho 1.0.18\n", fs::perms(0755));
    write_text(root / "models" / "u2netp.onnx", "old model");
    // This file lies in a folder that the package of the swap test does carry, unlike the notes
    // file at the top level; the two show that replacement works on whole top-level entries.
    write_text(root / "models" / "extra.onnx", "old extra");
    write_text(root / "user-notes.txt", "kept");
  }
  // The staging folder's names left in the installation.
  std::vector<std::string> staging_left() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root))
      if (e.path().filename().string().rfind(".orvelo-update-", 0) == 0) names.push_back(e.path().filename());
    return names;
  }
};

// Gives one sorted line per entry: a folder as its path, a file as "path = content", a link as
// "path -> target". Two snapshots are equal only if names, contents and link targets agree;
// permissions and hard link counts are not part of a line.
std::vector<std::string> tree_of(const fs::path& root) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string line = it->path().lexically_relative(root).string();
    // Links are tested first because is_regular_file follows them, and a link to a file would
    // otherwise be listed as a file.
    if (it->is_symlink()) line += " -> " + fs::read_symlink(it->path()).string();
    else if (it->is_regular_file()) line += " = " + read_text(it->path());
    out.push_back(line);
  }
  // Directory iteration has no fixed order, so unsorted lists could not be compared.
  std::sort(out.begin(), out.end());
  return out;
}

// The staging folder is removed whether unpacking succeeds or fails, so a later snapshot shows
// only what escaped it. The package file itself stays in dir for the caller to remove. A staging
// folder that can't be made is returned as the error.
Outcome unpack(Installation& inst, const std::vector<Entry>& entries, const InstallLimits& limits = {}) {
  const fs::path package = inst.dir.path / "package.tar.gz";
  fs::remove(package);
  write_package(package, entries);
  auto staging = make_staging_dir(inst.root);
  if (!staging) return orvelo::fail(staging.error());
  auto r = unpack_package(package, *staging, "orvelo", limits);
  fs::remove_all(*staging);
  return r;
}

}  // namespace

struct RefusedCase {
  // Becomes the last part of the test's name, so it may hold only letters, digits and underscores
  // and must be unique in the table.
  const char* name;
  std::vector<Entry> entries;
  // A fragment that the error message must contain, which ties each refusal to its intended
  // reason.
  const char* error;
};

class RefusedPackage : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedPackage, IsRefusedAndNothingLandsOutsideTheStagingFolder) {
  const auto& c = GetParam();
  Installation inst;
  const auto before = tree_of(inst.dir.path);
  // The limits are 1 MiB of unpacked data and 50 entries, low enough for small packages to exceed
  // them.
  auto r = unpack(inst, c.entries, InstallLimits{1 << 20, 50});
  ASSERT_FALSE(r) << "the package was accepted";
  EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
  // The package was written after the first snapshot and would show up as a difference.
  fs::remove(inst.dir.path / "package.tar.gz");
  EXPECT_EQ(tree_of(inst.dir.path), before);
}

// Link targets have to be judged by following other links, not as text. With self -> ".", the
// target self/../evil looks like evil inside the tree, but self is already the top and ".." leaves
// it. Likewise a/b/x -> ../top/../y goes to a, through a/top to the top, then out. A hard link to
// a link is refused too: ../x stays inside from a/b, but the same target under the top-level name
// l2 would point outside.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedPackage,
    testing::Values(
        RefusedCase{"absolute_path", {kProgram, {Entry::File, "/tmp/orvelo-updater-evil", "x"}}, "absolute path"},
        RefusedCase{"dot_dot", {kProgram, {Entry::File, "../evil", "x"}}, "\"..\""},
        RefusedCase{"dot_dot_inside", {kProgram, {Entry::File, "models/../../evil", "x"}}, "\"..\""},
        RefusedCase{"absolute_link", {kProgram, {Entry::Symlink, "lib", "/etc"}}, "points outside"},
        RefusedCase{"link_up_and_out", {kProgram, {Entry::Symlink, "models/up", "../../evil"}}, "points outside"},
        RefusedCase{"link_out_through_a_link_to_the_top",
                    {kProgram, {Entry::Symlink, "self", "."}, {Entry::Symlink, "out", "self/../evil"}},
                    "points outside"},
        RefusedCase{"link_out_through_a_deeper_link",
                    {kProgram, {Entry::Dir, "a/b"}, {Entry::Symlink, "a/top", ".."}, {Entry::Symlink, "a/b/x", "../top/../y"}},
                    "points outside"},
        RefusedCase{"link_loop", {kProgram, {Entry::Symlink, "p", "q/x"}, {Entry::Symlink, "q", "p"}}, "points outside"},
        RefusedCase{"file_written_through_a_link",
                    {kProgram, {Entry::Dir, "sub"}, {Entry::Symlink, "alias", "sub"}, {Entry::File, "alias/f", "x"}},
                    "writes through a link"},
        RefusedCase{"hard_link_out", {kProgram, {Entry::Hardlink, "passwd", "../../../etc/passwd"}}, "\"..\""},
        RefusedCase{"hard_link_to_a_link",
                    {kProgram, {Entry::Dir, "a/b"}, {Entry::Symlink, "a/b/l", "../x"}, {Entry::Hardlink, "l2", "a/b/l"}},
                    "hard link that is not to a file"},
        RefusedCase{"fifo", {kProgram, {Entry::Fifo, "pipe"}}, "not a file, folder or link"},
        RefusedCase{"twice", {kProgram, {Entry::File, "a", "1"}, {Entry::File, "a", "2"}}, "twice"},
        RefusedCase{"reserved_name", {kProgram, {Entry::File, ".orvelo-update-x/f", "x"}}, "reserved name"},
        RefusedCase{"no_program", {{Entry::File, "models/u2netp.onnx", "m"}}, "does not contain the program file orvelo"},
        RefusedCase{"program_is_a_folder", {{Entry::Dir, "orvelo"}}, "does not contain the program file"},
        RefusedCase{"program_is_a_link", {{Entry::File, "bin/orvelo", "x", 0755}, {Entry::Symlink, "orvelo", "bin/orvelo"}},
                    "does not contain the program file"},
        RefusedCase{"program_not_executable", {{Entry::File, "orvelo", "#!/bin/sh\n", 0644}}, "not executable"},
        RefusedCase{"too_large", {kProgram, {Entry::File, "big", std::string(2 << 20, 'x')}}, "unpacks to more than"},
        RefusedCase{"too_many_entries",
                    [] {
                      std::vector<Entry> e{kProgram};
                      // With the program this makes 61 entries, and one byte each keeps the total
                      // far below the size limit.
                      for (int i = 0; i < 60; ++i) e.push_back({Entry::File, "f" + std::to_string(i), "x"});
                      return e;
                    }(),
                    "more than 50 entries"}),
    [](const testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

TEST(Install, NotAnArchiveIsRefused) {
  Installation inst;
  write_text(inst.dir.path / "package.tar.gz", "this is not a tar archive at all, just some text that goes on");
  auto staging = make_staging_dir(inst.root);
  ASSERT_TRUE(staging);
  auto r = unpack_package(inst.dir.path / "package.tar.gz", *staging, "orvelo");
  EXPECT_FALSE(r);
  fs::remove_all(*staging);
}

// Names with a leading "./" and an entry for the top folder itself are accepted. The link
// lib/model uses ".." yet is allowed, because from lib it leads only up to the top and into
// models.
TEST(Install, SwapsTheNewEntriesInAndKeepsWhatThePackageDoesNotCarry) {
  Installation inst;
  const std::vector<Entry> entries{
      {Entry::Dir, "./"},
      {Entry::File, "./models/u2netp.onnx", "new model"},
      {Entry::File, "lib/libfoo.so.1", "library"},
      {Entry::Symlink, "lib/libfoo.so", "libfoo.so.1"},
      {Entry::Symlink, "lib/model", "../models/u2netp.onnx"},
      {Entry::Hardlink, "lib/libfoo-copy.so.1", "lib/libfoo.so.1"},
      kProgram,
  };
  write_package(inst.dir.path / "package.tar.gz", entries);
  auto staging = make_staging_dir(inst.root);
  ASSERT_TRUE(staging) << staging.error();
  // Only the owner may enter the staging folder, so other users can't reach the files before they
  // are swapped in.
  EXPECT_EQ(fs::status(*staging).permissions() & fs::perms::all, fs::perms::owner_all);

  auto r = unpack_package(inst.dir.path / "package.tar.gz", *staging, "orvelo");
  ASSERT_TRUE(r) << r.error();
  r = swap_into_installation(*staging, inst.root, "orvelo");
  ASSERT_TRUE(r) << r.error();
  // A staging folder still in the installation would add lines to the tree compared next.
  fs::remove_all(*staging);

  // The folder models was replaced as a whole, so extra.onnx is gone, while user-notes.txt stays
  // because the package has no top-level entry of that name.
  EXPECT_EQ(tree_of(inst.root), (std::vector<std::string>{
                                    "lib",
                                    "lib/libfoo-copy.so.1 = library",
                                    "lib/libfoo.so -> libfoo.so.1",
                                    "lib/libfoo.so.1 = library",
                                    "lib/model -> ../models/u2netp.onnx",
                                    "models",
                                    "models/u2netp.onnx = new model",
                                    "orvelo = #!/bin/sh\necho 1.0.19\n",
                                    "user-notes.txt = kept",
                                }));
  EXPECT_EQ(read_text(inst.root / "lib" / "model"), "new model");
  struct stat st{};
  ASSERT_EQ(stat((inst.root / "orvelo").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((inst.root / "lib" / "libfoo.so.1").c_str(), &st), 0);
  // Both library names still share one inode after the move; separate copies would each count 1.
  EXPECT_EQ(st.st_nlink, 2u);
}

// Mode 06777 loses the set-id bits 06000 and the write bits 0022 and ends as 0755; the folder goes
// from 0777 to 0755.
TEST(Install, PermissionsLoseSetIdAndWriteForOthers) {
  Installation inst;
  write_package(inst.dir.path / "p.tar", {{Entry::File, "orvelo", "#!/bin/sh\n", 06777}, {Entry::Dir, "d", "", 0777}},
                false);
  auto staging = make_staging_dir(inst.root);
  ASSERT_TRUE(staging);
  ASSERT_TRUE(unpack_package(inst.dir.path / "p.tar", *staging, "orvelo"));
  struct stat st{};
  ASSERT_EQ(stat((*staging / "tree" / "orvelo").c_str(), &st), 0);
  // The mask 07777 keeps the set-id bits in the comparison; 0777 would hide them.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(stat((*staging / "tree" / "d").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  fs::remove_all(*staging);
}

TEST(Install, AFailedMovePutsBackWhatWasAlreadyMoved) {
  Installation inst;
  write_package(inst.dir.path / "p.tar.gz",
                {{Entry::File, "models/u2netp.onnx", "new model"}, {Entry::File, "added.txt", "new"}, kProgram});
  // Taken before the staging folder exists, and compared only after that folder is removed.
  const auto before = tree_of(inst.root);
  auto staging = make_staging_dir(inst.root);
  ASSERT_TRUE(staging);
  ASSERT_TRUE(unpack_package(inst.dir.path / "p.tar.gz", *staging, "orvelo"));
  // The program goes last; without it in the tree its move fails after the others went in.
  fs::rename(*staging / "tree" / "orvelo", *staging / "orvelo.held");
  auto r = swap_into_installation(*staging, inst.root, "orvelo");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("orvelo"), std::string::npos) << r.error();
  fs::remove_all(*staging);
  // The rollback has to undo both kinds of move: the old models folder returns with extra.onnx in
  // it, and added.txt, which had no predecessor, disappears.
  EXPECT_EQ(tree_of(inst.root), before);
}

#include "core/pseudo_file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "fake_app.h"

namespace orvelo {
namespace {

// The type the mount table gives the file system mounted at `dir`, or "" when none is.
std::string mount_type(const std::string& dir) {
  std::ifstream in("/proc/self/mountinfo");
  std::string type;
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string id, parent, dev, root, point, word;
    f >> id >> parent >> dev >> root >> point;
    while (f >> word && word != "-") {
    }
    if (point == dir) f >> type;
  }
  return type;
}

TEST(PseudoFileSystem, KernelStateIsToldApartFromFilesByTheFileSystemType) {
  TempDir dir;
  const struct {
    std::string path;
    std::optional<std::string> kind;
  } cases[] = {
      {"/proc/self/environ", "proc"},
      {"/proc/no-such-entry/below", "proc"},  // a missing path: its nearest existing ancestor
      {"/sys/kernel", "sysfs"},
      {dir.path.string(), std::nullopt},
      {(dir.path / "missing" / "a.jpg").string(), std::nullopt},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::pseudo_file_system(c.path), c.kind) << c.path;
  // devtmpfs tells statfs it is tmpfs; /dev/shm beside it is a real tmpfs.
  if (mount_type("/dev") == "devtmpfs") EXPECT_EQ(platform::pseudo_file_system("/dev/null"), "devtmpfs");
  if (mount_type("/dev/shm") == "tmpfs") EXPECT_EQ(platform::pseudo_file_system("/dev/shm"), std::nullopt);
  if (mount_type("/dev/pts") == "devpts") EXPECT_EQ(platform::pseudo_file_system("/dev/pts"), "devpts");

  const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(platform::pseudo_file_system_of(fd), "proc");
  ::close(fd);
}

}  // namespace
}  // namespace orvelo

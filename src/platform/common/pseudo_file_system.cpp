#include "core/pseudo_file_system.h"

#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <utility>

namespace fs = std::filesystem;

namespace orvelo::platform {
namespace {

// File system types whose files are the kernel's view of processes, devices and settings.
struct PseudoType {
  unsigned long magic;
  const char* name;
};
constexpr PseudoType kPseudoTypes[] = {
    {PROC_SUPER_MAGIC, "proc"},
    {SYSFS_MAGIC, "sysfs"},
    {DEVPTS_SUPER_MAGIC, "devpts"},
    {DEBUGFS_MAGIC, "debugfs"},
    {TRACEFS_MAGIC, "tracefs"},
    {SECURITYFS_MAGIC, "securityfs"},
    {CGROUP_SUPER_MAGIC, "cgroup"},
    {CGROUP2_SUPER_MAGIC, "cgroup2"},
    {BPF_FS_MAGIC, "bpf"},
    {PSTOREFS_MAGIC, "pstore"},
    {EFIVARFS_MAGIC, "efivarfs"},
    {SELINUX_MAGIC, "selinuxfs"},
    {SMACK_MAGIC, "smackfs"},
    {BINFMTFS_MAGIC, "binfmt_misc"},
    {NSFS_MAGIC, "nsfs"},
    {USBDEVICE_SUPER_MAGIC, "usbfs"},
    {RDTGROUP_SUPER_MAGIC, "resctrl"},
    {OPENPROM_SUPER_MAGIC, "openpromfs"},
    {0x62656570, "configfs"},
    {0x65735543, "fusectl"},
    {0x19800202, "mqueue"},
};

// devtmpfs reports the type of tmpfs (or ramfs) to statfs, so its mounts are told apart by their
// device in the mount table. Devices seen there are remembered; an unknown one reads it again.
class DevtmpfsDevices {
 public:
  bool contains(dev_t dev) {
    std::lock_guard lock(mu_);
    if (!devtmpfs_.count(dev) && !others_.count(dev)) reload();
    return devtmpfs_.count(dev) > 0;
  }

 private:
  void reload() {
    std::ifstream in("/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
      // "id parent major:minor root mount-point options [optional fields] - type source options"
      std::istringstream fields(line);
      std::string id, parent, device, word;
      fields >> id >> parent >> device;
      while (fields >> word && word != "-") {
      }
      std::string type;
      fields >> type;
      unsigned major = 0, minor = 0;
      if (std::sscanf(device.c_str(), "%u:%u", &major, &minor) != 2) continue;
      (type == "devtmpfs" ? devtmpfs_ : others_).insert(makedev(major, minor));
    }
  }
  std::mutex mu_;
  std::set<dev_t> devtmpfs_, others_;
};

std::optional<std::string> classify(const struct statfs& sfs, dev_t dev) {
  for (const auto& t : kPseudoTypes)
    if (static_cast<unsigned long>(sfs.f_type) == t.magic) return t.name;
  if (static_cast<unsigned long>(sfs.f_type) == TMPFS_MAGIC || static_cast<unsigned long>(sfs.f_type) == RAMFS_MAGIC) {
    static DevtmpfsDevices devices;
    if (devices.contains(dev)) return "devtmpfs";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> pseudo_file_system(const fs::path& path) {
  fs::path p = path;
  for (;;) {
    struct statfs sfs;
    struct stat st;
    if (::statfs(p.c_str(), &sfs) == 0 && ::stat(p.c_str(), &st) == 0) return classify(sfs, st.st_dev);
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    if (!p.has_parent_path() || p.parent_path() == p) return std::nullopt;
    p = p.parent_path();
  }
}

std::optional<std::string> pseudo_file_system_of(int fd) {
  struct statfs sfs;
  struct stat st;
  if (::fstatfs(fd, &sfs) != 0 || ::fstat(fd, &st) != 0) return std::nullopt;
  return classify(sfs, st.st_dev);
}

}  // namespace orvelo::platform

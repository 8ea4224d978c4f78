// A Linux host under a temporary root for the md and mount helpers: NVMe
// namespaces with their subsystem NQNs in sysfs, md arrays with their members,
// states and sizes, the by-id links, and the answers "mdadm" gives.
#pragma once

#include "internal/mdutil/md_config.h"
#include "pkg/common/host.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace kavroctl::testing {

struct MdMember {
  // Directory name of the member below the array's "md" directory, and also the target of its "rd"
  // link.
  std::string link;  // "dev-nvme0n1p1"; empty: an unreadable member
  std::string state = "in_sync";
  // "none" stands for a member that has nothing to recover; a number marks it as rebuilding even
  // while its state is "in_sync".
  std::string recovery_start = "none";
};

struct MdArray {
  std::string name;  // "md127"
  std::string uuid;
  std::vector<MdMember> members;
  std::string array_state = "clean";
  std::string degraded = "0";
  std::string sync_completed = "none";
  // Units of 512 bytes as in the sysfs "size" file, so the default of 2048 is 1 MiB.
  uint64_t sectors = 2048;
  std::string level = "raid1";
};

class MdHostFixture {
 public:
  explicit MdHostFixture(std::filesystem::path root) : root_(std::move(root)) {
    std::filesystem::create_directories(root_ / "var/lock");
    std::filesystem::create_directories(root_ / "sys/block");
  }

  // The runner holds the same answer map as the fixture, not a snapshot. Arrays added after this
  // call are still answered, which MdServiceCtlTest needs because it takes the runner in SetUp,
  // before a test adds arrays.
  common::Host host() const {
    auto answers = mdadm_;
    common::Host h;
    h.root = root_.string();
    h.run = [answers](const std::vector<std::string>& argv, bool) {
      common::ProgramResult r;
      // Answers only a six-word mdadm command whose last word is a known device path. Everything
      // else fails like a program that exits with 1.
      if (argv.size() == 6 && argv[0] == "mdadm") {
        auto it = answers->find(argv[5]);
        if (it != answers->end()) {
          r.output = it->second;
          return r;
        }
      }
      r.error = "exit status 1";
      return r;
    };
    return h;
  }

  void write(const std::string& rel, const std::string& text) const {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string read(const std::string& rel) const {
    std::ifstream in(root_ / rel, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Creating a link that already exists throws, so one fixture cannot take the same array name or
  // uuid twice.
  void link(const std::string& rel, const std::string& target) const {
    auto p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
  }

  void add_nvme(const std::string& name, const std::string& nqn) const {
    write("sys/block/" + name + "/device/subsysnqn", nqn + "\n");
  }

  void add_array(const MdArray& a) const {
    std::string md = "sys/devices/virtual/block/" + a.name + "/md/";
    for (size_t i = 0; i < a.members.size(); ++i) {
      const MdMember& m = a.members[i];
      // An unreadable member gets no files and no "rd" link, but keeps its slot: later members
      // keep their index and MD_DEVICES still counts it.
      if (m.link.empty()) continue;
      write(md + m.link + "/state", m.state + "\n");
      write(md + m.link + "/recovery_start", m.recovery_start + "\n");
      link(md + "rd" + std::to_string(i), m.link);
    }
    write(md + "array_state", a.array_state + "\n");
    write(md + "degraded", a.degraded + "\n");
    write(md + "sync_completed", a.sync_completed + "\n");
    write("sys/devices/virtual/block/" + a.name + "/size", std::to_string(a.sectors) + "\n");
    // The target is relative to dev/disk/by-id, so "../../md127" leads to dev/md127. That node is
    // not created here.
    link("dev/disk/by-id/md-uuid-" + a.uuid, "../../" + a.name);
    (*mdadm_)["/dev/" + a.name] = "MD_LEVEL=" + a.level + "\nMD_DEVICES=" + std::to_string(a.members.size()) +
                                  "\nMD_METADATA=1.2\nMD_UUID=" + a.uuid + "\nMD_NAME=host:" + a.name + "\n";
  }

  // Writes the bytes directly, without the lock that changes through mdutil take, so it also works
  // when var/lock has been removed.
  void save(const ::kvapi::MDConfig& config) const {
    std::string data;
    config.SerializeToString(&data);
    write("etc/kavro/kavro_md.conf", data);
  }

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  std::shared_ptr<std::map<std::string, std::string>> mdadm_ = std::make_shared<std::map<std::string, std::string>>();
};

}  // namespace kavroctl::testing

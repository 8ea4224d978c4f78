/*
 * Works out the state of Linux md arrays from mdadm output and sysfs files, and maps it to the
 * state names of drives and groups. get_md_info gathers one array's facts; the uuid functions find
 * the array's device and pass it on. get_pd_state joins an NQN's device path with the member
 * states of each array in the group, and get_dg_state sums up those drive results. Nothing is
 * cached between calls, so each answer reads the system again.
 */
#include "internal/mdutil/md_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <vector>

namespace kavroctl::mdutil {

namespace fs = std::filesystem;

namespace {

bool read_text(const std::string& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream buf;
  buf << in.rdbuf();
  text = buf.str();
  return true;
}

std::string read_trimmed(const std::string& path) {
  std::string text;
  if (!read_text(path, text)) return {};
  return trim_space(text);
}

// Accepts digits only, since stoull by itself would also take a sign or trailing text. A number
// too large for 64 bits makes it throw, which counts as a failed parse.
bool parse_u64(const std::string& text, uint64_t& value) {
  std::string t = trim_space(text);
  if (t.empty() || t.find_first_not_of("0123456789") != std::string::npos) return false;
  try {
    value = std::stoull(t);
  } catch (...) {
    return false;
  }
  return true;
}

// "nvme0n1p1" -> "nvme0n1"; other names stay as they are.
std::string without_partition(const std::string& name) {
  if (name.rfind("nvme", 0) != 0) return name;
  // Without a 'p', find returns npos and substr keeps the whole name.
  return name.substr(0, name.find('p'));
}

}  // namespace

std::string trim_space(const std::string& text) {
  size_t b = text.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  size_t e = text.find_last_not_of(" \t\r\n\v\f");
  return text.substr(b, e - b + 1);
}

std::string trim_right_blanks(const std::string& text) {
  size_t e = text.find_last_not_of(' ');
  return e == std::string::npos ? std::string() : text.substr(0, e + 1);
}

// Runs mdadm for the array's fixed properties, then reads sysfs for members, sync state and size.
// A failed mdadm run or an unreadable size fails the whole call; an unreadable member only leaves
// its slot empty.
common::Parsed<MD> get_md_info(const common::Host& host, const std::string& path) {
  using Result = common::Parsed<MD>;
  std::string name = fs::path(path).filename().string();
  std::string md_dir = host.path("/sys/devices/virtual/block/" + name + "/md/");

  common::ProgramResult detail = host.run({"mdadm", "--misc", "--query", "--detail", "-Y", path}, false);
  if (!detail.ok()) return Result::fail("failed to get MD info");

  Result r;
  MD& md = r.value;
  std::istringstream lines(detail.output);
  for (std::string line; std::getline(lines, line);) {
    auto eq = line.find('=');
    // Lines that are not key=value pairs are skipped.
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (key == "MD_LEVEL") {
      md.level = value;
    } else if (key == "MD_DEVICES") {
      try {
        size_t used = 0;
        md.nr_devices = std::stoi(value, &used);
        // stoi stops at the first non-digit, so "4x" would pass as 4; comparing the used length
        // turns it into 0, and the member loop then does not run.
        if (used != value.size()) md.nr_devices = 0;
      } catch (...) {
        md.nr_devices = 0;
      }
    } else if (key == "MD_UUID") {
      md.uuid = value;
    } else if (key == "MD_NAME") {
      md.name = value;
    } else if (key == "MD_METADATA") {
      md.metadata = value;
    }
  }

  for (int i = 0; i < md.nr_devices; ++i) {
    std::string member = md_dir + "rd" + std::to_string(i);
    std::error_code ec;
    std::string link = fs::read_symlink(member, ec).string();
    auto dash = link.find('-');
    if (ec || dash == std::string::npos) {
      // The slot stays in the list with an empty path but gets no device_state entry, so
      // get_pd_state finds no match for that drive.
      md.devices[i] = "";
      continue;
    }
    // The link's text is cut between its first two dashes: "dev-nvme0n1p1" gives "nvme0n1p1".
    std::string dev = link.substr(dash + 1);
    dev = dev.substr(0, dev.find('-'));
    md.devices[i] = "/dev/" + dev;
    std::string state = read_trimmed(member + "/state");
    std::string recovery;
    // A recovery_start other than "none" means the member is not fully recovered, so "rebuild"
    // replaces whatever the state file said. An unreadable file is treated the same way.
    if (!read_text(member + "/recovery_start", recovery) || trim_space(recovery) != "none") state = "rebuild";
    // Keyed by the whole drive, because get_pd_state looks up the namespace path: member
    // "/dev/nvme0n1p1" is stored under "/dev/nvme0n1".
    md.device_state["/dev/" + without_partition(dev)] = state;
  }

  std::string array_state = read_trimmed(md_dir + "array_state");
  std::string degraded = read_trimmed(md_dir + "degraded");
  std::string sync = read_trimmed(md_dir + "sync_completed");
  if (array_state == "inactive") {
    md.state = "OFFLINE";
  } else if (degraded != "1") {
    md.state = "OPTIMAL";
  } else if (sync == "none") {
    md.state = "DEGRADED";
  } else if (sync == "delayed") {
    md.state = "REBUILD (pending)";
  } else {
    md.state = "REBUILD";
    // A text such as "500 / 1000" gives position 500 and 50 percent; parse_u64 trims the blanks
    // round the slash. Text that does not parse leaves the position and percentage as they were.
    auto slash = sync.find('/');
    uint64_t done = 0;
    uint64_t total = 0;
    if (slash != std::string::npos && parse_u64(sync.substr(0, slash), done) &&
        parse_u64(sync.substr(slash + 1), total)) {
      md.sync_pos = done;
      md.sync_status = total == 0 ? 0 : 100.0 * static_cast<double>(done) / static_cast<double>(total);
    }
  }

  uint64_t sectors = 0;
  std::string size_text;
  if (!read_text(host.path("/sys/devices/virtual/block/" + name + "/size"), size_text) ||
      !parse_u64(size_text, sectors)) {
    return Result::fail("failed to get MD size");
  }
  // sysfs gives the size in units of 512 bytes whatever the device's block size, so 2048 becomes
  // 1048576 bytes.
  md.capacity = sectors * 512;
  return r;
}

common::Parsed<std::string> md_dev_path_by_uuid(const common::Host& host, const std::string& uuid) {
  std::error_code ec;
  fs::path target = fs::read_symlink(host.path("/dev/disk/by-id/md-uuid-" + uuid), ec);
  if (ec) return common::Parsed<std::string>::fail("failed to get MD id");
  common::Parsed<std::string> r;
  // Only the last part of the link's target is used, so "../../md127" becomes "/dev/md127".
  r.value = "/dev/" + target.filename().string();
  return r;
}

common::Parsed<MD> get_md_info_by_uuid(const common::Host& host, const std::string& uuid) {
  auto dev = md_dev_path_by_uuid(host, uuid);
  if (!dev.ok()) return common::Parsed<MD>::fail(dev.error);
  return get_md_info(host, dev.value);
}

std::string md_vd_state_text(const common::Host& host, const std::string& uuid) {
  auto md = get_md_info_by_uuid(host, uuid);
  if (!md.ok()) return "OFFLINE";
  // Only a running rebuild gets a percentage; "REBUILD (pending)" is a different text and passes
  // through as it is.
  if (md.value.state == "REBUILD") return fmt::format("{} ({:2.2f}%)", md.value.state, md.value.sync_status);
  return md.value.state;
}

common::Parsed<std::string> get_nvme_device_path(const common::Host& host, const std::string& nqn) {
  using Result = common::Parsed<std::string>;
  // The name must end after the namespace number, which leaves out partitions such as "nvme0n1p1".
  static const std::regex NAMESPACE_NAME("nvme[0-9]+n[0-9]+$");
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(host.path("/sys/block"), ec), end; !ec && it != end; it.increment(ec)) {
    names.push_back(it->path().filename().string());
  }
  if (ec) return Result::fail(fmt::format("open /sys/block: {}", ec.message()));
  // Directory order is unspecified, so sorting makes the choice repeatable when several namespaces
  // share the NQN. The order is by text: "nvme10n1" comes before "nvme2n1".
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (!std::regex_search(name, NAMESPACE_NAME)) continue;
    std::string subsys;
    // sysfs ends the value with a line end, which is no part of the NQN.
    if (!read_text(host.path("/sys/block/" + name + "/device/subsysnqn"), subsys)) continue;
    if (trim_space(subsys) == nqn) {
      Result r;
      r.value = "/dev/" + name;
      return r;
    }
  }
  return Result::fail(fmt::format("subnqn {} not found", nqn));
}

// Checks the drive in the array of each virtual drive and returns the first result that is not
// "ONLINE". A drive that is present in a group without virtual drives is therefore "ONLINE".
std::string get_pd_state(const common::Host& host, const ::kvapi::MDDriveGroup& dg, const std::string& nqn) {
  auto dev = get_nvme_device_path(host, nqn);
  if (!dev.ok()) return "MISSING";
  for (const auto& [vd_id, vd] : dg.vds()) {
    auto md = get_md_info_by_uuid(host, vd.md_uuid());
    if (!md.ok()) return "MISSING";
    std::string result;
    auto it = md.value.device_state.find(dev.value);
    if (it == md.value.device_state.end()) {
      result = "OFFLINE";
    } else if (it->second.empty()) {
      result = "MISSING";
    } else if (it->second == "spare") {
      result = "HOTSPARE";
    } else if (it->second == "faulty" || it->second == "blocked") {
      result = "FAILED";
    } else if (it->second == "in_sync" || it->second == "writemostly") {
      result = "ONLINE";
    } else if (it->second == "rebuild") {
      result = "REBUILD";
    } else {
      result = "UNKNOWN";
    }
    if (result != "ONLINE") return result;
  }
  return "ONLINE";
}

// One rebuilding drive decides the result at once. Otherwise drives that are not online are
// counted: with four drives, none gives "OPTIMAL", one to three "DEGRADED", and four "OFFLINE".
std::string get_dg_state(const common::Host& host, const ::kvapi::MDDriveGroup& dg) {
  size_t not_online = 0;
  for (const auto& [pd_id, nqn] : dg.pds()) {
    // The stored NQN is trimmed because get_nvme_device_path compares it with a trimmed sysfs
    // value.
    std::string state = get_pd_state(host, dg, trim_space(nqn));
    if (state == "REBUILD") return "REBUILD";
    if (state != "ONLINE") ++not_online;
  }
  if (not_online == 0) return "OPTIMAL";
  if (not_online < static_cast<size_t>(dg.pds_size())) return "DEGRADED";
  return "OFFLINE";
}

}  // namespace kavroctl::mdutil

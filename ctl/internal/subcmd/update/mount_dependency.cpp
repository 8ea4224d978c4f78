/*
 * Keeps systemd drop-ins in step with the file systems that sit on virtual drives.
 * depended_mount_points reads the file-system table and picks the mount points;
 * update_mount_dropins takes that list, first removes drop-ins no longer wanted and then writes
 * the wanted ones. The two escape functions translate between mount points and unit names, so the
 * directory names alone tell which mount point a drop-in belongs to.
 */
#include "internal/subcmd/update/mount_dependency.h"

#include "pkg/common/atomic_file.h"
#include "pkg/common/devices.h"
#include "pkg/common/fstab.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kavroctl::subcmd {

namespace fs = std::filesystem;

namespace {

const char* SYSTEMD_DIR = "/etc/systemd/system/";
const char* MOUNT_DIR_SUFFIX = ".mount.d";
const char* DROPIN_NAME = "override.conf";

bool read_all(const fs::path& path, std::string& text) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream buf;
  buf << in.rdbuf();
  text = buf.str();
  return !in.bad();
}

}  // namespace

std::string systemd_escape_path(const std::string& path) {
  // Leading, trailing and doubled slashes carry no meaning in a path.
  std::vector<std::string> parts;
  std::string cur;
  for (char c : path) {
    if (c == '/') {
      if (!cur.empty()) parts.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) parts.push_back(cur);
  // The root directory has no parts left, and systemd names it "-".
  if (parts.empty()) return "-";
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) joined += (i > 0 ? "/" : "") + parts[i];

  std::string out;
  for (size_t i = 0; i < joined.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(joined[i]);
    // A slash becomes "-", so a real "-" must be written as an escape or the name could not be
    // mapped back. A dot is escaped only at the very start: "/.snap" gives "\x2esnap", but "/a/.b"
    // gives "a-.b".
    if (c == '/') {
      out += '-';
    } else if ((c == '.' && i == 0) || !(std::isalnum(c) || c == ':' || c == '_' || c == '.')) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string systemd_unescape_path(const std::string& unit) {
  if (unit == "-") return "/";
  std::string out = "/";
  for (size_t i = 0; i < unit.size(); ++i) {
    if (unit[i] == '-') {
      out += '/';
    } else if (unit[i] == '\\' && i + 3 < unit.size() && unit[i + 1] == 'x' && std::isxdigit(unit[i + 2]) &&
               std::isxdigit(unit[i + 3])) {
      // The decoded byte goes straight to the output, so a "\x2d" yields "-" and is not taken for
      // a slash. The loop's own step adds one to the three skipped here, passing all four
      // characters.
      out += static_cast<char>(std::stoi(unit.substr(i + 2, 2), nullptr, 16));
      i += 3;
    } else {
      out += unit[i];
    }
  }
  return out;
}

std::string mount_dropin_path(const std::string& mount_point) {
  return std::string(SYSTEMD_DIR) + systemd_escape_path(mount_point) + MOUNT_DIR_SUFFIX + "/" + DROPIN_NAME;
}

common::Parsed<std::vector<std::string>> depended_mount_points(const common::Host& host) {
  using Result = common::Parsed<std::vector<std::string>>;
  std::string text;
  if (!read_all(host.path("/etc/fstab"), text)) {
    return Result::fail(fmt::format("open /etc/fstab: {}", std::strerror(errno)));
  }
  Result r;
  for (const auto& entry : common::parse_fstab(text)) {
    auto name = common::get_fstab_dev_name(entry.spec, host.root);
    // An entry whose device cannot be resolved is passed over, so one such line does not fail the
    // whole listing.
    if (!name.ok()) continue;
    std::string dev = name.value;
    // A stripe-cache device counts as the device beneath it.
    if (dev.rfind("dm", 0) == 0) dev = common::get_stripecache_backend_dev(dev, host.run, host.root);
    if (dev.rfind("kvd", 0) == 0) r.value.push_back(entry.mount_point);
  }
  return r;
}

MountDependencyUpdate update_mount_dropins(const common::Host& host, const std::vector<std::string>& depended) {
  MountDependencyUpdate u;
  u.depended = depended;

  // Names are collected before anything is deleted, so the directory does not change under the
  // iterator. Sorting then makes the order of removals predictable.
  std::vector<std::string> units;
  std::error_code ec;
  for (fs::directory_iterator it(host.path(SYSTEMD_DIR), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    const std::string suffix = MOUNT_DIR_SUFFIX;
    // For "data.mount.d" the unit is "data"; a bare ".mount.d" is too short and is skipped.
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      units.push_back(name.substr(0, name.size() - suffix.size()));
    }
  }
  std::sort(units.begin(), units.end());
  for (const auto& unit : units) {
    fs::path dir = host.path(SYSTEMD_DIR + unit + MOUNT_DIR_SUFFIX);
    std::string content;
    if (!read_all(dir / DROPIN_NAME, content) || content != KAVRO_MOUNT_DROPIN) continue;
    std::string mount_point = systemd_unescape_path(unit);
    if (std::find(depended.begin(), depended.end(), mount_point) != depended.end()) continue;
    u.removed.push_back(mount_point);
    fs::remove(dir / DROPIN_NAME, ec);
    // Removing a directory this way works only when it is empty, so other drop-ins beside ours
    // keep it in place.
    fs::remove(dir, ec);
  }

  for (const auto& mount_point : depended) {
    fs::path file = host.path(mount_dropin_path(mount_point));
    fs::create_directories(file.parent_path(), ec);
    // Whole or not at all: a crash never leaves half a drop-in.
    std::string why = common::write_file_atomic(file.string(), KAVRO_MOUNT_DROPIN);
    if (!why.empty()) u.failed.emplace_back(mount_point, why);
  }
  return u;
}

}  // namespace kavroctl::subcmd

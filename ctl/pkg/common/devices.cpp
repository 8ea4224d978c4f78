/*
 * Finds the plain device name behind a mount-table spec or a stripe-cache device. One function
 * resolves the path's link and fails with the path and the reason; the other asks dmsetup, follows
 * a link in /sys/dev/block and falls back to the given name when a step yields nothing.
 */
#include "pkg/common/devices.h"

#include <filesystem>
#include <sstream>

namespace kavroctl::common {

namespace fs = std::filesystem;

Parsed<std::string> get_fstab_dev_name(const std::string& spec, const std::string& root) {
  std::string path = spec;
  if (spec.rfind("UUID=", 0) == 0) path = "/dev/disk/by-uuid/" + spec.substr(5);
  // Joined as text on purpose: the path operator "/" would let an absolute path replace root.
  fs::path p = root.empty() ? fs::path(path) : fs::path(root + path);
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (ec) return Parsed<std::string>::fail("lstat " + path + ": " + ec.message());
  if (st.type() == fs::file_type::not_found) return Parsed<std::string>::fail("lstat " + path + ": no such file");
  if (fs::is_symlink(st)) {
    p = fs::canonical(p, ec);
    if (ec) return Parsed<std::string>::fail("resolve " + path + ": " + ec.message());
  }
  Parsed<std::string> r;
  r.value = p.filename().string();
  return r;
}

std::string get_stripecache_backend_dev(const std::string& name, const ProgramRunner& run, const std::string& root) {
  ProgramResult res = run({"dmsetup", "table", "/dev/" + name}, false);
  if (!res.ok() || res.output.find("stripecache") == std::string::npos) return name;
  std::istringstream in(res.output);
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  // The fifth field is used as a sysfs device number: "0 4096 stripecache x 8:1" leads to
  // /sys/dev/block/8:1.
  if (fields.size() < 5) return name;
  fs::path link = fs::path(root + "/sys/dev/block/" + fields[4]);
  std::error_code ec;
  if (!fs::is_symlink(fs::symlink_status(link, ec)) || ec) return name;
  fs::path target = fs::canonical(link, ec);
  if (ec) return name;
  return target.filename().string();
}

}  // namespace kavroctl::common

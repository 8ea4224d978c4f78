/*
 * Emulates the dmsetup program over an in-memory table of targets. The command handler matches a
 * few exact argument forms and answers with output text and an exit code, while the other methods
 * let the emulation read the targets or set their counters. Both sides share the table under one
 * mutex.
 */
#include "kavro/emu/driver/emu_device_mapper.h"

#include <sstream>

#include "kavro/emu/machine.h"

namespace kavro::emu {

namespace {

// The info, message and status commands take a full path under this prefix; create and remove take
// the bare target name.
constexpr const char* MAPPER = "/dev/mapper/";

win32::ProgramResult failed() { return {"", 1}; }

// NAME of "/dev/mapper/NAME"; empty for anything else.
std::string mapper_name(const std::string& dev) {
  const std::string prefix = MAPPER;
  return dev.compare(0, prefix.size(), prefix) == 0 ? dev.substr(prefix.size()) : std::string();
}

}  // namespace

void EmuDeviceMapper::provide(Machine& machine) {
  auto dm = std::make_shared<EmuDeviceMapper>();
  machine.set_part("device_mapper", dm);
  std::weak_ptr<EmuDeviceMapper> weak = dm;
  // The program table holds only a weak pointer, so it does not keep the device mapper alive; once
  // that is gone, dmsetup exits with 1.
  win32::EmulatedPrograms::instance().set("dmsetup", [weak](const std::vector<std::string>& argv) {
    auto self = weak.lock();
    return self ? self->dmsetup(argv) : failed();
  });
}

// Drops the program name, then compares the argument count and fixed words exactly. An unmatched
// form, like an unknown target, gives exit code 1.
win32::ProgramResult EmuDeviceMapper::dmsetup(const std::vector<std::string>& argv) {
  const std::vector<std::string> a(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  std::scoped_lock lock(mu_);
  if (a.size() == 4 && a[0] == "create" && a[2] == "--table") {
    if (targets_.count(a[1])) return failed();
    Target t;
    t.table = a[3];
    t.dirty_blocks = new_dirty_;
    targets_[a[1]] = t;
    return {"", 0};
  }
  if (a.size() == 6 && a[0] == "info" && a[1] == "-c" && a[2] == "-o" && a[3] == "open" && a[4] == "--noheadings") {
    auto it = targets_.find(mapper_name(a[5]));
    if (it == targets_.end()) return failed();
    return {std::to_string(it->second.open_count) + "\n", 0};
  }
  if (a.size() == 4 && a[0] == "message" && a[2] == "0" && a[3] == "cleaner") {
    auto it = targets_.find(mapper_name(a[1]));
    if (it == targets_.end()) return failed();
    // The cleaner finishes at once: a target with 100 dirty blocks shows "100 0" at the end of its
    // status before this message and "100 100" after it.
    it->second.written_back = it->second.dirty_blocks;
    return {"", 0};
  }
  if (a.size() == 2 && a[0] == "status") {
    auto it = targets_.find(mapper_name(a[1]));
    if (it == targets_.end()) return failed();
    // The table's first four fields, then the write-back counters.
    std::istringstream in(it->second.table);
    std::string start, length, type, data_drives;
    in >> start >> length >> type >> data_drives;
    return {start + " " + length + " " + type + " " + data_drives + " " + std::to_string(it->second.dirty_blocks) +
                " " + std::to_string(it->second.written_back) + "\n",
            0};
  }
  if (a.size() == 2 && a[0] == "remove") {
    return targets_.erase(a[1]) ? win32::ProgramResult{"", 0} : failed();
  }
  return failed();
}

std::optional<EmuDeviceMapper::Target> EmuDeviceMapper::target(const std::string& name) const {
  std::scoped_lock lock(mu_);
  auto it = targets_.find(name);
  if (it == targets_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> EmuDeviceMapper::names() const {
  std::scoped_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, t] : targets_) out.push_back(name);
  return out;
}

void EmuDeviceMapper::set_open_count(const std::string& name, int count) {
  std::scoped_lock lock(mu_);
  auto it = targets_.find(name);
  if (it != targets_.end()) it->second.open_count = count;
}

// Applies to targets created from now on; existing ones keep the count they were created with.
void EmuDeviceMapper::set_new_target_dirty_blocks(std::uint64_t blocks) {
  std::scoped_lock lock(mu_);
  new_dirty_ = blocks;
}

}  // namespace kavro::emu

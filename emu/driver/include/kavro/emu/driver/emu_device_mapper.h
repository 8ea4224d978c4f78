// The device-mapper targets of the emulated host, reached through the helper
// program "dmsetup" (registered as an emulated program when the emulated
// driver boots; kept as the machine part "device_mapper").
//
// Understood command lines, as the stripe cache of virtual drives sends them:
//   create NAME --table TABLE           -> target NAME with that table
//   info -c -o open --noheadings DEV    -> "<open count>\n"
//   message DEV 0 cleaner               -> the write-back starts
//   status DEV                          -> "0 LEN stripecache D TOTAL DONE\n"
//   remove NAME                         -> the target goes
// DEV is "/dev/mapper/" + NAME. An unknown target or command answers
// "device-mapper: ..." on standard error only, exit code 1: nothing on
// standard output. A new target has `dirty_blocks` dirty blocks, none written
// back; the cleaner message writes them all back at once.
// One mutex guards the targets.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kavro/emu/win32/emulated_programs.h"

namespace kavro::emu {

class Machine;

class EmuDeviceMapper {
 public:
  struct Target {
    std::string table;
    int open_count = 0;
    std::uint64_t dirty_blocks = 0;
    std::uint64_t written_back = 0;
  };

  // Makes the machine's device mapper and registers "dmsetup" for it.
  static void provide(Machine& machine);

  win32::ProgramResult dmsetup(const std::vector<std::string>& argv);

  std::optional<Target> target(const std::string& name) const;
  std::vector<std::string> names() const;
  // Tests: how many openers a target has, and what a new target holds dirty.
  void set_open_count(const std::string& name, int count);
  void set_new_target_dirty_blocks(std::uint64_t blocks);

 private:
  mutable std::mutex mu_;
  std::map<std::string, Target> targets_;
  std::uint64_t new_dirty_ = 1024;
};

}  // namespace kavro::emu

// Test fixture: a fresh emulated machine in a temporary folder.
//
// It sets ProgramFiles to <root>/ProgramFiles and KAVRO_EMU_HOST to
// <root>/host.yaml, writes the description, and boots the machine; the
// destructor stops it, clears injected API failures, restores both variables and
// removes the folder. One TempHost at a time per process.
//
//   kavro::emu::TempHost host;                        // 4 NVMe drives of 1 GiB
//   kavro::emu::TempHost host({.nvme_count = 2});
//   auto driver = host.machine()->part<SomePart>("driver");
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "kavro/emu/host_description.h"
#include "kavro/emu/machine.h"

namespace kavro::emu {

class TempHost {
 public:
  struct Options {
    int nvme_count = 4;
    std::uint64_t nvme_size = 1ull << 30;
    // Changes the description before it is written (add SCSI disks, WMI facts...).
    std::function<void(HostDescription&)> edit;
    // Write the description but do not boot; call machine() to boot.
    bool defer_boot = false;
  };

  TempHost();
  explicit TempHost(Options options);
  ~TempHost();
  TempHost(const TempHost&) = delete;
  TempHost& operator=(const TempHost&) = delete;

  const std::string& root() const { return root_; }
  const std::string& program_files() const { return program_files_; }
  const std::string& description_path() const { return yaml_; }
  // The running machine (boots it when not yet running).
  std::shared_ptr<Machine> machine() const;

 private:
  std::string root_;
  std::string program_files_;
  std::string yaml_;
  std::optional<std::string> old_program_files_;
  std::optional<std::string> old_host_;
};

}  // namespace kavro::emu

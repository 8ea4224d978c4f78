// The emulated machine: its description (host_description.h), the backing images
// of its drives, and the emulated devices that come up with it.
//
// One machine runs per process. It boots on first use: through Machine::instance()
// or when a Win32 call first looks for a device (the device registry's boot hook),
// so programs need no set-up call. The description is read from the file named by
// KAVRO_EMU_HOST, else from <Program Files>/Stellamarch/emu/host.yaml; when that
// file is missing a default machine is written there first.
//
// Device libraries (emu/driver, emu/storage, ...) add a Provider; at boot every
// provider registers its devices in the Win32 device registry and may keep its
// state in the machine as a named part, which tests reach through part<T>().
// Members are thread-safe.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "kavro/emu/host_description.h"
#include "kavro/emu/image_file.h"

namespace kavro::emu {

class Machine {
 public:
  using Provider = std::function<void(Machine&)>;

  // The running machine, booted on first call.
  static std::shared_ptr<Machine> instance();
  // The running machine, or null; never boots one (for threads that serve a
  // machine and must not bring a stopped one back).
  static std::shared_ptr<Machine> current();
  // Stops the running machine: its devices leave the registry, its parts are
  // dropped. The next instance() boots again (from the files as they are then).
  static void shutdown();
  // Where the description is read from.
  static std::string description_path();
  // The install root's emulation folder: <Program Files>/Stellamarch/emu.
  static std::string emulation_folder();
  // Adds a provider run at every boot, in the order added; a second provider of
  // the same name is ignored.
  static void add_provider(const std::string& name, Provider provider);

  const HostDescription& description() const { return desc_; }
  // The backing image of a device (opened at boot), or null.
  std::shared_ptr<ImageFile> image(const std::string& device_name) const;

  template <typename T>
  std::shared_ptr<T> part(const std::string& name) const {
    std::scoped_lock lock(mu_);
    auto it = parts_.find(name);
    return it == parts_.end() ? nullptr : std::static_pointer_cast<T>(it->second);
  }
  void set_part(const std::string& name, std::shared_ptr<void> part);

  explicit Machine(HostDescription desc);

 private:
  void boot();

  HostDescription desc_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<ImageFile>> images_;
  std::map<std::string, std::shared_ptr<void>> parts_;
};

// Sets the device registry's boot hook to Machine::instance (linked into every
// program that links kavro_emu_host).
void install_machine_boot_hook();

}  // namespace kavro::emu

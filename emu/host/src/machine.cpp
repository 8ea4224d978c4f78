/*
 * Keeps the one emulated machine of the process and brings it up on demand. Machine::instance()
 * loads the description, or creates a default one, then boot() opens an image per device and runs
 * the registered providers, which add their parts. All of this happens under machine_mu, so a
 * provider must use the Machine it is handed: calling instance() or current() from it would
 * deadlock.
 */
#include "kavro/emu/machine.h"

#include <spdlog/spdlog.h>

#include <cstdlib>
#include <vector>

#include "kavro/emu/win32/device.h"
#include "kavro/emu/win32/win32.h"

namespace kavro::emu {

namespace {

// Registrations outlive any single machine: shutdown() leaves them, and the next boot runs them
// again.
struct Providers {
  std::mutex mu;
  std::vector<std::pair<std::string, Machine::Provider>> list;
};

Providers& providers() {
  static auto* p = new Providers;
  return *p;
}

std::mutex machine_mu;
std::shared_ptr<Machine>& running() {
  static auto* m = new std::shared_ptr<Machine>;
  return *m;
}

std::shared_ptr<spdlog::logger> machine_log() {
  auto l = spdlog::get("kavro_server");
  return l ? l : spdlog::default_logger();
}

}  // namespace

std::string Machine::description_path() {
  const char* env = std::getenv("KAVRO_EMU_HOST");
  if (env && *env) return env;
  return emulation_folder() + "/host.yaml";
}

std::string Machine::emulation_folder() {
  char root[MAX_PATH + 1] = {};
  SHGetSpecialFolderPathA(nullptr, root, CSIDL_PROGRAM_FILES, FALSE);
  return std::string(root) + "/Stellamarch/emu";
}

void Machine::add_provider(const std::string& name, Provider provider) {
  auto& p = providers();
  std::scoped_lock lock(p.mu);
  for (const auto& [n, f] : p.list)
    if (n == name) return;
  p.list.emplace_back(name, std::move(provider));
}

std::shared_ptr<Machine> Machine::instance() {
  std::scoped_lock lock(machine_mu);
  if (running()) return running();
  std::string path = description_path();
  HostDescription desc;
  int rc = load_host_description(path, desc);
  // Only -2 leads to a default description being written. Any other failure leaves the existing
  // file alone and gives a machine without devices.
  if (rc == -2) {
    desc = default_host_description();
    rc = save_host_description(path, desc);
    if (rc == 0) rc = load_host_description(path, desc);  // resolves the image paths
    if (rc == 0) machine_log()->info("emulated host: created the default machine at {}", path);
  }
  if (rc != 0) {
    machine_log()->error("emulated host: cannot use {} ({}); the machine has no devices", path, rc);
    desc = HostDescription{};
    desc.devices.clear();
  }
  auto machine = std::make_shared<Machine>(std::move(desc));
  // Callers on other threads still wait for machine_mu, so none of them gets the machine before
  // boot() is done.
  running() = machine;
  // The devices the providers add must not trigger another boot.
  win32::DeviceRegistry::instance().mark_booted();
  machine->boot();
  return machine;
}

std::shared_ptr<Machine> Machine::current() {
  std::scoped_lock lock(machine_mu);
  return running();
}

void Machine::shutdown() {
  // Declared outside the inner block so that this reference is dropped after machine_mu is
  // released.
  std::shared_ptr<Machine> old;
  {
    std::scoped_lock lock(machine_mu);
    old.swap(running());
  }
  win32::DeviceRegistry::instance().reset();
}

Machine::Machine(HostDescription desc) : desc_(std::move(desc)) {}

void Machine::boot() {
  for (const auto& d : desc_.devices) {
    auto img = ImageFile::open(d.image, d.size);
    if (!img) {
      machine_log()->error("emulated host: cannot open the image {} of {}", d.image, d.name);
      // One bad image does not stop the boot; image() then returns null for that device.
      continue;
    }
    std::scoped_lock lock(mu_);
    images_[d.name] = std::move(img);
  }
  std::vector<std::pair<std::string, Provider>> list;
  {
    auto& p = providers();
    std::scoped_lock lock(p.mu);
    // Running from a copy keeps p.mu free, so a provider may call add_provider(); the new entry
    // joins at the next boot.
    list = p.list;
  }
  for (auto& [name, provider] : list) provider(*this);
}

std::shared_ptr<ImageFile> Machine::image(const std::string& device_name) const {
  std::scoped_lock lock(mu_);
  auto it = images_.find(device_name);
  return it == images_.end() ? nullptr : it->second;
}

void Machine::set_part(const std::string& name, std::shared_ptr<void> part) {
  std::scoped_lock lock(mu_);
  parts_[name] = std::move(part);
}

void install_machine_boot_hook() {
  win32::DeviceRegistry::instance().set_boot_hook([] { Machine::instance(); });
}

}  // namespace kavro::emu

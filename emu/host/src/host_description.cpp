/*
 * Converts between the YAML text of an emulated machine and a HostDescription, and builds the
 * default machine. Loading fills a local description and hands it over only once the whole file is
 * accepted, so a failed load leaves the caller's object as it was. Saving writes sizes and
 * addresses in the forms that parse_size and parse_pci_addr read back.
 */
#include "kavro/emu/host_description.h"

#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace kavro::emu {

namespace {

// Looked up on each call, so a "kavro_server" logger registered later is picked up; until then the
// default logger serves.
std::shared_ptr<spdlog::logger> log() {
  auto l = spdlog::get("kavro_server");
  return l ? l : spdlog::default_logger();
}

// Only a missing key gives the fallback. A value that does not convert to T throws a YAML
// exception, which load_host_description turns into -22.
template <typename T>
T get_or(const YAML::Node& n, const char* key, T fallback) {
  return n[key] ? n[key].as<T>() : fallback;
}

}  // namespace

const HostDevice* HostDescription::find(const std::string& name) const {
  for (const auto& d : devices)
    if (d.name == name) return &d;
  return nullptr;
}

std::uint64_t parse_pci_addr(const std::string& text) {
  unsigned domain = 0, bus = 0, dev = 0, fn = 0;
  char tail = 0;
  // The fields are hexadecimal. The extra %c catches trailing text: "0000:10:00.0;" converts five
  // items instead of four and is refused.
  if (std::sscanf(text.c_str(), "%x:%x:%x.%x%c", &domain, &bus, &dev, &fn, &tail) != 4) return NO_PCI_ADDR;
  // These limits keep each field inside its own bits of the packed value; the domain's 17 bits
  // match the mask in pci_addr_text.
  if (bus > 0xFF || dev > 0x1F || fn > 7 || domain > 0x1FFFF) return NO_PCI_ADDR;
  // "0000:10:00.0" packs to 0x100000, and "0000:00:01.0" to 0x100.
  return (std::uint64_t{domain} << 24) | (bus << 16) | (dev << 8) | fn;
}

std::string pci_addr_text(std::uint64_t addr) {
  // The empty text makes save_host_description leave the key out, so a later load keeps
  // NO_PCI_ADDR.
  if (addr == NO_PCI_ADDR) return {};
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%.4x:%.2x:%.2x.%.1x", static_cast<unsigned>((addr >> 24) & 0x1FFFF),
                static_cast<unsigned>((addr >> 16) & 0xFF), static_cast<unsigned>((addr >> 8) & 0xFF),
                static_cast<unsigned>(addr & 0xFF));
  return buf;
}

// Splits the text where the digits end: "4GiB" gives n = 4 and unit "GiB", so 4 << 30 =
// 4294967296. Units are case-sensitive, and a fraction such as "1.5GiB" leaves the unknown unit
// ".5GiB" and gives 0.
std::uint64_t parse_size(const std::string& text) {
  std::size_t used = 0;
  unsigned long long n = 0;
  try {
    n = std::stoull(text, &used);
  } catch (...) {
    // Reached when the text does not start with a number or the number does not fit.
    return 0;
  }
  std::string unit = text.substr(used);
  while (!unit.empty() && unit.front() == ' ') unit.erase(0, 1);
  int shift = unit.empty() || unit == "B" ? 0 : unit == "KiB" ? 10 : unit == "MiB" ? 20 : unit == "GiB" ? 30
                                                : unit == "TiB" ? 40 : -1;
  if (shift < 0) return 0;
  return static_cast<std::uint64_t>(n) << shift;
}

HostDescription default_host_description(int nvme_count, std::uint64_t nvme_size) {
  HostDescription d;
  for (int i = 0; i < nvme_count; ++i) {
    HostDevice dev;
    char serial[32];
    std::snprintf(serial, sizeof(serial), "EMU%08d", i + 1);
    dev.name = "nvme" + std::to_string(i);
    dev.kind = "nvme";
    dev.size = nvme_size;
    dev.image = "images/" + dev.name + ".img";
    dev.model = "Kavro Emulated NVMe";
    dev.serial = serial;
    dev.firmware = "1.0";
    dev.nqn = std::string("nqn.2024-01.org.kavro.emu:nvme:") + serial;
    // Drive i sits on bus 0x10 + i below port device i + 1: for i = 2 that is 0000:12:00.0 under
    // 0000:00:03.0, in slot 3.
    dev.pci_addr = (std::uint64_t{0x10u + static_cast<unsigned>(i)} << 16);
    dev.port_addr = (std::uint64_t{static_cast<unsigned>(i) + 1} << 8);
    dev.slot = i + 1;
    d.devices.push_back(dev);
  }
  d.wmi = {{"Win32_ComputerSystem.Manufacturer", "Kavro"},
           {"Win32_ComputerSystem.Model", "Emulated Server"},
           {"Win32_ComputerSystemProduct.Version", "1.0"},
           {"Win32_BIOS.Manufacturer", "Kavro"},
           {"Win32_BIOS.SMBIOSBIOSVersion", "1.0"}};
  d.registry["HKLM\\SYSTEM\\CurrentControlSet\\Control\\GraphicsDrivers"]["HwSchMode"] = "2";
  return d;
}

int load_host_description(const std::string& path, HostDescription& out) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (!fs::exists(path, ec)) return -2;
  try {
    YAML::Node root = YAML::LoadFile(path);
    HostDescription d;
    d.cpus = get_or<int>(root, "cpus", d.cpus);
    d.driver_version = get_or<std::string>(root, "driver_version", d.driver_version);
    if (root["dma_kernel_pool"]) d.dma_kernel_pool = parse_size(root["dma_kernel_pool"].as<std::string>());
    if (root["dma_gpu_pool"]) d.dma_gpu_pool = parse_size(root["dma_gpu_pool"].as<std::string>());
    // An absent key keeps its non-zero default, so 0 here means the file gave a zero or unreadable
    // size.
    if (d.dma_kernel_pool == 0 || d.dma_gpu_pool == 0) {
      log()->error("emulated host {}: dma_kernel_pool and dma_gpu_pool need a size", path);
      return -22;
    }
    fs::path base = fs::path(path).parent_path();
    for (const auto& n : root["devices"]) {
      HostDevice dev;
      // The name has no fallback: a device without one throws and ends in the catch below.
      dev.name = n["name"].as<std::string>();
      dev.kind = get_or<std::string>(n, "kind", "nvme");
      // A missing size becomes 0 and fails the same check as an unreadable one.
      dev.size = parse_size(get_or<std::string>(n, "size", "0"));
      if (dev.name.empty() || dev.size == 0 || (dev.kind != "nvme" && dev.kind != "scsi")) {
        log()->error("emulated host {}: device '{}' needs a name, a size and kind nvme or scsi", path, dev.name);
        return -22;
      }
      fs::path image = get_or<std::string>(n, "image", "images/" + dev.name + ".img");
      // For /a/host.yaml, "images/nvme0.img" becomes /a/images/nvme0.img.
      dev.image = (image.is_absolute() ? image : base / image).string();
      dev.model = get_or<std::string>(n, "model", "");
      dev.serial = get_or<std::string>(n, "serial", "");
      dev.firmware = get_or<std::string>(n, "firmware", "");
      dev.nqn = get_or<std::string>(n, "nqn", "");
      dev.wwid = get_or<std::string>(n, "wwid", "");
      if (n["pci"]) dev.pci_addr = parse_pci_addr(n["pci"].as<std::string>());
      if (n["port"]) dev.port_addr = parse_pci_addr(n["port"].as<std::string>());
      dev.slot = get_or<int>(n, "slot", -1);
      dev.numa_node = get_or<int>(n, "numa_node", 0);
      if (n["props"])
        for (const auto& p : n["props"]) dev.props[p.first.as<std::string>()] = p.second.as<std::string>();
      // Checked before the push, so find sees only earlier devices. Names must be unique because
      // the machine looks up its images by them.
      if (d.find(dev.name)) {
        log()->error("emulated host {}: device name '{}' used twice", path, dev.name);
        return -22;
      }
      d.devices.push_back(dev);
    }
    if (root["disk_view"]) {
      fs::path view = root["disk_view"].as<std::string>();
      d.disk_view = (view.is_absolute() ? view : base / view).string();
    }
    if (root["wmi"])
      for (const auto& p : root["wmi"]) d.wmi[p.first.as<std::string>()] = p.second.as<std::string>();
    if (root["registry"])
      for (const auto& key : root["registry"])
        for (const auto& v : key.second)
          d.registry[key.first.as<std::string>()][v.first.as<std::string>()] = v.second.as<std::string>();
    out = std::move(d);
    return 0;
  } catch (const YAML::Exception& e) {
    // Syntax errors, a file that cannot be opened and values of the wrong type all arrive here.
    log()->error("emulated host {}: {}", path, e.what());
    return -22;
  }
}

int save_host_description(const std::string& path, const HostDescription& desc) {
  namespace fs = std::filesystem;
  YAML::Emitter y;
  y << YAML::BeginMap;
  y << YAML::Key << "cpus" << YAML::Value << desc.cpus;
  y << YAML::Key << "driver_version" << YAML::Value << desc.driver_version;
  // Sizes are written as plain byte counts, which parse_size reads back without rounding.
  y << YAML::Key << "dma_kernel_pool" << YAML::Value << std::to_string(desc.dma_kernel_pool);
  y << YAML::Key << "dma_gpu_pool" << YAML::Value << std::to_string(desc.dma_gpu_pool);
  y << YAML::Key << "devices" << YAML::Value << YAML::BeginSeq;
  fs::path base = fs::path(path).parent_path();
  for (const auto& d : desc.devices) {
    y << YAML::BeginMap;
    y << YAML::Key << "name" << YAML::Value << d.name;
    y << YAML::Key << "kind" << YAML::Value << d.kind;
    y << YAML::Key << "size" << YAML::Value << std::to_string(d.size);
    fs::path image(d.image);
    std::string rel = image.is_absolute() ? fs::path(image).lexically_relative(base).string() : d.image;
    // Images under the YAML file's folder are stored relative, so the folder can be moved as a
    // whole. With base /emu, /emu/images/a.img becomes images/a.img, while /data/a.img would
    // become ../data/a.img and keeps its full path.
    y << YAML::Key << "image" << YAML::Value << (rel.empty() || rel.rfind("..", 0) == 0 ? d.image : rel);
    // Empty texts are left out; the loader's fallback makes them empty again.
    auto text = [&](const char* key, const std::string& v) {
      if (!v.empty()) y << YAML::Key << key << YAML::Value << v;
    };
    text("model", d.model);
    text("serial", d.serial);
    text("firmware", d.firmware);
    text("nqn", d.nqn);
    text("wwid", d.wwid);
    text("pci", pci_addr_text(d.pci_addr));
    text("port", pci_addr_text(d.port_addr));
    y << YAML::Key << "slot" << YAML::Value << d.slot;
    y << YAML::Key << "numa_node" << YAML::Value << d.numa_node;
    if (!d.props.empty()) y << YAML::Key << "props" << YAML::Value << d.props;
    y << YAML::EndMap;
  }
  y << YAML::EndSeq;
  if (!desc.disk_view.empty()) y << YAML::Key << "disk_view" << YAML::Value << desc.disk_view;
  y << YAML::Key << "wmi" << YAML::Value << desc.wmi;
  y << YAML::Key << "registry" << YAML::Value << desc.registry;
  y << YAML::EndMap;

  std::error_code ec;
  fs::create_directories(base, ec);
  // The temporary file lies beside the target, so the rename stays within one folder and replaces
  // the old file in one step.
  std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << "# Emulated host of kavro (see emu/host/include/kavro/emu/host_description.h)\n" << y.c_str() << "\n";
    // The stream buffers its output, so a write error may show only after the flush. Returning
    // here leaves the existing description in place, and the end of the block closes the file
    // before the rename.
    f.flush();
    if (!f) return -EIO;
  }
  fs::rename(tmp, path, ec);
  return ec ? -ec.value() : 0;
}

}  // namespace kavro::emu

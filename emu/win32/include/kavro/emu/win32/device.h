// The device seam of the emulated platform: how emulated devices plug into the
// Win32 calls of server/os.
//
// An emulated device (the kernel driver's control device, a Windows disk, an NVMe
// controller, ...) implements EmuDevice and is added to the DeviceRegistry as a
// DeviceEntry: a unique name, the paths CreateFile opens it by, its device
// interfaces (what SetupDiGetClassDevs/SetupDiEnumDeviceInterfaces list) and its
// device properties (SetupDiGetDevicePropertyW). A handle opened on one of its
// paths sends DeviceIoControl, ReadFile, WriteFile and FlushFileBuffers to it;
// WriteFile on a handle opened with FILE_FLAG_WRITE_THROUGH reaches write_through().
//
// The registry, not the device, records every request (DeviceOp) and applies the
// failure rules a test sets (FaultRule): fail a request at once, or hold it and
// complete it later (PendGate), on the next or the Nth matching call. So every
// device gets an operation log and failure injection without code of its own.
// The log keeps a device's latest LOG_LIMIT requests: a disk under sustained
// I/O must not grow the process without bound, and a test looks at the
// requests its own step made (it clears the log first).
//
// Devices are normally added by the emulated host (emu/host) when it boots; the
// registry calls its boot hook once, before the first device lookup, so programs
// need no set-up call. One process has one registry; all members are thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kavro/emu/win32/win32_errors.h"
#include "kavro/emu/win32/win32_setupapi.h"
#include "kavro/emu/win32/win32_types.h"

namespace kavro::emu::win32 {

// A device property as SetupDiGetDevicePropertyW hands it out.
struct DevProperty {
  DEVPROPTYPE type = DEVPROP_TYPE_EMPTY;
  std::vector<BYTE> data;

  static DevProperty string(const std::u16string& text);  // zero-terminated UTF-16
  static DevProperty u32(std::uint32_t value);
  static DevProperty u64(std::uint64_t value);
  static DevProperty binary(std::vector<BYTE> bytes);
};

struct DeviceInterface {
  GUID class_guid{};
  std::u16string path;  // the interface's device path, e.g. u"\\\\?\\kavro#ctl#0#{...}"
  bool active = true;
};

// What a handle opened on an emulated device talks to. Called without registry
// locks held, possibly from several threads at once.
class EmuDevice {
 public:
  virtual ~EmuDevice() = default;
  // One DeviceIoControl: returns a Win32 error (0: success) and the bytes written to out.
  virtual DWORD ioctl(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                      DWORD* returned) = 0;
  // ReadFile / WriteFile at a byte offset (disks). The default refuses.
  virtual DWORD read(std::uint64_t offset, void* buffer, DWORD size, DWORD* done);
  virtual DWORD write(std::uint64_t offset, const void* buffer, DWORD size, DWORD* done);
  // A write that is on stable media when it returns. The default writes, then flushes.
  virtual DWORD write_through(std::uint64_t offset, const void* buffer, DWORD size, DWORD* done);
  // FlushFileBuffers: what was written is on stable media. The default has nothing to flush.
  virtual DWORD flush();
};

struct DeviceEntry {
  std::string name;                    // unique; names the device in logs and rules
  std::shared_ptr<EmuDevice> device;   // null: a device-tree node nobody can open
  std::vector<std::u16string> paths;   // further names CreateFile accepts ("\\\\.\\PhysicalDrive3")
  std::vector<DeviceInterface> interfaces;
  std::string instance_id;             // device instance id text
  std::vector<std::pair<DEVPROPKEY, DevProperty>> properties;
};

// One request as the device saw it.
struct DeviceOp {
  std::string kind;          // "ioctl", "read", "write", "flush"
  DWORD code = 0;            // control code (ioctl)
  std::vector<BYTE> in;      // input bytes (ioctl)
  DWORD in_size = 0;         // bytes written (write)
  DWORD out_size = 0;        // output size (ioctl, read)
  std::uint64_t offset = 0;  // byte offset (read, write)
  DWORD result = 0;          // Win32 error the caller got (ERROR_IO_PENDING while held)
  bool write_through = false;  // write: the handle was opened with FILE_FLAG_WRITE_THROUGH
};

// Requests held by a PEND rule wait here until the test releases them.
class PendGate {
 public:
  std::size_t held() const;
  // Waits until at least n requests are held (false after the timeout).
  bool wait_held(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  void release_one();
  void release_all();

  // Used by the registry.
  void hold(std::function<void()> finish);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::function<void()>> waiting_;
};

struct FaultRule {
  enum class Action { FAIL, PEND };
  Action action = Action::FAIL;
  std::optional<DWORD> code;       // only this control code; any when empty
  std::optional<std::string> kind; // only "ioctl", "read", "write" or "flush"; any when empty
  int skip = 0;                    // matching calls let through before the rule hits
  int count = 1;                   // matching calls it hits; -1: all from then on
  DWORD error = ERROR_GEN_FAILURE; // FAIL: the error; PEND: 0 runs the device on release,
                                   // otherwise the request completes with this error
};

class DeviceRegistry {
 public:
  static DeviceRegistry& instance();

  // 0, -17 when the name or a path is taken, -22 for an empty name.
  int add(DeviceEntry entry);
  // 0 or -2. Open handles on it then fail with ERROR_DEVICE_NOT_CONNECTED.
  int remove(const std::string& name);
  // Removes every device, log and rule and re-arms the boot hook.
  void reset();
  bool contains(const std::string& name) const;
  std::vector<std::string> names() const;
  std::shared_ptr<EmuDevice> device(const std::string& name) const;
  // Name of the first device whose property `key` has exactly this type and data.
  std::optional<std::string> find_by_property(const DEVPROPKEY& key, const DevProperty& value) const;
  // Changes an interface's active flag; -2 when the device or path is unknown.
  int set_interface_active(const std::string& name, const std::u16string& path, bool active);

  // Requests a device's log keeps: the latest ones, older ones dropped.
  static constexpr std::size_t LOG_LIMIT = 4096;

  // Operation log of one device, oldest first: its latest LOG_LIMIT requests.
  std::vector<DeviceOp> log(const std::string& name) const;
  void clear_log(const std::string& name);

  // Failure injection. Returns the gate of a PEND rule (null for FAIL).
  std::shared_ptr<PendGate> add_rule(const std::string& name, FaultRule rule);
  void fail_next(const std::string& name, std::optional<DWORD> code, DWORD error = ERROR_GEN_FAILURE);
  void fail_nth(const std::string& name, std::optional<DWORD> code, int nth, DWORD error = ERROR_GEN_FAILURE);
  std::shared_ptr<PendGate> pend_next(const std::string& name, std::optional<DWORD> code, DWORD error = 0);
  void clear_rules(const std::string& name);

  // Called once before the first lookup (and again after reset()).
  void set_boot_hook(std::function<void()> hook);
  void ensure_booted();
  // Marks the registry booted without running the hook (a test fills it itself).
  void mark_booted();

  struct Slot;
  // Used by the Win32 functions.
  std::shared_ptr<Slot> find_path(const std::u16string& path);
  std::vector<std::pair<std::shared_ptr<Slot>, DeviceInterface>> interfaces_of(const GUID& cls, bool present_only);
  std::optional<std::pair<std::shared_ptr<Slot>, DeviceInterface>> interface_by_path(const std::u16string& path);

 private:
  DeviceRegistry() = default;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Slot>> slots_;
  std::function<void()> boot_hook_;
  bool booted_ = false;
  std::mutex boot_mu_;
};

// What the registry keeps per device. The Win32 functions dispatch through it.
struct DeviceRegistry::Slot {
  DeviceEntry entry;
  bool removed = false;                 // guarded by mu
  std::deque<DeviceOp> ops;             // guarded by mu; at most LOG_LIMIT
  std::uint64_t ops_dropped = 0;        // guarded by mu; requests that left the front of ops
  struct Rule {
    FaultRule rule;
    int seen = 0;
    int hits = 0;
    std::shared_ptr<PendGate> gate;
  };
  std::vector<Rule> rules;              // guarded by mu
  mutable std::mutex mu;
};

}  // namespace kavro::emu::win32

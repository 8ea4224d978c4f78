/*
 * Keeps the emulated devices, each in a shared slot with its entry, fault rules and operation log,
 * and answers lookups by name, path, interface class or property. The registry's mu_ guards the
 * slot list, while each slot's own mu guards its rules, log and removed flag. Lookups by path and
 * interface first go through ensure_booted, which runs the boot hook; lookups by name do not.
 * Slots are handed out as shared pointers, so one lives on after its removal for whoever still
 * holds it. PendGate stores the completions of held requests until they are released.
 */
#include <algorithm>
#include <cstring>

#include "handles.h"
#include "kavro/emu/win32/device.h"

namespace kavro::emu::win32 {

namespace {

// Folds a to z only; a letter such as é still compares by case.
char16_t fold(char16_t c) { return (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c; }

// Device paths compare like Windows object names: without regard to ASCII case.
bool same_path(const std::u16string& a, const std::u16string& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold(a[i]) != fold(b[i])) return false;
  return true;
}

// Plain paths and interface paths share one namespace: either kind finds the device, and add
// refuses a new device that repeats one of either kind.
bool slot_has_path(const DeviceRegistry::Slot& s, const std::u16string& path) {
  for (const auto& p : s.entry.paths)
    if (same_path(p, path)) return true;
  for (const auto& i : s.entry.interfaces)
    if (same_path(i.path, path)) return true;
  return false;
}

}  // namespace

// Default for a device that does not override it: done is zeroed along with the error, so a caller
// that reads the count sees no bytes moved.
DWORD EmuDevice::read(std::uint64_t, void*, DWORD, DWORD* done) {
  if (done) *done = 0;
  return ERROR_INVALID_FUNCTION;
}

DWORD EmuDevice::write(std::uint64_t, const void*, DWORD, DWORD* done) {
  if (done) *done = 0;
  return ERROR_INVALID_FUNCTION;
}

// The flush runs only after a successful write, and done is passed to the write alone, so a
// failing flush leaves the count as the write set it.
DWORD EmuDevice::write_through(std::uint64_t offset, const void* buffer, DWORD size, DWORD* done) {
  if (DWORD rc = write(offset, buffer, size, done)) return rc;
  return flush();
}

DWORD EmuDevice::flush() { return ERROR_SUCCESS; }

// The stored bytes include a terminating zero: a text of 3 characters gives (3 + 1) * 2 = 8 bytes.
DevProperty DevProperty::string(const std::u16string& text) {
  DevProperty p;
  p.type = DEVPROP_TYPE_STRING;
  p.data.resize((text.size() + 1) * sizeof(char16_t), 0);
  std::memcpy(p.data.data(), text.data(), text.size() * sizeof(char16_t));
  return p;
}

DevProperty DevProperty::u32(std::uint32_t value) {
  DevProperty p;
  p.type = DEVPROP_TYPE_UINT32;
  p.data.resize(4);
  std::memcpy(p.data.data(), &value, 4);
  return p;
}

DevProperty DevProperty::u64(std::uint64_t value) {
  DevProperty p;
  p.type = DEVPROP_TYPE_UINT64;
  p.data.resize(8);
  std::memcpy(p.data.data(), &value, 8);
  return p;
}

DevProperty DevProperty::binary(std::vector<BYTE> bytes) {
  DevProperty p;
  p.type = DEVPROP_TYPE_BINARY;
  p.data = std::move(bytes);
  return p;
}

std::size_t PendGate::held() const {
  std::scoped_lock lock(mu_);
  return waiting_.size();
}

// Returns false if fewer than n completions are held when the timeout ends. The test looks at what
// is waiting now, so completions that were already released do not count.
bool PendGate::wait_held(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return waiting_.size() >= n; });
}

void PendGate::hold(std::function<void()> finish) {
  {
    std::scoped_lock lock(mu_);
    waiting_.push_back(std::move(finish));
  }
  cv_.notify_all();
}

// Takes the oldest completion, or does nothing if none is held. It runs after the lock is dropped,
// so it may call hold or release on this same gate without a deadlock.
void PendGate::release_one() {
  std::function<void()> f;
  {
    std::scoped_lock lock(mu_);
    if (waiting_.empty()) return;
    f = std::move(waiting_.front());
    waiting_.erase(waiting_.begin());
  }
  f();
}

// The list is swapped out before the calls, so a completion that one of these callbacks adds
// through hold stays held for a later release.
void PendGate::release_all() {
  std::vector<std::function<void()>> all;
  {
    std::scoped_lock lock(mu_);
    all.swap(waiting_);
  }
  for (auto& f : all) f();
}

DeviceRegistry& DeviceRegistry::instance() {
  static auto* registry = new DeviceRegistry;  // devices may be used during static destruction
  return *registry;
}

// Returns 0, -22 for an empty name, or -17 when the name or one of the paths already belongs to
// another device. The checks and the insertion share one lock, so two threads cannot both add the
// same name.
int DeviceRegistry::add(DeviceEntry entry) {
  if (entry.name.empty()) return -22;
  auto slot = std::make_shared<Slot>();
  std::scoped_lock lock(mu_);
  for (const auto& s : slots_) {
    if (s->entry.name == entry.name) return -17;
    for (const auto& p : entry.paths)
      if (slot_has_path(*s, p)) return -17;
    for (const auto& i : entry.interfaces)
      if (slot_has_path(*s, i.path)) return -17;
  }
  slot->entry = std::move(entry);
  slots_.push_back(std::move(slot));
  return 0;
}

// Sets the removed flag before the slot leaves the list, because a holder of the shared slot can
// learn only from the flag that the device is gone. The locks are taken in the order mu_, then the
// slot's mu; code that needs both must keep that order.
int DeviceRegistry::remove(const std::string& name) {
  std::scoped_lock lock(mu_);
  auto it = std::find_if(slots_.begin(), slots_.end(), [&](const auto& s) { return s->entry.name == name; });
  if (it == slots_.end()) return -2;
  {
    std::scoped_lock slot_lock((*it)->mu);
    (*it)->removed = true;
  }
  slots_.erase(it);
  return 0;
}

// The slots are flagged and destroyed after mu_ is released. Clearing booted_ makes the next path
// or interface lookup run the boot hook again, as the hook itself is kept.
void DeviceRegistry::reset() {
  std::vector<std::shared_ptr<Slot>> old;
  {
    std::scoped_lock lock(mu_);
    old.swap(slots_);
    booted_ = false;
  }
  for (auto& s : old) {
    std::scoped_lock slot_lock(s->mu);
    s->removed = true;
  }
}

bool DeviceRegistry::contains(const std::string& name) const {
  std::scoped_lock lock(mu_);
  for (const auto& s : slots_)
    if (s->entry.name == name) return true;
  return false;
}

std::vector<std::string> DeviceRegistry::names() const {
  std::scoped_lock lock(mu_);
  std::vector<std::string> out;
  for (const auto& s : slots_) out.push_back(s->entry.name);
  return out;
}

std::shared_ptr<EmuDevice> DeviceRegistry::device(const std::string& name) const {
  std::scoped_lock lock(mu_);
  for (const auto& s : slots_)
    if (s->entry.name == name) return s->entry.device;
  return nullptr;
}

// Matches type and raw bytes, so a u32 of 5 (4 bytes) does not equal a u64 of 5 (8 bytes). With
// several matches the device added first wins.
std::optional<std::string> DeviceRegistry::find_by_property(const DEVPROPKEY& key, const DevProperty& value) const {
  std::scoped_lock lock(mu_);
  for (const auto& s : slots_)
    for (const auto& [k, v] : s->entry.properties)
      if (k.fmtid == key.fmtid && k.pid == key.pid && v.type == value.type && v.data == value.data)
        return s->entry.name;
  return std::nullopt;
}

// Gives -2 both for an unknown device and for a path that is not among its interfaces; plain paths
// in the entry are not looked at.
int DeviceRegistry::set_interface_active(const std::string& name, const std::u16string& path, bool active) {
  std::scoped_lock lock(mu_);
  for (auto& s : slots_) {
    if (s->entry.name != name) continue;
    for (auto& i : s->entry.interfaces) {
      if (same_path(i.path, path)) {
        i.active = active;
        return 0;
      }
    }
  }
  return -2;
}

namespace {
// The caller must hold mu_ when it passes slots_. The shared pointer returned stays valid after
// that lock is released.
std::shared_ptr<DeviceRegistry::Slot> find_slot(const std::vector<std::shared_ptr<DeviceRegistry::Slot>>& slots,
                                                const std::string& name) {
  for (const auto& s : slots)
    if (s->entry.name == name) return s;
  return nullptr;
}
}  // namespace

// Finds the slot under mu_, lets go, then copies the log under the slot's own lock. The registry
// is therefore not blocked by a busy device, and the shared pointer keeps the slot alive if it is
// removed in between.
std::vector<DeviceOp> DeviceRegistry::log(const std::string& name) const {
  std::shared_ptr<Slot> s;
  {
    std::scoped_lock lock(mu_);
    s = find_slot(slots_, name);
  }
  if (!s) return {};
  std::scoped_lock lock(s->mu);
  return {s->ops.begin(), s->ops.end()};
}

void DeviceRegistry::clear_log(const std::string& name) {
  std::shared_ptr<Slot> s;
  {
    std::scoped_lock lock(mu_);
    s = find_slot(slots_, name);
  }
  if (!s) return;
  std::scoped_lock lock(s->mu);
  // The sum of dropped and kept operations stays the same over a clear: 2 dropped and 5 logged
  // become 7 and 0.
  s->ops_dropped += s->ops.size();
  s->ops.clear();
}

// Only a PEND rule gets a gate, so null means either an unknown device or a rule of another
// action. New rules go to the end of the list.
std::shared_ptr<PendGate> DeviceRegistry::add_rule(const std::string& name, FaultRule rule) {
  std::shared_ptr<Slot> s;
  {
    std::scoped_lock lock(mu_);
    s = find_slot(slots_, name);
  }
  if (!s) return nullptr;
  Slot::Rule r;
  r.rule = std::move(rule);
  if (r.rule.action == FaultRule::Action::PEND) r.gate = std::make_shared<PendGate>();
  auto gate = r.gate;
  std::scoped_lock lock(s->mu);
  s->rules.push_back(std::move(r));
  return gate;
}

void DeviceRegistry::fail_next(const std::string& name, std::optional<DWORD> code, DWORD error) {
  fail_nth(name, code, 1, error);
}

void DeviceRegistry::fail_nth(const std::string& name, std::optional<DWORD> code, int nth, DWORD error) {
  FaultRule r;
  r.action = FaultRule::Action::FAIL;
  r.code = code;
  // skip counts from zero and nth from one: nth 3 gives skip 2, while zero and negative values act
  // like 1.
  r.skip = nth > 0 ? nth - 1 : 0;
  r.count = 1;
  r.error = error;
  add_rule(name, r);
}

// The caller gets the gate through which held completions are released, or null if the device is
// unknown.
std::shared_ptr<PendGate> DeviceRegistry::pend_next(const std::string& name, std::optional<DWORD> code,
                                                    DWORD error) {
  FaultRule r;
  r.action = FaultRule::Action::PEND;
  r.code = code;
  r.error = error;
  return add_rule(name, r);
}

// Drops the rules without releasing their gates: a completion that is already held waits for
// whoever kept the gate from pend_next.
void DeviceRegistry::clear_rules(const std::string& name) {
  std::shared_ptr<Slot> s;
  {
    std::scoped_lock lock(mu_);
    s = find_slot(slots_, name);
  }
  if (!s) return;
  std::scoped_lock lock(s->mu);
  s->rules.clear();
}

void DeviceRegistry::set_boot_hook(std::function<void()> hook) {
  std::scoped_lock lock(boot_mu_);
  boot_hook_ = std::move(hook);
}

// Runs the hook at most once until reset clears booted_. The hook is copied and called without
// mu_, so it can call add; boot_mu_ stays held for the whole run.
void DeviceRegistry::ensure_booted() {
  std::scoped_lock lock(boot_mu_);  // a second caller waits until the machine is up
  std::function<void()> hook;
  {
    std::scoped_lock reg_lock(mu_);
    if (booted_) return;
    booted_ = true;
    hook = boot_hook_;
  }
  if (hook) hook();
}

// Makes later ensure_booted calls skip the hook.
void DeviceRegistry::mark_booted() {
  std::scoped_lock lock(mu_);
  booted_ = true;
}

std::shared_ptr<DeviceRegistry::Slot> DeviceRegistry::find_path(const std::u16string& path) {
  ensure_booted();
  std::scoped_lock lock(mu_);
  for (const auto& s : slots_)
    if (slot_has_path(*s, path)) return s;
  return nullptr;
}

// Returns copies of the interfaces, so the caller can walk them without a lock. Inactive
// interfaces are listed too, with their flag as it was at the time of the call.
std::vector<std::pair<std::shared_ptr<DeviceRegistry::Slot>, DeviceInterface>> DeviceRegistry::interfaces_of(
    const GUID& cls, bool present_only) {
  ensure_booted();
  std::scoped_lock lock(mu_);
  std::vector<std::pair<std::shared_ptr<Slot>, DeviceInterface>> out;
  for (const auto& s : slots_)
    for (const auto& i : s->entry.interfaces)
      if (i.class_guid == cls) out.emplace_back(s, i);
  (void)present_only;  // removed devices leave the registry, so every entry is present
  return out;
}

// Searches interface paths only; a path that is listed just in the entry's plain paths gives
// nullopt here, though find_path would find it.
std::optional<std::pair<std::shared_ptr<DeviceRegistry::Slot>, DeviceInterface>> DeviceRegistry::interface_by_path(
    const std::u16string& path) {
  ensure_booted();
  std::scoped_lock lock(mu_);
  for (const auto& s : slots_)
    for (const auto& i : s->entry.interfaces)
      if (same_path(i.path, path)) return std::make_pair(s, i);
  return std::nullopt;
}

}  // namespace kavro::emu::win32

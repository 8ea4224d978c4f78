// Slot ports: probing their LED registers and writing steady patterns to the
// slot indicators or the enclosure-management (NPEM) control register.
#include <exception>

#include "kavro/led/kavro_led_manager.h"
#include "kavro/os/pci_config.h"
#include "kavro/storage/state_text.h"
#include "kavro/base/logger.h"

namespace kavro::led {

using storage::led_pattern_str;

namespace {

constexpr uint8_t PCIE_CAP_ID = 0x10;
constexpr uint16_t NPEM_EXT_CAP_ID = 0x29;
// Bit 40 lies just above the 16-bit domain field in bits 24 to 39, so it marks a port without
// disturbing the address itself.
constexpr uint64_t STANDARD_ENCODING_FLAG = 1ull << 40;

// The pair is power state first, then attention state. Normal and missing both fall to the default
// and show as dark.
std::pair<kvapi::LedState, kvapi::LedState> standard_pattern(kvapi::LedPattern p) {
  switch (p) {
    case kvapi::LP_FAILURE: return {kvapi::LS_OFF, kvapi::LS_ON};
    case kvapi::LP_LOCATE: return {kvapi::LS_ON, kvapi::LS_OFF};
    case kvapi::LP_REBUILD: return {kvapi::LS_ON, kvapi::LS_ON};
    case kvapi::LP_HOTSPARE: return {kvapi::LS_BLINK, kvapi::LS_OFF};
    default: return {kvapi::LS_OFF, kvapi::LS_OFF};
  }
}

// Slot Control indicator encodings; a state without one shows as off.
uint32_t standard_pwr_value(kvapi::LedState s) {
  return s == kvapi::LS_ON ? 0x01 : s == kvapi::LS_BLINK ? 0x02 : 0x03;
}
// The attention field is bits 7:6 of its byte, so the two-bit codes 1 for on, 2 for blink and 3
// for off become 0x40, 0x80 and 0xC0.
uint32_t standard_attn_value(kvapi::LedState s) {
  return s == kvapi::LS_ON ? 0x40 : s == kvapi::LS_BLINK ? 0x80 : 0xC0;
}

// Bit 0 enables NPEM and is set in every value, with at most one indicator bit added: failure is
// 0x01 + 0x10 = 0x11. A pattern without a bit here leaves only the enable.
uint8_t npem_value(kvapi::LedPattern p) {
  switch (p) {
    case kvapi::LP_NORMAL: return 0x05;
    case kvapi::LP_FAILURE: return 0x11;
    case kvapi::LP_LOCATE: return 0x09;
    case kvapi::LP_REBUILD: return 0x21;
    case kvapi::LP_HOTSPARE: return 0x81;
    default: return 0x01;
  }
}

uint32_t value_of(const std::map<int, uint32_t>& values, int state) {
  auto it = values.find(state);
  return it == values.end() ? 0 : it->second;
}

}  // namespace

// Takes state_mutex_ for callers that do not hold it; the _locked variants expect it to be held
// already.
void KavroLedManager::query_led_reg(uint64_t bdf, int slot) {
  std::scoped_lock lock(state_mutex_);
  query_led_reg_locked(bdf, slot);
}

// Creates the slot entry if it is new and fills in what set_slot_pattern_locked needs later. The
// probe has to come first because it decides whether the port uses NPEM, which makes the indicator
// addresses below unnecessary.
void KavroLedManager::query_led_reg_locked(uint64_t bdf, int slot) {
  SlotLedReg& reg = config_.slots[bdf];
  reg.led_supported = probe_slot_led_locked(bdf, reg);
  // A negative number means the slot is not known and keeps the one already stored.
  if (slot >= 0) reg.slot = slot;
  if (reg.npem) return;
  int cap = pci_ ? pci_->find_capability(bdf, PCIE_CAP_ID) : -1;
  if (cap < 0) {
    logger()->warn("Failed to query LED reg of {}", os::bdf_to_string(bdf));
    return;
  }
  // Slot Control starts at offset 0x18 of the capability: its low byte holds the attention field,
  // its high byte the power field in bits 1:0. With the capability at 0x40 the addresses are 0x58
  // and 0x59.
  reg.pwr_addr = static_cast<uint32_t>(cap) + 0x19;
  reg.attn_addr = static_cast<uint32_t>(cap) + 0x18;
  reg.pwr_mask = 0x03;
  reg.attn_mask = 0xC0;
  reg.regs_loaded = true;
  if (bdf & STANDARD_ENCODING_FLAG) reg.standard_encoding = true;
}

int KavroLedManager::slot_of_bdf(uint64_t bdf, int& slot) {
  std::scoped_lock lock(state_mutex_);
  auto it = config_.slots.find(bdf);
  if (it == config_.slots.end()) {
    slot = -1;
    return -2;
  }
  slot = it->second.slot;
  return 0;
}

// Tries the ways to drive a port in order: a vendor handled over IPMI needs no registers, then
// NPEM, then the slot indicators. It is not a pure query, since a port with NPEM is also switched
// to the normal pattern.
bool KavroLedManager::probe_slot_led_locked(uint64_t bdf, SlotLedReg& reg) {
  if (ipmi_vendor_locked()) return true;
  if (!pci_) return false;
  int cap = pci_->find_capability(bdf, PCIE_CAP_ID);
  if (cap < 0) return false;
  int npem = pci_->find_ext_capability(bdf, NPEM_EXT_CAP_ID);
  // The register at +4 lists what the port can do, and its bit 0 says NPEM is usable; the control
  // register follows at +8.
  if (npem >= 0 && (pci_->read8(bdf, static_cast<uint32_t>(npem) + 4) & 0x01)) {
    reg.npem = true;
    reg.npem_control_addr = static_cast<uint32_t>(npem) + 8;
    write_npem_pattern(bdf, reg, kvapi::LP_NORMAL);
    return true;
  }
  uint32_t slot_cap = pci_->read32(bdf, static_cast<uint32_t>(cap) + 0x14);
  // Bits 3 and 4 of Slot Capabilities report an attention and a power indicator. Both are needed,
  // so a value of 0x08 alone is not enough.
  return (slot_cap & 0x18) == 0x18;
}

// Routes a pattern to one of three outputs: the NPEM register, the lighter thread if the pattern
// has a tick table, or a single steady write to the indicators.
void KavroLedManager::set_slot_pattern_locked(uint64_t bdf, kvapi::LedPattern pattern) {
  auto it = config_.slots.find(bdf);
  if (it == config_.slots.end()) {
    logger()->warn("BDF ({}) not found in map, skip set led state with {}", os::bdf_to_string(bdf),
                    led_pattern_str(pattern));
    return;
  }
  const SlotLedReg& reg = it->second;
  if (!reg.npem && !reg.regs_loaded) {
    logger()->warn("BDF ({}) reg not loaded, skip set led state with {}", os::bdf_to_string(bdf),
                    led_pattern_str(pattern));
    return;
  }
  if (reg.npem) {
    write_npem_pattern(bdf, reg, pattern);
    return;
  }
  bool blinks = false;
  {
    // A steady pattern is written only after the port's blink has stopped, so
    // the lighter thread never overwrites it.
    std::scoped_lock special(special_mutex_);
    auto playing = active_special_.find(bdf);
    if (playing != active_special_.end() && playing->second != pattern) {
      logger()->debug("Unset ({}) LED {} special pettern.", os::bdf_to_string(bdf),
                       led_pattern_str(playing->second));
      active_special_.erase(playing);
      special_regs_.erase(bdf);
    }
    if (tick_tables_.count(pattern)) {
      logger()->debug("Set ({}) LED {} special pettern.", os::bdf_to_string(bdf),
                       led_pattern_str(pattern));
      active_special_[bdf] = pattern;
      // The lighter gets its own copy of the registers, so it can play under special_mutex_ alone
      // without reading config_.slots.
      special_regs_[bdf] = reg;
      blinks = true;
    }
    blinking_ = !active_special_.empty();
  }
  // Done after special_mutex_ is released, since the lighter needs that mutex to play. The lighter
  // makes the register writes, so nothing is written here.
  if (blinks) {
    wake_lighter();
    return;
  }
  // Stays dark if the config has no entry for the pattern.
  std::pair<kvapi::LedState, kvapi::LedState> pair{kvapi::LS_OFF, kvapi::LS_OFF};
  if (reg.standard_encoding) {
    pair = standard_pattern(pattern);
  } else if (auto p = config_.patterns.find(pattern); p != config_.patterns.end()) {
    pair = p->second;
  }
  write_led_pair(bdf, reg, pair.first, pair.second, config_.values);
}

void KavroLedManager::set_all_slot_patterns_locked(kvapi::LedPattern pattern) {
  for (const auto& entry : config_.slots) set_slot_pattern_locked(entry.first, pattern);
}

// Turns two LED states into register values, by the Slot Control encoding or by the given tables,
// where a missing state reads as 0. The tables are a parameter because the lighter passes its own
// set while steady writes use config_.values.
void KavroLedManager::write_led_pair(uint64_t bdf, const SlotLedReg& reg, kvapi::LedState pwr,
                                     kvapi::LedState attn, const LedValues& values) {
  uint32_t pwr_value = reg.standard_encoding ? standard_pwr_value(pwr) : value_of(values.pwr, pwr);
  uint32_t attn_value =
      reg.standard_encoding ? standard_attn_value(attn) : value_of(values.attn, attn);
  write_led_reg(bdf, reg.pwr_addr, reg.pwr_mask, pwr_value, 1);
  write_led_reg(bdf, reg.attn_addr, reg.attn_mask, attn_value, 1);
}

void KavroLedManager::write_npem_pattern(uint64_t bdf, const SlotLedReg& reg,
                                         kvapi::LedPattern pattern) {
  logger()->debug("Set ({}) LED state with {}", os::bdf_to_string(bdf), led_pattern_str(pattern));
  write_led_reg(bdf, reg.npem_control_addr, 0xFF, npem_value(pattern), 1);
}

// Changes only the masked bits and keeps the rest: with mask 0xC0 and value 0x40, an old byte of
// 0xF1 becomes 0x40 | 0x31 = 0x71. The value must already lie within the mask. Failures are logged
// and not returned.
void KavroLedManager::write_led_reg(uint64_t bdf, uint32_t offset, uint32_t mask, uint32_t value,
                                    int width) {
  static const char* WIDTH_NAME[] = {"", "byte", "word", "", "long"};
  if (width != 1 && width != 2 && width != 4) {
    logger()->error("Not a supported width: {}", width);
    return;
  }
  if (!pci_) {
    logger()->error("Read PCI configure space error({}): {}", WIDTH_NAME[width], offset);
    return;
  }
  // This also runs on the lighter thread, where an exception passed on would break out of its
  // loop.
  try {
    uint32_t next = value;
    if (mask != 0xFFFFFFFFu) {
      uint32_t old = 0, all_ones = 0;
      switch (width) {
        case 1: old = pci_->read8(bdf, offset); all_ones = 0xFF; break;
        case 2: old = pci_->read16(bdf, offset); all_ones = 0xFFFF; break;
        default: old = pci_->read32(bdf, offset); all_ones = 0xFFFFFFFFu; break;
      }
      // A PCI device that does not answer reads as all ones, so merging such a value and writing
      // it back would store garbage.
      if (old == all_ones) {
        logger()->error("Read PCI configure space error({}): {}", WIDTH_NAME[width], offset);
        return;
      }
      next = value | (old & ~mask);
    }
    int rc = 0;
    switch (width) {
      case 1: rc = pci_->write8(bdf, offset, static_cast<uint8_t>(next)); break;
      case 2: rc = pci_->write16(bdf, offset, static_cast<uint16_t>(next)); break;
      default: rc = pci_->write32(bdf, offset, next); break;
    }
    if (rc != 0)
      logger()->error("Write PCI configure space error({}): {}", WIDTH_NAME[width], offset);
  } catch (const std::exception& e) {
    logger()->error("{}", e.what());
  }
}

}  // namespace kavro::led

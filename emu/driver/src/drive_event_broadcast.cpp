/*
 * Packs a drive event into one byte record, the 4-byte kind, the NQN and a zero byte, and
 * broadcasts it on the driver's device; a 10-character NQN gives 15 bytes.
 */
#include "drive_event_broadcast.h"

#include <cstring>
#include <vector>

#include "kavro/emu/win32/win32_devnotify.h"

namespace kavro::emu {

namespace {

// The driver's drive-event interface, as its own header names it.
constexpr GUID DRIVE_EVENT_GUID = {0x9D2104EF, 0x8E64, 0x4B61, {0xB1, 0xBE, 0x8A, 0x0A, 0x7E, 0xD8, 0x52, 0x39}};
constexpr std::uint32_t EVENT_ARRIVAL = 0;
constexpr std::uint32_t EVENT_REMOVAL = 1;

}  // namespace

void broadcast_drive_event(const DriveEvent& event) {
  // EmuDriver gives an unheld drive's event the instance -1, which ends here.
  if (event.instance < 0) return;
  const std::uint32_t kind = event.kind == DriveEvent::Kind::ARRIVAL ? EVENT_ARRIVAL : EVENT_REMOVAL;
  std::vector<BYTE> data(sizeof(kind) + event.nqn.size() + 1, 0);
  std::memcpy(data.data(), &kind, sizeof(kind));
  std::memcpy(data.data() + sizeof(kind), event.nqn.data(), event.nqn.size());
  win32::broadcast_custom_event(EmuDriver::DEVICE, DRIVE_EVENT_GUID, data);
}

}  // namespace kavro::emu

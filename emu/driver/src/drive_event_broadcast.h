// How the emulated kernel driver's drive events reach the programs that asked
// Windows for them: the driver's custom device event, as the real driver raises
// it for a controller it holds (a u32 kind, 0 arrival or 1 removal, then the
// drive's NQN), broadcast to every registration on a handle of its control
// device. A drive the driver does not hold raises nothing here: Windows tells
// of its disk instead (the storage stack).
#pragma once

#include "kavro/emu/driver/emu_driver.h"

namespace kavro::emu {

void broadcast_drive_event(const DriveEvent& event);

}  // namespace kavro::emu

#pragma once
// What the LED manager reaches of the machine it runs on: configuration space
// through the kernel driver, the WMI IPMI provider, the system clock, the
// machine facts and the install folder's "led_conf".
#include <memory>

#include "kavro/led/kavro_led_manager.h"
#include "kavro/os/kavro_handle.h"

namespace kavro::led {

// An empty handle gives a platform without configuration-space access.
KavroLedManager::Platform machine_platform(std::shared_ptr<os::KavroHandle> handle);

}  // namespace kavro::led

#pragma once
// What the LED manager reaches of the machine it runs on: configuration space
// through the kernel driver, the WMI IPMI provider, the system clock, the
// machine facts and the install folder's "led_conf".
#include "kavro/led/kavro_led_manager.h"

namespace kavro::led {

KavroLedManager::Platform machine_platform();

}  // namespace kavro::led

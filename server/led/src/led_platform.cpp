#include "kavro/led/led_platform.h"

namespace kavro::led {

KavroLedManager::Platform machine_platform() {
  KavroLedManager::Platform platform;
  platform.ipmi = make_system_ipmi_provider();
  platform.clock = system_clock();
  return platform;
}

}  // namespace kavro::led

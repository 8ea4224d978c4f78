#pragma once
// The service's one logger; tests without it log to spdlog's default logger.
#include <spdlog/spdlog.h>

namespace kavro::led {

inline std::shared_ptr<spdlog::logger> led_log() {
  auto logger = spdlog::get("kavro_server");
  return logger ? logger : spdlog::default_logger();
}

}  // namespace kavro::led

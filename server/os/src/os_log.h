// The platform layer logs through the service's logger; tests without one get
// the default logger.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>

namespace kavro::os {

inline std::shared_ptr<spdlog::logger> os_log() {
  auto logger = spdlog::get("kavro_server");
  return logger ? logger : spdlog::default_logger();
}

}  // namespace kavro::os

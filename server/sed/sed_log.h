// The service's logger for this library; tests without one get the default.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>

namespace kavro {

inline std::shared_ptr<spdlog::logger> sed_logger() {
  auto logger = spdlog::get("kavro_server");
  return logger ? logger : spdlog::default_logger();
}

}  // namespace kavro

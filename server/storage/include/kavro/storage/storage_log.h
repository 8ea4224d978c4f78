#pragma once
// The storage objects log through the service's one logger; tests that never
// set it up get spdlog's default logger instead.
#include <memory>

#include <spdlog/spdlog.h>

namespace kavro::storage {

inline std::shared_ptr<spdlog::logger> slog() {
  auto lg = spdlog::get("kavro_server");
  return lg ? lg : spdlog::default_logger();
}

}  // namespace kavro::storage

#pragma once
// The storage objects log through the service's one logger ("kavro_server",
// or the default logger where none is set up).
#include <memory>

#include "kavro/base/logger.h"

namespace kavro::storage {

inline std::shared_ptr<spdlog::logger> slog() { return kavro::logger(); }

}  // namespace kavro::storage

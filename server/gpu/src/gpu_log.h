// The service's logger for the GPU engine; tests without it log to the default.
#pragma once

#include <spdlog/spdlog.h>

#include <memory>

inline std::shared_ptr<spdlog::logger> gpu_log() {
  auto logger = spdlog::get("kavro_server");
  return logger ? logger : spdlog::default_logger();
}

/*
 * Checks which refusal a service handle gives for each mix of standing flags, by setting them
 * through hold() and comparing the code and exact text that guard() returns.
 */
#include <gtest/gtest.h>

#include "kavro/emu/temp_host.h"
#include "kavro/led/kavro_led_manager.h"
#include "kavro/server/kavro_service.h"

namespace kavro::server {
namespace {

struct GuardCase {
  bool tcc;
  bool hags;
  bool active;
  grpc::StatusCode code;
  const char* message;
};

TEST(ServiceGuard, AnswersInTheGivenOrder) {
  emu::TempHost host({.nvme_count = 1});  // the service's LED manager reads this machine and install folder
  // The first row sets both reboot flags and expects the TCC text, so it pins that TCC wins over
  // HAGS.
  const GuardCase cases[] = {
      {true, true, false, grpc::StatusCode::UNAVAILABLE,
       "Service not activated\r\nDue to switch GPU to TCC mode, Please reboot system to active service."},
      {false, true, false, grpc::StatusCode::UNAVAILABLE,
       "Service not activated\r\nDue to enable hardware-accelerated GPU scheduling, Please reboot system to active "
       "service."},
      {false, false, false, grpc::StatusCode::UNAVAILABLE, "Service not activated"},
      {false, false, true, grpc::StatusCode::OK, ""},
  };
  for (const auto& c : cases) {
    KavroService service(nullptr, nullptr, nullptr, 4);
    auto held = service.hold();
    // The argument order differs from the struct's field order; all three are bool, so a swap
    // would still compile.
    held.set_standing(c.active, c.tcc, c.hags);
    auto status = held.guard();
    EXPECT_EQ(status.error_code(), c.code);
    EXPECT_EQ(status.error_message(), c.message);
  }
  led::KavroLedManager::reset_instance();
}

}  // namespace
}  // namespace kavro::server

// Makes a running service answer as inactive for the life of this object, then
// active again, so that the fixture's stop still shuts its threads down (an
// inactive service's shutdown leaves them running).
#pragma once

#include <mutex>

#include "kavro/server/kavro_service.h"

namespace kavro::server::testing {

class InactiveService {
 public:
  explicit InactiveService(KavroService& service) : service_(service) { set(false); }
  ~InactiveService() { set(true); }
  InactiveService(const InactiveService&) = delete;
  InactiveService& operator=(const InactiveService&) = delete;

 private:
  void set(bool active) {
    auto held = service_.hold();
    held.set_standing(active, held.tcc_reboot_pending(), held.hags_reboot_pending());
  }
  KavroService& service_;
};

}  // namespace kavro::server::testing

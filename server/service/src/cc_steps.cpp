// The service's use of the consistency-check manager.
#include "kavro/server/kavro_service.h"

namespace kavro::server {

int KavroService::init_cc_manager() { return 0; }

void KavroService::save_cc_task() {}

bool KavroService::tick_cc_manager() { return false; }

}  // namespace kavro::server

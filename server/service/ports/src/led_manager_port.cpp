/*
 * Forwards LED calls to the LED manager, first turning the storage side's location record into the
 * manager's own type. mgr_ is used directly, so it must be set before a call is made.
 */
#include "kavro/server/ports/pd_port_adapters.h"

namespace kavro::server {

namespace {
// The two location structs are separate types, so a field this copy leaves out keeps its default
// on the manager's side.
led::PdLedLocation to_led(const storage::PdLedLocation& loc) {
  led::PdLedLocation out;
  out.slot_bdf = loc.slot_bdf;
  out.dev_bdf = loc.dev_bdf;
  out.devpath = loc.devpath;
  out.state = loc.state;
  return out;
}
}  // namespace

void LedManagerPort::update_pd_led(const storage::PdLedLocation& loc) { mgr_->update_pd_led(to_led(loc)); }
void LedManagerPort::locate_pd_led(const storage::PdLedLocation& loc) { mgr_->locate_pd_led(to_led(loc)); }
void LedManagerPort::release_pd_led(const storage::PdLedLocation& loc) { mgr_->release_pd_led(to_led(loc)); }
void LedManagerPort::query_led_reg(uint64_t slot_bdf, int slot) { mgr_->query_led_reg(slot_bdf, slot); }
void LedManagerPort::set_pd_led(const storage::PdLedLocation& loc, kvapi::LedPattern pattern) {
  mgr_->set_pd_led(to_led(loc), pattern);
}
int LedManagerPort::slot_of_bdf(uint64_t slot_bdf, int& slot) { return mgr_->slot_of_bdf(slot_bdf, slot); }

}  // namespace kavro::server

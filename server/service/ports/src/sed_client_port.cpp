/*
 * Runs discovery and unlock on the stored handle and returns their codes unchanged.
 */
#include "kavro/sed/sed.h"
#include "kavro/server/ports/pd_port_adapters.h"

namespace kavro::server {

int SedClientPort::discover(uint32_t instance, bool* locked) {
  // Stays false unless discovery sets it, and is stored even on failure.
  bool l = false;
  const int rc = sed_discover(handle_, instance, l);
  *locked = l;
  return rc;
}

int SedClientPort::unlock(uint32_t instance, const std::string& key) { return sed_unlock(handle_, instance, key); }

}  // namespace kavro::server

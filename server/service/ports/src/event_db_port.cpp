#include "kavro/server/ports/pd_port_adapters.h"

namespace kavro::server {

// Code -1 reaches the database as an unknown type: it logs that and stores nothing.
int EventDbPort::add_event(int64_t code, const std::map<std::string, std::string>& keys) {
  return db_ ? db_->add_event(static_cast<uint64_t>(code), keys) : -2;
}

}  // namespace kavro::server

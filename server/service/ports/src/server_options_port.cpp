/*
 * Answers a lookup from a config object built from path_ for that call.
 */
#include "kavro/base/server_config.h"
#include "kavro/server/ports/pd_port_adapters.h"

namespace kavro::server {

bool ServerOptionsPort::get_bool(const std::string& key) { return KavroServerConfig(path_).get_bool(key); }

}  // namespace kavro::server

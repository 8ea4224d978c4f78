/*
 * Answers yes-or-no questions about the server's settings from built-in defaults overlaid by a
 * configuration file; if the file cannot be loaded, the defaults stand.
 */
#include "kavro/base/server_config.h"

#include "kavro/base/logger.h"
#include "kavro/os/install_paths.h"

namespace kavro {

OptionStore::Defaults KavroServerConfig::built_in_defaults() {
  return {{"global",
           {{"tcc", "true"},
            {"hags", "true"},
            {"all_auto_dblfwd", "false"},
            {"intel_auto_dblfwd", "false"},
            {"enable_ssl", "false"},
            {"root_ca", "/etc/kavro/ssl/ca.crt"},
            {"server_crt", "/etc/kavro/ssl/server.crt"},
            {"server_key", "/etc/kavro/ssl/server.key"},
            {"enable_ctlr_breaker", "false"},
            {"target_ctlr_id", "0"}}}};
}

KavroServerConfig::KavroServerConfig() : KavroServerConfig(os::get_server_conf_path()) {}

// store_ is built from defaults_, so the class has to declare defaults_ first.
KavroServerConfig::KavroServerConfig(const std::string& path)
    : defaults_(built_in_defaults()), store_(defaults_) {
  if (!store_.merge_file(path)) logger()->debug("[KavroServerConfig] fail to load config");
}

// Only the "global" section is consulted: "hags = False" under [global] turns that default off.
bool KavroServerConfig::get_bool(const std::string& option) { return store_.get_bool("global", option); }

}  // namespace kavro

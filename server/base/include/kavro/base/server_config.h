#pragma once
// KavroServerConfig: the server options ("kavroserver.conf", section "global")
// over their built-in defaults. Each reader builds its own object, so a changed
// file takes effect at the next reader; the service never writes the file.
// A missing or unreadable file leaves every option at its default.

#include <string>

#include "kavro/base/option_store.h"

namespace kavro {

class KavroServerConfig {
 public:
  // Reads "kavroserver.conf" in the install folder's "conf" folder; never fails.
  KavroServerConfig();
  // Reads the options file at `path`; never fails.
  explicit KavroServerConfig(const std::string& path);

  // The option of section "global" as a boolean (see OptionStore::get_bool).
  bool get_bool(const std::string& option);

  static OptionStore::Defaults built_in_defaults();

 private:
  OptionStore::Defaults defaults_;
  OptionStore store_;
};

}  // namespace kavro

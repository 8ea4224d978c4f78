// Fixed paths of the install folder "Stellamarch" inside the Program Files folder
// the shell reports. They create and test nothing: a missing folder shows up as an
// open failure of whoever uses the path. On the emulated host Program Files is
// $ProgramFiles (default $HOME/.kavro/ProgramFiles) and the separator is '/'.
#pragma once

#include <string>

namespace kavro::os {

std::string get_install_dir();             // ...\Stellamarch
std::string get_kavro_conf_path();         // ...\Stellamarch\conf\kavro.conf
std::string get_server_conf_path();        // ...\Stellamarch\conf\kavroserver.conf
std::string get_event_db_path();           // ...\Stellamarch\conf\event.db
std::string get_failure_journal_path();    // ...\Stellamarch\conf\member_failures.journal
std::string get_log_dir();                 // ...\Stellamarch\logs\ (trailing separator)
std::string get_server_log_path();         // ...\Stellamarch\logs\kavro_server.log
std::string get_server_stdout_log_path();  // ...\Stellamarch\logs\kavro_server.stdout.log
std::string get_l10n_path();               // ...\Stellamarch\l10n\en-us.json
std::string get_led_conf_dir();            // ...\Stellamarch\led_conf\ (trailing separator)
std::string get_led_vendor_conf_path();    // ...\Stellamarch\led_conf\vendor.yaml
std::string get_server_lock_path();        // ...\Stellamarch\conf\kavro_server.lock

}  // namespace kavro::os

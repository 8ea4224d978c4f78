// Linked as an object into every program that links kavro_emu_host, so the
// machine boots behind the first device lookup without a call from the program.
namespace kavro::emu {
void install_machine_boot_hook();
}

namespace {
const bool hook_installed = (kavro::emu::install_machine_boot_hook(), true);
}

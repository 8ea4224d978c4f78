// Linked as an object into every program that links kavro_emu_sed, so the
// machine makes its self-encrypting drives at boot without a call from the program.
namespace kavro::emu {
void install_sed_provider();
}

namespace {
const bool provider_installed = (kavro::emu::install_sed_provider(), true);
}

// Linked as an object into every program that links kavro_emu_driver, so the
// driver comes up with the emulated machine.
namespace kavro::emu {
void register_driver_provider();
}

namespace {
const bool driver_registered = (kavro::emu::register_driver_provider(), true);
}

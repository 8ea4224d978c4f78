// Linked as an object into every program that links kavro_emu_storage: the
// storage stack comes up with the emulated machine.
#include "kavro/emu/machine.h"

namespace kavro::emu {
void register_driver_provider();
}

namespace kavro::emu::storage {
void attach_storage_stack(Machine& machine);
}

namespace {

// The stack follows the driver's drive events, so the driver boots first,
// whichever of the two registers itself first at program start (a provider is
// added once, at its first registration).
const bool provider_added = (kavro::emu::register_driver_provider(),
                             kavro::emu::Machine::add_provider("storage", kavro::emu::storage::attach_storage_stack),
                             true);

}  // namespace

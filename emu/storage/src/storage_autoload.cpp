// Linked as an object into every program that links kavro_emu_storage: the
// storage stack comes up with the emulated machine.
#include "kavro/emu/machine.h"

namespace kavro::emu::storage {
void attach_storage_stack(Machine& machine);
}

namespace {

const bool provider_added =
    (kavro::emu::Machine::add_provider("storage", kavro::emu::storage::attach_storage_stack), true);

}  // namespace

// Linked as an object into every program that links kavro_emu_storage: the
// storage stack comes up with the emulated machine.
#include "kavro/emu/storage/storage_stack.h"

namespace {

const bool provider_added = (kavro::emu::Machine::add_provider("storage",
                                                              [](kavro::emu::Machine& machine) {
                                                                auto stack = std::make_shared<kavro::emu::storage::StorageStack>(machine);
                                                                machine.set_part("storage", stack);
                                                                stack->boot();
                                                              }),
                             true);

}  // namespace

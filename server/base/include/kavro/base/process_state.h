#pragma once
// Process-wide state that every singleton of the service relies on.
//
// The entry point owns the process clean-up list and the recursive singleton
// mutex and publishes them here before anything else runs; it clears them with
// the last clean-up. Each singleton is created while holding singleton_mutex()
// and registers its reset with add_process_cleanup(), so the resets run newest
// first when the entry point returns.
//
// Outside the program (tests, tools) nothing is published: singleton_mutex()
// is then a built-in recursive mutex and add_process_cleanup() drops the
// clean-up, so a singleton simply lives until process exit.

#include <functional>
#include <mutex>

#include "kavro/base/shutdown_cleaner.h"

namespace kavro {

// Both may be nullptr (to clear). Call only while no other thread uses them.
void publish_process_state(ShutdownCleaner* cleaner, std::recursive_mutex* singleton_mutex);

ShutdownCleaner* process_cleaner();
std::recursive_mutex& singleton_mutex();

// Adds the clean-up to the process list when there is one; returns whether it did.
bool add_process_cleanup(ShutdownCleaner::Cleanup cleanup);

}  // namespace kavro

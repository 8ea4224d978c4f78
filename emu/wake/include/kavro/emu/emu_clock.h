// The one clock of the emulated machine's data path.
//
// Every time-out of the emulated parts (a controller aborting a command, a
// caller giving up on a drive-group command) is measured on this clock, never
// on its own. It runs with the steady clock; tests move it forward with
// advance(), which also wakes every sleeper registered for the CLOCK source, so
// a time-out of 30 s fires at once without the test waiting for it.
// A sleeper with a deadline waits at most until_deadline() and re-checks.
// Thread-safe.
#pragma once

#include <chrono>

namespace kavro::emu::clock {

// Steady time plus every advance so far.
std::chrono::nanoseconds now();
// Moves the clock forward by `by` (not below zero) and notifies the CLOCK source.
void advance(std::chrono::nanoseconds by);
// How long a sleeper may wait for `deadline` on this clock: zero when it has passed.
std::chrono::nanoseconds until_deadline(std::chrono::nanoseconds deadline);

}  // namespace kavro::emu::clock

// Plain sleeps of the calling thread (not interruptible).
#pragma once

namespace kavro::os {

void sleep_sec(int seconds);
void sleep_ms(int milliseconds);

}  // namespace kavro::os

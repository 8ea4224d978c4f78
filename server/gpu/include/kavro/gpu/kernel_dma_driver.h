// The DmaDriver the service runs on: each call is the matching private request
// of the kernel driver, sent over the shared control handle. It keeps no state
// besides the handle, so concurrent callers need no lock (every request waits
// for its own completion). Failures are logged by the request wrappers.
#pragma once

#include <memory>

#include "kavro/gpu/dma_driver.h"

namespace kavro::os {
class KavroHandle;
}

// Null when the handle is empty.
std::shared_ptr<DmaDriver> make_kernel_dma_driver(std::shared_ptr<kavro::os::KavroHandle> handle);

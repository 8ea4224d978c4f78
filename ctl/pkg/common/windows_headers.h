// The real Windows headers, taken the same way by every Windows form of the
// tool's code: without the rarely used parts and without the min and max
// macros, which would break std::min and std::max. Nothing on other systems.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

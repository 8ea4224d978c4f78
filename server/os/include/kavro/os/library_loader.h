// Libraries loaded at run time (the GPU management library): LoadLibraryW and
// GetProcAddress. A loaded library is never unloaded; callers load it once and
// keep the handle for the life of the process. No state of its own.
#pragma once

#include <string>

namespace kavro::os {

// The library of that file name, or null when it cannot be loaded.
void* load_library(const std::string& file_name);

// The address of an exported entry point, or null when the library (or a null
// handle) has none of that name.
void* library_symbol(void* library, const char* name);

}  // namespace kavro::os

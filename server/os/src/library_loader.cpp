/*
 * Loads a library by its UTF-8 name and looks up symbols in it; both steps return null on failure,
 * and a null library is accepted.
 */
#include "kavro/os/library_loader.h"

#include "kavro/os/text_conv.h"
#include "kavro/os/win.h"

namespace kavro::os {

void* load_library(const std::string& file_name) {
  wstring wide = multibyte_to_wide(file_name.c_str(), CP_UTF8);
  return reinterpret_cast<void*>(LoadLibraryW(wide.c_str()));
}

void* library_symbol(void* library, const char* name) {
  if (!library) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace kavro::os

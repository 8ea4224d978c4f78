// LoadLibraryW and GetProcAddress over dlopen and dlsym.

#include <dlfcn.h>

#include "handles.h"
#include "kavro/emu/win32/win32_library.h"

using namespace kavro::emu::win32;

// Maps the Windows library calls onto the dynamic loader, with the dlopen pointer itself serving
// as the module handle.
HMODULE LoadLibraryW(LPCWSTR file_name) {
  if (api_fault("LoadLibraryW")) return nullptr;
  std::u16string wide(file_name ? file_name : u"");
  HMODULE lib = dlopen(to_utf8(wide).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) SetLastError(ERROR_MOD_NOT_FOUND);
  return lib;
}

FARPROC GetProcAddress(HMODULE module, const char* proc_name) {
  FARPROC proc = module ? dlsym(module, proc_name) : nullptr;
  if (!proc) SetLastError(ERROR_PROC_NOT_FOUND);
  return proc;
}

// dlclose reports success as 0; a null module gives FALSE without reaching it.
BOOL FreeLibrary(HMODULE module) { return module && dlclose(module) == 0 ? TRUE : FALSE; }

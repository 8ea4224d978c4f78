// Emulated NVML. The service loads NVML at run time by name (the real library
// in the cuda build); in the emulation the same names resolve through
// emu_nvml_symbol. Declarations follow what the service expects: handles are
// opaque pointers, results are ints (0 success).
#pragma once

void* emu_nvml_symbol(const char* name);

// Text conversion between UTF-8 and UTF-16 on the emulated platform.
//
// Only the UTF-8 code page is known. Ill-formed input becomes U+FFFD, as Windows
// does without MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS.
#pragma once

#include "kavro/emu/win32/win32_types.h"

#define CP_ACP 0u
#define CP_UTF8 65001u
#define MB_ERR_INVALID_CHARS 0x8u
#define WC_ERR_INVALID_CHARS 0x80u

int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR text, int size, LPWSTR out, int out_size);
int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR text, int size, LPSTR out, int out_size,
                        LPCSTR default_char, BOOL* used_default);

// UTF-8 / UTF-16 conversion with Windows' handling of ill-formed input.
#include <cstring>

#include "handles.h"
#include "kavro/emu/win32/win32_text.h"

namespace kavro::emu::win32 {

namespace {

// Converts text between UTF-8 and UTF-16 one code point at a time, for the Win32 calls and for
// plain string helpers. Ill-formed input becomes U+FFFD and raises a flag that is not cleared
// along the way. The helpers drop that flag, while the Win32 calls turn it into an error when the
// caller's flags ask for strict input. Those calls convert the whole text first and then compare
// its length with the caller's buffer, so a failure writes nothing to it.
constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes one code point; `bad` tells an ill-formed sequence (replaced by U+FFFD).
char32_t decode_utf8(const unsigned char* s, std::size_t n, std::size_t& i, bool& bad) {
  unsigned char c = s[i];
  if (c < 0x80) {
    ++i;
    return c;
  }
  int len = 0;
  char32_t cp = 0;
  // Smallest code point that needs this length; a lower result is an overlong form. C0 80 decodes
  // to 0, below 0x80, and is refused.
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    ++i;
    bad = true;
    return REPLACEMENT;
  }
  std::size_t j = i + 1;
  for (int k = 1; k < len; ++k, ++j) {
    if (j >= n || (s[j] & 0xC0) != 0x80) {
      // Stops at the offending byte without consuming it, so it is decoded by itself next: E2 41
      // gives U+FFFD, then A.
      i = j;
      bad = true;
      return REPLACEMENT;
    }
    cp = (cp << 6) | (s[j] & 0x3F);
  }
  i = j;
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    bad = true;
    return REPLACEMENT;
  }
  return cp;
}

std::u16string utf8_to_utf16(const char* s, std::size_t n, bool& bad) {
  std::u16string out;
  out.reserve(n);
  const auto* u = reinterpret_cast<const unsigned char*>(s);
  std::size_t i = 0;
  while (i < n) {
    char32_t cp = decode_utf8(u, n, i, bad);
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: the top ten bits, 0x3D, make D83D and the low ten, 0x200, make
      // DE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
  }
  return out;
}

void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // U+20AC splits into 2, 02 and 2C, giving E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string utf16_to_utf8(const char16_t* s, std::size_t n, bool& bad) {
  std::string out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    char32_t c = s[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < n && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      // A surrogate without its partner, including a high one at the end of the text.
      bad = true;
      c = REPLACEMENT;
    }
    put_utf8(out, c);
  }
  return out;
}

}  // namespace

std::string to_utf8(const std::u16string& text) {
  bool bad = false;
  return utf16_to_utf8(text.data(), text.size(), bad);
}

std::u16string to_utf16(const std::string& text) {
  bool bad = false;
  return utf8_to_utf16(text.data(), text.size(), bad);
}

}  // namespace kavro::emu::win32

using namespace kavro::emu::win32;

int MultiByteToWideChar(UINT code_page, DWORD flags, LPCSTR text, int size, LPWSTR out, int out_size) {
  if (text == nullptr || size == 0 || size < -1 || out_size < 0 || (code_page != CP_UTF8 && code_page != CP_ACP)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // With -1 the terminator is converted and counted too, so "ab" returns 3; an explicit size adds
  // no terminator.
  std::size_t n = size == -1 ? std::strlen(text) + 1 : static_cast<std::size_t>(size);
  bool bad = false;
  std::u16string wide = utf8_to_utf16(text, n, bad);
  // Tested before the size query, so strict callers learn of bad input even when only asking for
  // the length.
  if (bad && (flags & MB_ERR_INVALID_CHARS)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  if (out_size == 0) return static_cast<int>(wide.size());
  if (static_cast<std::size_t>(out_size) < wide.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(out, wide.data(), wide.size() * sizeof(char16_t));
  return static_cast<int>(wide.size());
}

int WideCharToMultiByte(UINT code_page, DWORD flags, LPCWSTR text, int size, LPSTR out, int out_size,
                        LPCSTR default_char, BOOL* used_default) {
  // Both code pages are converted as UTF-8, but only under CP_UTF8 are default_char and
  // used_default refused.
  if (text == nullptr || size == 0 || size < -1 || out_size < 0 || (code_page != CP_UTF8 && code_page != CP_ACP) ||
      (code_page == CP_UTF8 && (default_char != nullptr || used_default != nullptr))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::size_t n = 0;
  if (size == -1) {
    while (text[n] != 0) ++n;
    ++n;
  } else {
    n = static_cast<std::size_t>(size);
  }
  bool bad = false;
  std::string narrow = utf16_to_utf8(text, n, bad);
  if (bad && (flags & WC_ERR_INVALID_CHARS)) {
    SetLastError(ERROR_NO_UNICODE_TRANSLATION);
    return 0;
  }
  // An out_size of 0 asks only for the length in bytes; out is not touched and may be null.
  if (out_size == 0) return static_cast<int>(narrow.size());
  if (static_cast<std::size_t>(out_size) < narrow.size()) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(out, narrow.data(), narrow.size());
  return static_cast<int>(narrow.size());
}

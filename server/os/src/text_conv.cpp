/*
 * Converts between wide text and a code page in two API calls, one for the size and one for the
 * text; null, empty or unconvertible input gives an empty string.
 */
#include "kavro/os/text_conv.h"

#include <vector>

namespace kavro::os {

wstring multibyte_to_wide(const char* text, UINT code_page) {
  if (text == nullptr || *text == '\0') return {};
  // Length -1 makes n count the terminator too.
  int n = MultiByteToWideChar(code_page, 0, text, -1, nullptr, 0);
  if (n <= 0) return {};
  std::vector<WCHAR> buf(static_cast<std::size_t>(n) + 1, 0);
  MultiByteToWideChar(code_page, 0, text, -1, buf.data(), n);
  return wstring(buf.data());
}

std::string wide_to_multibyte(const WCHAR* text, UINT code_page) {
  if (text == nullptr || *text == 0) return {};
  int n = WideCharToMultiByte(code_page, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::vector<char> buf(static_cast<std::size_t>(n) + 1, 0);
  WideCharToMultiByte(code_page, 0, text, -1, buf.data(), n, nullptr, nullptr);
  return std::string(buf.data());
}

}  // namespace kavro::os

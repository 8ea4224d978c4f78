// Writes the built-in event catalogue as the localisation file "en-us.json" an
// install ships, so the file and the catalogue built into the service never differ.

#include <cstdio>
#include <cstring>

#include "kavro/base/event_catalogue.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: kavro_write_l10n PATH\n", stderr);
    return 2;
  }
  std::FILE* out = std::fopen(argv[1], "wb");
  if (!out) {
    std::perror(argv[1]);
    return 1;
  }
  const char* text = kavro::builtin_event_catalogue;
  const bool ok = std::fwrite(text, 1, std::strlen(text), out) == std::strlen(text);
  return std::fclose(out) == 0 && ok ? 0 : 1;
}

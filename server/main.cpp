// kavro_server: the storage service, as a Windows service or ("debug") in a console.

#include <string>
#include <vector>

#include "kavro/os/stdout_redirect.h"
#include "kavro/os/text_conv.h"
#include "kavro/server/entry.h"
#include "kavro/server/host_state.h"

namespace {

// Built before the redirect below (same file, so in this order): keeps the
// standard output the caller sees, where "-v" must print.
struct RealStdoutKeeper {
  RealStdoutKeeper() {
    HANDLE copy = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE), GetCurrentProcess(), &copy, 0, FALSE,
                        DUPLICATE_SAME_ACCESS))
      kavro::server::set_real_stdout(copy);
  }
} real_stdout_keeper;

// Everything written to standard output from here on goes to kavro_server.stdout.log.
kavro::os::StdoutRedirect stdout_redirect;

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(kavro::os::wide_to_multibyte(argv[i], CP_UTF8));
  return kavro::server::server_entry(args);
}
#else
int main(int argc, char** argv) { return kavro::server::server_entry(std::vector<std::string>(argv + 1, argv + argc)); }
#endif

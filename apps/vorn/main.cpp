// vorn: the desktop program. `gui_main` sets up logging and hands over to the shell's run.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop_log.hpp"
#include "shell.hpp"
#include "version.hpp"

namespace {

int gui_main(int argc, char** argv) {
  // The log pipeline lives until the process ends.
  auto logging = vorn::desktop::DesktopLog::install();
  if (!logging) {
    std::fprintf(stderr, "%s\n", logging.error().c_str());
    return 1;
  }
  (void)logging->release();
  vorn::desktop::route_glib_logging();
  return vorn::desktop::run(argc, argv);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("vorn %s\n", vorn::kVersion);
    return 0;
  }
  return gui_main(argc, argv);
}

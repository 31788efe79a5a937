// vorn: the desktop program. The web-view shell is not built yet; it says so.
#include <cstdio>
#include <cstring>

#include "version.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("vorn %s\n", vorn::kVersion);
    return 0;
  }
  std::fprintf(stderr, "vorn %s: the desktop window and its front-end are not available in this build yet.\n",
               vorn::kVersion);
  return 0;
}

// vorn_cli: the console program. Its command tree is not built yet; it says so.
#include <cstdio>
#include <cstring>

#include "version.hpp"

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-V") == 0)) {
    std::printf("vorn_cli %s\n", vorn::kVersion);
    return 0;
  }
  std::fprintf(stderr,
               "vorn_cli %s: the console commands, the interactive prompt, the daemon and the MCP server "
               "are not available in this build yet.\n",
               vorn::kVersion);
  return argc > 1 ? 2 : 0;
}

// vorn_cli: the console program.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "console.hpp"
#include "runtime/runtime.hpp"

int main(int argc, char** argv) {
  // A closed pipe on standard output is a write error, never the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  int status = 1;
  {
    auto runtime = vorn::runtime::Runtime::create();
    if (!runtime) {
      std::fprintf(stderr, "Error: the task runtime could not be built\n");
      return 1;
    }
    auto result = (*runtime)->block_on(vorn::cli::async_main(std::move(args)));
    if (!result) {
      std::fprintf(stderr, "Error: %s\n", result.error().message.c_str());
    } else if (!*result) {
      std::fprintf(stderr, "Error: %s\n", result->error().c_str());
    } else {
      status = **result;
    }
    vorn::cli::stop_logging();
    std::fflush(stdout);
    std::fflush(stderr);
    // Detached tasks (a background connect) may still hold the core; the process ends here
    // rather than waiting for them.
    std::_Exit(status);
  }
}

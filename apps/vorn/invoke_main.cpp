// vorn_invoke: the desktop program's commands without a window, one JSON line in, JSON lines out
// (see invoke_harness.hpp). Arguments: the launch arguments the setup hook sees; "--linger <ms>"
// keeps the program alive that long after the input ends, for events that come later.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "invoke_harness.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  long linger_ms = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--linger" && i + 1 < argc) {
      linger_ms = std::stol(argv[++i]);
      continue;
    }
    args.push_back(std::move(a));
  }
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::optional<std::filesystem::path> program_dir;
  if (!ec) program_dir = self.parent_path();

  std::mutex out_mutex;
  auto out = [&out_mutex](const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  };
  {
    vorn::desktop::HeadlessApp app(args, out, program_dir);
    app.start();
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      app.handle_line(line);
    }
    app.wait_idle();
    if (linger_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(linger_ms));
  }
  return 0;
}

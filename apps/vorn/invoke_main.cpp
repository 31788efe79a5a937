// vorn_invoke: the desktop program's commands without a window, one JSON line in, JSON lines out
// (see invoke_harness.hpp). Arguments: the launch arguments the setup hook sees; "--linger <ms>"
// keeps the program alive that long after the input ends, for events that come later. Only the
// answers and events are written to the standard output; everything else goes to the standard error.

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

  // Answers and events own the standard output the caller reads. Whatever else the program writes
  // there (the log's readable copy, the sheet engine's reply line after a write) goes to the
  // standard error instead, so that it can never be taken for an answer or split one.
  std::FILE* protocol = stdout;
  if (int fd = dup(STDOUT_FILENO); fd >= 0) {
    if (std::FILE* f = fdopen(fd, "w"); f != nullptr && dup2(STDERR_FILENO, STDOUT_FILENO) >= 0) {
      protocol = f;
    } else if (f != nullptr) {
      std::fclose(f);
    } else {
      close(fd);
    }
  }
  std::mutex out_mutex;
  auto out = [&out_mutex, protocol](const std::string& line) {
    std::string text = line + '\n';
    std::lock_guard lock(out_mutex);
    std::fwrite(text.data(), 1, text.size(), protocol);
    std::fflush(protocol);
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

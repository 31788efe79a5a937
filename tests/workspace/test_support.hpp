#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/system.hpp"
#include "support/test_support.hpp"

extern char** environ;

namespace vorn::testing {

// A fresh folder under the temporary folder, removed with everything in it.
struct TempDir : ::vorn::test::TempDir {
  TempDir() : ::vorn::test::TempDir("vorn-ws-test") {}
};
using ::vorn::test::read_all;
using ::vorn::test::ScopedEnv;
using ::vorn::test::write_all;

// Starts this test program again as a child that runs `mode` (see the child hooks in the test
// files); returns its pid.
inline pid_t spawn_child(const std::string& mode, const std::vector<std::string>& args) {
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string s(*e);
    if (s.rfind("VORN_WS_CHILD", 0) == 0) continue;
    env_strings.push_back(s);
  }
  env_strings.push_back("VORN_WS_CHILD=" + mode);
  for (std::size_t i = 0; i < args.size(); ++i)
    env_strings.push_back("VORN_WS_CHILD_ARG" + std::to_string(i) + "=" + args[i]);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<char*> argv{exe.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

inline int wait_child(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

inline std::string child_arg(int i) {
  const char* v = std::getenv(("VORN_WS_CHILD_ARG" + std::to_string(i)).c_str());
  return v ? std::string(v) : std::string();
}

}  // namespace vorn::testing

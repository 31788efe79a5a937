/*
 * Runs one action of an extension and gives back its answer or an error text. execute_extension
 * checks the id, then takes one of two ways: a folder with "backend.wasm" gets a HostState filled
 * with an access policy and goes through run_wasm_request and interpret_answer, while a folder
 * without it goes through run_native and run_child. The native way takes only the action, the
 * arguments and the time limit; no policy is built for it. Both ways put an error the extension
 * reports behind the same "Extension exited with error: " prefix.
 */
#include "extensions/run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "extensions/manager.hpp"
#include "paths.hpp"
#include "workspace/registry.hpp"

extern char** environ;

namespace vorn::extensions {

namespace {

std::string trim(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Turns an answer that reports its own failure into an error: {"status":"error","message":"disk
// full"} becomes "Extension exited with error: disk full". With `keep_errors` the caller gets such
// an answer as it stands. Text that is not a JSON object is passed on unchanged.
std::expected<std::string, std::string> interpret_answer(std::string answer, bool keep_errors) {
  if (keep_errors) return answer;
  // A "status" of "error" is written either as those five letters in quotes or with a \u escape
  // among them (letters have no other escape): an answer holding neither is no error, and a
  // large one (a page of rows) is handed on without being read as JSON.
  if (answer.find("\"error\"") == std::string::npos && answer.find("\\u") == std::string::npos) return answer;
  // The false argument makes a parse failure a discarded value instead of an exception.
  auto doc = nlohmann::json::parse(answer, nullptr, false);
  if (!doc.is_discarded() && doc.is_object()) {
    auto status = doc.find("status");
    if (status != doc.end() && status->is_string() && status->get<std::string>() == "error") {
      auto message = doc.find("message");
      std::string text = message != doc.end() && message->is_string() ? message->get<std::string>() : "no message";
      return std::unexpected("Extension exited with error: " + text);
    }
  }
  return answer;
}

std::string format_limit(std::chrono::milliseconds ms) {
  // "…longer than its time limit of <n> s" gives the same number form as the engine's text.
  const std::string text = wasm::time_limit_text(ms);
  // The number lies between the last "of " and the closing " s". For a text ending in "of 30 s",
  // the tail from `at` is 7 characters long, so 7 - 5 = 2 characters are taken: "30". The 5 covers
  // "of " and " s", so a change to the engine's wording must be matched here.
  const auto at = text.rfind("of ");
  return text.substr(at + 3, text.size() - at - 5);
}

struct ChildResult {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// Runs `program` with `args`, empty standard input, both outputs captured; killed past `limit`.
std::expected<ChildResult, std::string> run_child(const fs::path& program, std::string_view action,
                                                  const std::vector<std::string>& args,
                                                  std::chrono::milliseconds limit) {
  const std::string where = "Failed to execute extension '" + program.string() + "': ";
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the four pipe ends out of the child; the copies made by dup2 below lose
  // the flag, so the child holds them as descriptors 1 and 2.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(where + std::strerror(errno));
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unexpected(where + std::strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  std::vector<std::string> argv_text{program.string(), std::string(action)};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of `argv_text`, so that vector must be complete before
  // this loop and stay unchanged until the spawn.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  // The parent's write ends are closed next. A pipe reports end of file only when no writer is
  // left, so a copy kept here would hold the read loop until the deadline.
  posix_spawn_file_actions_destroy(&fa);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // posix_spawn returns the error number itself, so `rc` is given to strerror and not errno.
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return std::unexpected(where + std::strerror(rc));
  }
  ChildResult result;
  // One deadline covers both the reading and the wait for the exit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  bool killed = false;
  // Both pipes are read together: a child that fills one while the parent waits on the other would
  // block for good.
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open_fds = 2;
  while (open_fds > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ::kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // Each wait lasts at most a second and never runs past the time left.
    const int n = ::poll(fds, 2, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[65536];
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        ::close(fds[i].fd);
        // poll skips a negative descriptor, and the cleanup after the loop uses the same mark to
        // avoid closing it twice.
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  // Closed outputs do not mean the child has ended. Until the deadline its state is asked for
  // every 2 ms without blocking; once it has been killed, a blocking wait collects it, so no
  // zombie stays behind.
  while (true) {
    if (!killed) {
      const pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) break;
      if (w < 0 && errno != EINTR) return std::unexpected(where + std::strerror(errno));
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid, SIGKILL);
        killed = true;
        continue;
      }
      ::usleep(2000);
      continue;
    }
    if (::waitpid(pid, &status, 0) == pid || errno != EINTR) break;
  }
  if (killed) return std::unexpected(where + "it ran longer than " + format_limit(limit) + " s");
  // A child ended by a signal gets 128 plus the signal number, as shells report it: signal 11
  // gives 139. Any such code is non-zero and so counts as a failure in run_native.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return result;
}

std::expected<std::string, std::string> run_native(const fs::path& extensions, const std::string& id,
                                                   std::string_view action, const std::vector<std::string>& arguments,
                                                   const RunOptions& options) {
  // The extension's own program, else one installed beside this program. The program search of
  // PATH is never used: any folder on it would decide what runs.
  std::error_code ec;
  fs::path program = extensions / id / "backend";
  if (!fs::is_regular_file(program, ec)) {
    const std::string name = "vorn-ext-" + id;
    program = name;
    // The link names the running executable, so the search beside it does not depend on the
    // current folder.
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (!ec && self.has_parent_path()) {
      const fs::path beside = self.parent_path() / name;
      program = fs::is_regular_file(beside, ec) ? beside : fs::path(name);
    }
    // A bare name means that neither place held a regular file. It is refused here with the text
    // for a missing file and never reaches the spawn.
    if (!program.has_parent_path()) {
      return std::unexpected("Failed to execute extension '" + name + "': " + std::strerror(ENOENT));
    }
  }
  auto child = run_child(program, action, arguments, options.limits.time);
  if (!child) return std::unexpected(child.error());
  // On success only standard output is the answer; standard error is dropped. On failure standard
  // error is the message, with standard output used when it is empty.
  if (child->exit_code == 0) return trim(paths::lossy_utf8(child->out));
  std::string text = paths::lossy_utf8(child->err);
  if (text.empty()) text = paths::lossy_utf8(child->out);
  return std::unexpected("Extension exited with error: " + trim(text));
}

}  // namespace

std::expected<std::string, std::string> execute_extension(const fs::path& extensions, std::string_view id_view,
                                                          const fs::path& base, std::string_view action,
                                                          const std::vector<std::string>& arguments,
                                                          const RunOptions& options) {
  // The id becomes a folder name and part of a program name below, so it must be checked before
  // any path is built from it.
  if (!is_valid_extension_id(id_view)) return std::unexpected("Invalid extension id: " + std::string(id_view));
  const std::string id(id_view);
  const fs::path module = extensions / id / "backend.wasm";
  std::error_code ec;
  if (!fs::exists(module, ec)) return run_native(extensions, id, action, arguments, options);

  // The data folder is the parent of the extensions folder. A bare relative name has no parent and
  // a root is its own parent; in both cases the folder itself is used.
  const fs::path data =
      extensions.has_parent_path() && extensions.parent_path() != extensions ? extensions.parent_path() : extensions;
  HostState state;
  state.log = options.log;
  AccessPolicy& policy = state.policy;
  policy.base_folder = base;
  // The allowed roots are the mounted spaces plus this extension's own folder under
  // "extension-data".
  for (const auto& entry : workspace::SpacesRegistry::load(data).mounted) {
    policy.allowed_roots.push_back(normalize_access_path(fs::path(entry.path)));
  }
  policy.own_data_folder = normalize_access_path(data / "extension-data" / id);
  policy.allowed_roots.push_back(policy.own_data_folder);
  policy.named_files = collect_request_paths(arguments, base);
  // `may_name` can only narrow the list of files taken from the arguments; without it, all of them
  // stay.
  if (options.may_name) std::erase_if(policy.named_files, [&](const fs::path& p) { return !options.may_name(p); });
  policy.lock_folder = data / "locks";
  policy.lock_wait = options.lock_wait;
  policy.data_folder = normalize_access_path(data);

  const std::string document = request_document(action, arguments);
  std::expected<std::string, std::string> answer = run_wasm_request(module, state, document, options);
  // This prefix marks a failure to run the module, apart from an error the module itself answers
  // with.
  if (!answer) return std::unexpected("WASM Execution Failed: " + answer.error());
  return interpret_answer(std::move(*answer), options.keep_error_answers);
}

}  // namespace vorn::extensions

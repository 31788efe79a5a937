#pragma once

// The windowless application behind `vorn_invoke` and the desktop tests: it runs the setup hook in
// the environment's HOME and answers JSON lines {"id", "cmd", "args"} (or "bytes" for a raw body;
// optional "window" and "origin" for the access check of "plugin:" names) with {"id", "ok"} or
// {"id", "err"} lines; events come out as {"event", "payload"} lines. A line {"handed": [paths]}
// stands for the shell handing paths over (a dialog's answer, a drop, a second launch) and is not
// answered.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app.hpp"
#include "plugins.hpp"

namespace vorn::desktop {

class HeadlessApp final : public App {
 public:
  // `launch_args`: the arguments after the program path. `out` receives every output line
  // (without its line feed), from any thread.
  HeadlessApp(std::vector<std::string> launch_args, std::function<void(const std::string&)> out,
              std::optional<fs::path> program_dir = std::nullopt);
  ~HeadlessApp() override;

  void emit(const std::string& event, const util::Json& payload) override;
  std::optional<util::Json> cli_matches() const override { return cli_matches_for(launch_args_); }
  runtime::Handle runtime() const override { return runtime_->handle(); }
  std::optional<fs::path> program_dir() const override { return program_dir_; }

  // Manages the first states, registers the bodies and runs the setup hook.
  void start(const SetupOptions& options = {});
  // Handles one input line; its answer may come later (async commands).
  void handle_line(const std::string& line);
  // Waits until every call handled so far is answered.
  void wait_idle();
  PluginHost& plugins() { return *plugins_; }

 private:
  void output(const util::Json& line);

  std::vector<std::string> launch_args_;
  std::function<void(const std::string&)> out_;
  std::optional<fs::path> program_dir_;
  std::unique_ptr<runtime::Runtime> runtime_;
  std::unique_ptr<PluginHost> plugins_;
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t pending_ = 0;
};

}  // namespace vorn::desktop

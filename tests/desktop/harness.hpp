#pragma once

// A windowless application in a fresh HOME, driven by the same JSON lines as `vorn_invoke`. Unless
// told otherwise, the system's temporary folder (which holds the HOME and every TempDir) stands for
// a folder the person picked, so that the file commands reach what the tests put there.

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "invoke_harness.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"

namespace vorn::test {

class Desktop {
 public:
  explicit Desktop(std::vector<std::string> launch_args = {}, std::optional<std::filesystem::path> program_dir = {},
                   desktop::SetupOptions options = {}, bool temp_handed_over = true)
      : home_("vorn-desktop"), env_home_("HOME", home_.str()), env_config_("XDG_CONFIG_HOME", std::nullopt),
        env_data_("VORN_DATA_DIR", std::nullopt), env_mode_("STORAGE_MODE", std::nullopt),
        app_(
            std::move(launch_args), [this](const std::string& l) { record(l); }, std::move(program_dir)) {
    desktop::reset_startup_values_for_tests();
    app_.start(options);
    if (temp_handed_over) hand_over({std::filesystem::temp_directory_path().string()});
  }

  // As the shell does for a dialog's answer, a drop or a second launch.
  void hand_over(const std::vector<std::string>& paths) {
    util::Json line = util::Json::object();
    line["handed"] = paths;
    app_.handle_line(line.dump());
  }

  const std::filesystem::path& home() const { return home_.path(); }
  std::filesystem::path app_data() const { return home_.path() / ".config" / "io.vorn.app"; }
  desktop::HeadlessApp& app() { return app_; }

  // Sends one line and waits for its answer: {"ok": value} or {"err": text}.
  util::Json call(util::Json line) {
    if (!line.contains("id")) line["id"] = next_id_++;
    const util::Json id = line["id"];
    app_.handle_line(line.dump());
    app_.wait_idle();
    std::lock_guard lock(mutex_);
    for (const auto& l : lines_) {
      if (l.contains("id") && l["id"] == id) return l;
    }
    return nullptr;
  }
  util::Json call(const std::string& cmd, util::Json args = util::Json::object()) {
    util::Json line = util::Json::object();
    line["cmd"] = cmd;
    line["args"] = std::move(args);
    return call(std::move(line));
  }
  // Every output line so far, in the order the application wrote them.
  std::vector<util::Json> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<util::Json> events(const std::string& name) {
    std::lock_guard lock(mutex_);
    std::vector<util::Json> out;
    for (const auto& l : lines_) {
      if (l.contains("event") && l["event"] == name) out.push_back(l["payload"]);
    }
    return out;
  }

 private:
  void record(const std::string& l) {
    std::lock_guard lock(mutex_);
    lines_.push_back(util::Json::parse(l));
  }

  TempDir home_;
  ScopedEnv env_home_, env_config_, env_data_, env_mode_;
  std::mutex mutex_;
  std::vector<util::Json> lines_;
  int next_id_ = 1;
  desktop::HeadlessApp app_;
};

// A command's answer without its id: {"ok": v} or {"err": text}; and the two shapes to compare it with.
inline util::Json answer(Desktop& d, const std::string& cmd, util::Json args) {
  util::Json a = d.call(cmd, std::move(args));
  a.erase("id");
  return a;
}
inline util::Json ok(util::Json v) { return util::Json{{"ok", std::move(v)}}; }
inline util::Json err(std::string t) { return util::Json{{"err", std::move(t)}}; }

}  // namespace vorn::test

/*
 * Runs the application without a window: an input line becomes a plugin call, a command for
 * `handle_invoke` or a list of handed paths, and answers and events leave as single JSON lines
 * through one callback. `start` has to run before the first command, since it registers the
 * bodies. `pending_`, guarded by `mutex_`, counts the calls not yet answered; `handle_line` raises
 * it, the responder lowers it, and `wait_idle` and the destructor wait for zero.
 */
#include "invoke_harness.hpp"

#include <cstdlib>

#include "platform/known_folders.hpp"

namespace vorn::desktop {

HeadlessApp::HeadlessApp(std::vector<std::string> launch_args, std::function<void(const std::string&)> out,
                         std::optional<fs::path> program_dir)
    : launch_args_(std::move(launch_args)), out_(std::move(out)), program_dir_(std::move(program_dir)) {
  // VORN_WORKER_THREADS, when set, chooses the number of workers (tests of a busy runtime).
  const std::size_t workers = std::getenv(runtime::kWorkerThreadsEnv) != nullptr ? 0 : 2;
  runtime_ = std::move(runtime::Runtime::create({.worker_threads = workers}).value());
  plugins_ = std::make_unique<PluginHost>(std::make_shared<FsScope>(app_data_dir(), platform::temp_dir()));
  add_windowless_plugins(*plugins_);
}

// Waiting comes first because an outstanding responder uses `this`, `out_` and `mutex_`; only then
// is the runtime shut down, before the members are destroyed.
HeadlessApp::~HeadlessApp() {
  wait_idle();
  runtime_->shutdown();
}

void HeadlessApp::output(const util::Json& line) {
  // Invalid UTF-8 is replaced, as the default handler would throw here.
  out_(line.dump(-1, ' ', false, util::Json::error_handler_t::replace));
}

void HeadlessApp::emit(const std::string& event, const util::Json& payload) {
  util::Json line = util::Json::object();
  line["event"] = event;
  line["payload"] = payload;
  output(line);
}

void HeadlessApp::start(const SetupOptions& options) {
  manage_initial_states(*this);
  register_builtin_bodies();
  setup_app(*this, options);
}

void HeadlessApp::wait_idle() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [&] { return pending_ == 0; });
}

void HeadlessApp::handle_line(const std::string& text) {
  auto parsed = util::parse_json(text);
  if (!parsed || !parsed->is_object()) {
    util::Json line = util::Json::object();
    line["id"] = nullptr;
    line["err"] = "not a JSON object: " + text;
    output(line);
    return;
  }
  const util::Json& in = *parsed;
  if (in.contains("handed") && in["handed"].is_array()) {
    // What the shell does on a dialog's answer, a drop or a second launch: the person handed these
    // paths over. Only the driver of this program writes such a line; a page's call never does.
    std::vector<std::string> handed;
    for (const auto& p : in["handed"]) {
      if (p.is_string()) handed.push_back(p.get<std::string>());
    }
    handed_paths().hand_over_arguments(handed);
    return;
  }
  util::Json id = in.contains("id") ? in["id"] : util::Json(nullptr);
  std::string name = in.contains("cmd") && in["cmd"].is_string() ? in["cmd"].get<std::string>() : std::string();
  // `id` is copied because an async command may answer after `handle_line` has returned.
  auto respond = [this, id](bool ok, util::Json value) {
    util::Json line = util::Json::object();
    line["id"] = id;
    line[ok ? "ok" : "err"] = std::move(value);
    output(line);
    // Lowered after the line is out, so `wait_idle` cannot return before the last answer is
    // written. Notifying under the lock keeps a waking destructor from destroying `idle_` while it
    // is still in use.
    std::lock_guard lock(mutex_);
    if (--pending_ == 0) idle_.notify_all();
  };
  {
    // Counted before dispatch: a sync command answers inside `handle_invoke`, and lowering an
    // unsigned zero would wrap round and leave `wait_idle` waiting.
    std::lock_guard lock(mutex_);
    ++pending_;
  }

  if (name.starts_with("plugin:")) {
    Caller caller;
    if (in.contains("window") && in["window"].is_string()) {
      caller.window_label = in["window"].get<std::string>();
      caller.webview_label = caller.window_label;
    }
    if (in.contains("origin") && in["origin"].is_string()) caller.local_origin = in["origin"] == "local";
    util::Json args = in.contains("args") ? in["args"] : util::Json::object();
    auto result = plugins_->call(*this, name, args, caller);
    if (result) {
      respond(true, std::move(*result));
    } else {
      respond(false, util::Json(result.error()));
    }
    return;
  }

  Payload payload = util::Json::object();
  if (in.contains("bytes") && in["bytes"].is_array()) {
    RawBody raw;
    for (const auto& b : in["bytes"]) raw.bytes.push_back(static_cast<std::uint8_t>(b.get<std::uint64_t>() & 0xff));
    payload = std::move(raw);
  } else if (in.contains("args")) {
    payload = in["args"];
  }
  InvokeMessage message{name, std::move(payload), respond};
  if (!handle_invoke(*this, message)) respond(false, util::Json(not_found_text(name)));
}

}  // namespace vorn::desktop

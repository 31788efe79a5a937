// Start-up and dispatch: the skill pre-scan, the command line, the data directory and the
// process-wide settings taken from it, the migration of old extension folders, logging, the
// event sink, the core object and the coordination; then the one-shot command, the daemon or
// the prompt.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "agents/skill_index.hpp"
#include "commands.hpp"
#include "console.hpp"
#include "core/error.hpp"
#include "core/events.hpp"
#include "core/fingerprint.hpp"
#include "core/instance_lock.hpp"
#include "core/sync_service.hpp"
#include "crdt/client_id.hpp"
#include "extensions/manifest_probe.hpp"
#include "mcp.hpp"
#include "output.hpp"
#include "platform/known_folders.hpp"
#include "runtime/time.hpp"
#include "trash.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"
#include "workspace/registry.hpp"

namespace vorn::cli {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !util::is_valid_utf8(value)) return std::nullopt;
  return std::string(value);
}

// The output format as the skill pre-scan reads it from the raw arguments.
struct SkillScan {
  std::optional<OutputFormat> output;
  std::optional<std::string> command;
};

SkillScan scan_skill_arguments(const std::vector<std::string>& args) {
  SkillScan scan;
  auto format_of = [](const std::string& v) -> std::optional<OutputFormat> {
    if (v == "json") return OutputFormat::Json;
    if (v == "md") return OutputFormat::Md;
    return std::nullopt;
  };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--output" || a == "-o") {
      if (i + 1 < args.size()) scan.output = format_of(args[++i]);
    } else if (a.rfind("--output=", 0) == 0) {
      scan.output = format_of(a.substr(9));
    } else if (a == "--space" || a == "-s" || a == "--relay-url") {
      if (i + 1 < args.size()) ++i;
    } else if (a.empty() || a.front() != '-') {
      if (!scan.command) scan.command = a;
    }
  }
  return scan;
}

}  // namespace

void print_skill(const std::vector<std::string>& args) {
  const SkillScan scan = scan_skill_arguments(args);
  const bool json = is_json(scan.output);
  if (!scan.command) {
    core::console_out((json ? agents::skill_index_json() : agents::skill_index_markdown()) + "\n");
    return;
  }
  const std::string& name = *scan.command;
  if (auto text = agents::core_app_skill_text(name)) return print_skill_text(name, *text, scan.output);
  if (auto help = subcommand_help(name))
    return print_skill_text(name, agents::command_skill_text(help->name, help->about, help->help), scan.output);
  core::console_out(agents::extension_skill_output(name, json));
}

namespace {

// The sync starter with the endpoint settings of VORN_LISTEN and VORN_PEERS; a malformed setting
// refuses every start with its reason.
core::SyncStarter sync_starter_from_environment() {
  auto settings = core::endpoint_settings_from_environment();
  if (!settings) return core::refusing_sync_starter(settings.error());
  return core::make_quic_sync_starter(settings->quic, std::move(settings->peers));
}

bool is_error_response(const core::CommandResponse& r) {
  return std::holds_alternative<core::CommandResponse::Error>(r.value);
}

// The request the space context sends first for a converted command. The sync commands start
// sync on the space in a process that leads (it runs them itself); sent through a leader they only
// point this connection at the space, so that a one-shot command never starts or changes what
// the leader serves.
core::CommandRequest context_request(const CliCommand& command, const std::string& space, const std::string& relay,
                                     bool leader) {
  if (leader && (command.is<CliCommand::Stop>() || command.is<CliCommand::Discover>() ||
                 command.is<CliCommand::Peers>() || command.is<CliCommand::Connect>())) {
    return core::CommandRequest::StartSync{space, relay};
  }
  return core::CommandRequest::SetCurrentSpace{space};
}

// The process id the data directory's owner published (the first line of its owner file), or
// nothing when the file cannot be read.
std::optional<std::string> owner_process_id(const fs::path& data_dir) {
  std::ifstream in(data_dir / core::kInstanceOwnerFile, std::ios::binary);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
  if (line.empty() || line.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return line;
}

std::string owner_process_text(const fs::path& data_dir) {
  auto pid = owner_process_id(data_dir);
  return pid ? "the vorn process " + *pid : "another vorn process";
}

// A follower's transport. There is no reconnect: when the leader goes away before answering,
// the request is not sent again (the leader may have carried it out), and the error says that
// the leader went away.
class FollowerTransport final : public core::CommandTransport {
 public:
  FollowerTransport(std::shared_ptr<core::CommandTransport> inner, fs::path data_dir)
      : inner_(std::move(inner)), data_dir_(std::move(data_dir)) {}

  asio::awaitable<core::CommandResult> execute(core::CommandRequest request) override {
    auto result = co_await inner_->execute(std::move(request));
    if (result || !cut_off(result.error())) co_return result;
    core::CoreError error = result.error();
    error.text = "the leader (" + owner_process_text(data_dir_) + " that owns " + data_dir_.string() +
                 ") went away before answering: " + error.text +
                 ". The command was not sent again; it may or may not have run.";
    co_return std::unexpected(std::move(error));
  }

 private:
  static bool cut_off(const core::CoreError& error) {
    if (error.kind != core::CoreError::Kind::IpcError) return false;
    for (const char* sign : {"Connection closed by leader", "Broken pipe", "Connection reset", "IO error"}) {
      if (error.text.find(sign) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<core::CommandTransport> inner_;
  fs::path data_dir_;
};

// The doctor's report as JSON: one record per file, and the report's text (what `--compare`
// reads on the other device).
std::string doctor_json(const std::string& report) {
  util::Json files = util::Json::array();
  for (const auto& record : core::parse_fingerprint_report(report)) {
    files.push_back(util::Json{{"path", record.path},
                               {"bytes", record.bytes},
                               {"content_hash", record.content_hash},
                               {"history", record.history}});
  }
  return util::write_json_compact(util::Json{{"files", std::move(files)}, {"report", report}});
}

asio::awaitable<int> finish(core::ProcessCoordinator& coordinator, int status) {
  co_await coordinator.shutdown();
  co_return status;
}

constexpr runtime::Duration kStopSyncLimit = std::chrono::seconds(3);

// A daemon needs the data directory to itself: a second one, which could only forward its start
// to the running process and stop that process's sync on its way out, is refused.
asio::awaitable<std::string> busy_data_dir_refusal(const fs::path& data_dir,
                                                   std::shared_ptr<core::CommandTransport> transport) {
  std::string serving;
  core::CommandRequest ask = core::CommandRequest::GetSyncStatus{};
  auto status = co_await transport->execute(std::move(ask));
  if (status) {
    if (const auto* s = std::get_if<core::CommandResponse::SyncStatus>(&status->value)) {
      serving = " (sync: " + s->status + ")";
    }
  }
  co_return data_dir.string() + " is already in use by " + owner_process_text(data_dir) + serving +
      "; stop that process before starting a daemon here, or give this one a data directory of its own "
      "(VORN_DATA_DIR)";
}

asio::awaitable<std::expected<int, std::string>> run_serve(const Cli& cli, core::ProcessCoordinator& coordinator,
                                                           std::shared_ptr<core::CommandTransport> transport,
                                                           const fs::path& data_dir) {
  if (!coordinator.is_leader()) {
    std::string refusal = co_await busy_data_dir_refusal(data_dir, transport);
    co_return std::unexpected(std::move(refusal));
  }
  // Caught from before the start: a first start over a large folder takes a while, and Ctrl+C
  // during it ends the start (the work it did stays; the next start goes on from there).
  InterruptSignals interrupt;
  core::CommandRequest start = core::CommandRequest::StartSync{cli.space.value_or(""), cli.relay_url};
  auto first = co_await runtime::race(transport->execute(std::move(start)), interrupt.wait());
  if (first.index() == 0) {
    auto& started = std::get<0>(first);
    if (!started) co_return std::unexpected(started.error().debug());
    core::console_out("Vorn daemon running. Press Ctrl+C to exit.\n");
    co_await interrupt.wait();
  }
  core::console_out("Shutting down daemon...\n");
  co_await coordinator.shutdown();
  // Stopping sync closes the endpoint, so that peers see the connection end at once. A stop waits
  // for a connection attempt still pairing, so it is bounded: the process ends regardless. This
  // process leads (a follower never gets here), so the stop is its own.
  core::CommandRequest stop = core::CommandRequest::StopSync{};
  auto stopping = transport->execute(std::move(stop));
  (void)co_await runtime::timeout(kStopSyncLimit, std::move(stopping));
  co_return 0;
}

asio::awaitable<std::expected<int, std::string>> dispatch(const Cli& cli, core::ProcessCoordinator& coordinator,
                                                          std::shared_ptr<core::CommandTransport> transport,
                                                          const fs::path& data_dir) {
  const CliCommand& command = *cli.command;
  const auto output = cli.output;
  if (command.is<CliCommand::Serve>()) co_return co_await run_serve(cli, coordinator, transport, data_dir);
  if (command.is<CliCommand::Mcp>()) {
    auto served = co_await mcp_serve_stdio(transport);
    co_await coordinator.shutdown();
    if (!served) co_return std::unexpected(served.error());
    co_return 0;
  }
  if (const auto* ext = std::get_if<CliCommand::Ext>(&command.value)) {
    auto done = co_await ext_command(ext->action, transport, output);
    if (done) co_return co_await finish(coordinator, 0);
    print_error_line(done.error(), output);
    co_return co_await finish(coordinator, 1);
  }
  if (const auto* external = std::get_if<CliCommand::External>(&command.value)) {
    std::string id = external->words.front();
    std::vector<std::string> args(external->words.begin() + 1, external->words.end());
    auto ran = co_await run_extension(std::move(id), std::move(args), output);
    if (ran) {
      if (!ran->text.empty()) core::console_out(ran->text + "\n");
      co_return ran->failed ? 1 : 0;
    }
    print_error_line(ran.error(), output);
    co_return co_await finish(coordinator, 1);
  }

  if (cli.space) {
    core::CommandRequest first = context_request(command, *cli.space, cli.relay_url, coordinator.is_leader());
    auto answered = co_await transport->execute(std::move(first));
    if (!answered) {
      print_error_line(answered.error().display(), output);
      co_return co_await finish(coordinator, 1);
    }
    // Through a leader a refused space comes back as an Error record: the command must not go on
    // to run in whatever space the leader serves.
    if (is_error_response(*answered)) {
      print_response(*answered, output);
      co_return co_await finish(coordinator, 1);
    }
  }
  core::CommandRequest request = to_command_request(command);
  auto result = co_await transport->execute(std::move(request));
  if (!result) {
    print_error_line(result.error().display(), output);
    co_return co_await finish(coordinator, 1);
  }
  const auto* doctor = std::get_if<CliCommand::Doctor>(&command.value);
  const auto* success = std::get_if<core::CommandResponse::Success>(&result->value);
  if (doctor && doctor->compare && success) {
    std::ifstream in(*doctor->compare, std::ios::binary);
    if (!in) {
      core::console_err("Could not read " + *doctor->compare + ": " + std::strerror(errno) + "\n");
      co_return co_await finish(coordinator, 1);
    }
    const std::string other((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string comparison = core::compare_fingerprints(success->message, other, *doctor->compare);
    // A comparison that finds diverged files is a failed check: scripts see it in the status.
    const bool diverged =
        comparison.rfind("DIVERGED — ", 0) == 0 || comparison.find("\nDIVERGED — ") != std::string::npos;
    if (is_json(output)) {
      core::console_out(util::write_json_compact(util::Json{{"comparison", comparison}, {"diverged", diverged}}) +
                        "\n");
    } else {
      core::console_out(comparison + "\n");
    }
    co_return co_await finish(coordinator, diverged ? 1 : 0);
  }
  if (doctor && success && is_json(output)) {
    core::console_out(doctor_json(success->message) + "\n");
    co_return co_await finish(coordinator, 0);
  }
  if (doctor && success && output == OutputFormat::Md) {
    core::console_out(core::fingerprint_report_markdown(success->message));
    co_return co_await finish(coordinator, 0);
  }
  const auto* text = std::get_if<CliCommand::Text>(&command.value);
  const auto* content = std::get_if<core::CommandResponse::FileContent>(&result->value);
  if (text && text->action.kind == TextAction::Kind::Render && content) {
    auto html = render_markdown(content->content);
    if (html) {
      core::console_out(*html + "\n");
    } else {
      core::console_err("Error rendering markdown: " + html.error() + "\n");
    }
    co_return co_await finish(coordinator, 0);
  }
  print_response(*result, output);
  co_return co_await finish(coordinator, is_error_response(*result) ? 1 : 0);
}

}  // namespace

fs::path console_data_dir() {
  if (auto dir = env_text("VORN_DATA_DIR")) return fs::path(*dir);
  if (auto roaming = platform::roaming_app_data_dir()) return *roaming / "vorn";
  return platform::temp_dir() / "vorn";
}

void migrate_extension_folders(const fs::path& roaming) {
  const fs::path target = roaming / "io.vorn.app" / "extensions";
  const fs::path old_places[] = {roaming / "vorn" / "extensions", roaming / "io.vorn.app" / "vorn" / "extensions"};
  std::error_code ec;
  for (const fs::path& old : old_places) {
    if (!fs::is_directory(old, ec) || fs::equivalent(old, target, ec)) continue;
    fs::directory_iterator it(old, ec);
    if (ec) continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code e;
      if (!it->is_directory(e)) continue;
      const fs::path dest = target / it->path().filename();
      if (fs::symlink_status(dest, e).type() != fs::file_type::not_found) continue;
      fs::create_directories(target, e);
      fs::rename(it->path(), dest, e);
    }
  }
  fs::directory_iterator it(target, ec);
  if (ec) return;
  std::vector<fs::path> folders;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code e;
    if (it->is_directory(e)) folders.push_back(it->path());
  }
  for (const fs::path& folder : folders) {
    if (extensions::has_extension_manifest(folder)) continue;
    std::vector<fs::path> entries;
    std::error_code e;
    for (fs::directory_iterator inner(folder, e), end; !e && inner != end; inner.increment(e)) {
      entries.push_back(inner->path());
    }
    if (entries.empty()) continue;
    std::sort(entries.begin(), entries.end());
    const fs::path last = entries.back();
    const fs::path staging = target / (folder.filename().string() + ".migrating");
    fs::remove_all(staging, e);
    e.clear();
    fs::rename(last, staging, e);
    if (e) continue;
    fs::remove_all(folder, e);
    e.clear();
    fs::rename(staging, folder, e);
  }
}

asio::awaitable<std::expected<int, std::string>> async_main(std::vector<std::string> args) {
  // The skill texts: answered from the raw arguments, before anything else.
  if (std::find(args.begin(), args.end(), "--skill") != args.end()) {
    print_skill(args);
    co_return 0;
  }

  // The prompt turns its "vorn> " lines on while it runs; a one-shot command or a daemon has none.
  core::set_prompt_active(false);
  ParseOutcome parsed = parse_command_line(args, env_text("VORN_RELAY_URL"));
  if (!parsed.cli) co_return parsed.exit_code;
  const Cli& cli = *parsed.cli;
  const auto output = cli.output;
  const bool mcp = cli.command && cli.command->is<CliCommand::Mcp>();
  if (cli.command && cli.command->is<CliCommand::Agent>()) {
    auto done = agent_command(std::get<CliCommand::Agent>(cli.command->value).action, output);
    if (!done) co_return std::unexpected(done.error());
    co_return 0;
  }

  // A word that is neither a command nor an installed extension (a typo) is refused before the
  // data directory is touched.
  if (const auto* external = cli.command ? std::get_if<CliCommand::External>(&cli.command->value) : nullptr) {
    if (!extension_is_installed(external->words.front())) {
      print_error_line(unknown_command_text(external->words.front(), subcommand_names(),
                                            "Run 'vorn_cli --help' for the commands, 'vorn_cli ext list' for the "
                                            "installed extensions."),
                       output);
      co_return 2;
    }
  }

  const fs::path data_dir = console_data_dir();
  crdt::init(data_dir);
  (void)trash::load_retention_file(data_dir / "trash-retention.json");
  const fs::path log_path = env_text("VORN_LOG_PATH").value_or((data_dir / "vorn.log").string());
  if (!env_text("VORN_DATA_DIR")) {
    if (auto roaming = platform::roaming_app_data_dir()) migrate_extension_folders(*roaming);
  }

  if (!mcp && !output) {
    fs::path file = log_path;
    if (!file.has_parent_path()) file = data_dir / file;
    if (!file.has_filename()) file /= "vorn.log";
    if (!log_to_console_file(file)) co_return std::unexpected("could not open the log file " + file.string());
    // Standard error: standard output carries the command's answer alone (`doctor > file`).
    core::console_err("Logging to: " + log_path.string() + "\n");
  } else {
    log_warnings_to_stderr();
  }

  events::EventSink sink = mcp               ? core::null_event_sink()
                           : is_json(output) ? core::json_event_sink()
                                             : core::console_event_sink();
  sink = pin_prompt_hook(std::move(sink), is_json(output));
  auto core = core::make_vorn_core(data_dir, workspace::SpacesRegistry::load(data_dir), sink);
  core->start_sync = sync_starter_from_environment();
  // A space accepted from a peer is served as `serve --space` would serve it (mount and switch).
  core->event_sink = core::space_acquired_hook(core, core->event_sink);
  const bool notices_on_stderr = is_json(output);
  core->notice = [notices_on_stderr](const std::string& text) {
    core::console_write(notices_on_stderr ? core::ConsoleStream::Err : core::ConsoleStream::Out, text);
  };

  core::ProcessCoordinator coordinator(core);
  auto coordinated = co_await coordinator.coordinate();
  if (!coordinated) co_return std::unexpected(coordinated.error().debug());
  std::shared_ptr<core::CommandTransport> transport =
      coordinator.is_leader() ? core::make_local_transport(core)
                              : std::make_shared<FollowerTransport>(coordinator.transport(), data_dir);

  if (!cli.command || cli.command->is<CliCommand::Repl>()) {
    PromptContext context{transport, &coordinator, cli.relay_url, coordinator.is_leader() ? core : nullptr};
    auto prompted = co_await run_prompt(std::move(context));
    if (!prompted) co_return std::unexpected(prompted.error());
    co_return 0;
  }
  co_return co_await dispatch(cli, coordinator, transport, data_dir);
}

}  // namespace vorn::cli

#pragma once

// The console program's pieces beyond the grammar and the output forms: start-up and dispatch,
// the prompt, the daemon's signal wait, Markdown rendering, logging, and the calls that stand in
// for the extension, MCP and agent commands of this build.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>

#include "cli.hpp"
#include "core/process_coordinator.hpp"
#include "core/transport.hpp"

namespace vorn::cli {

// The whole program after the runtime is built: the exit status, or an error whose debug form
// the entry prints after "Error: " (status 1).
asio::awaitable<std::expected<int, std::string>> async_main(std::vector<std::string> args);

// The data directory: VORN_DATA_DIR, else "<roaming>/vorn", else "<temp>/vorn".
std::filesystem::path console_data_dir();
// Moves extension folders from their old places into `roaming/io.vorn.app/extensions` and
// unwraps version folders there; every failure is skipped silently.
void migrate_extension_folders(const std::filesystem::path& roaming);

// File logging ("pid=<pid> " before every record, filter from SPDLOG_LEVEL, default info), or
// warnings and errors on standard error. False when the log file cannot be opened.
bool log_to_console_file(const std::filesystem::path& log_path);
void log_warnings_to_stderr();
void stop_logging();

// HTML for Markdown (tables, strikethrough and task lists on), or the error text.
std::expected<std::string, std::string> render_markdown(const std::string& markdown);

// Waits for SIGINT or SIGTERM.
asio::awaitable<void> wait_for_interrupt();

// Catches SIGINT and SIGTERM from its making until its end (whatever the disposition the process
// inherited, such as a shell's SIG_IGN for a job in the background), so that a signal that comes
// while the daemon is still starting is not lost.
class InterruptSignals {
 public:
  InterruptSignals();
  ~InterruptSignals();
  InterruptSignals(const InterruptSignals&) = delete;
  InterruptSignals& operator=(const InterruptSignals&) = delete;
  // Until a signal came (at once when one came already).
  asio::awaitable<void> wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The prompt until "quit", "exit" or the end of input; an error when standard input fails.
struct PromptContext {
  std::shared_ptr<core::CommandTransport> transport;
  core::ProcessCoordinator* coordinator = nullptr;
  std::string relay_url;
  // This process's core when it leads (sync runs here): `use` switches a sync that serves no
  // space to the folder.
  std::shared_ptr<core::VornCore> core;
};
asio::awaitable<std::expected<void, std::string>> run_prompt(PromptContext context);
void print_repl_help();

// The `ext` actions, run on the blocking pool; the final install of a package goes through the
// transport (none: the install steps fail with the transport-missing text).
asio::awaitable<std::expected<void, std::string>> ext_command(const ExtAction& action,
                                                              std::shared_ptr<core::CommandTransport> transport,
                                                              std::optional<OutputFormat> output);
// What an extension's command line answered: its output text, and whether that text is the
// back-end's own JSON error answer ({"status":"error",…}), which is shown as it stands (the
// built-in extensions promise JSON for every outcome) and fails the command.
struct ExtensionOutput {
  std::string text;
  bool failed = false;
};
// An installed extension's command line (`args` are the words after the id: the action, then its
// arguments), run in this process against the current folder: the output, or the error text.
// Blocks: call it from the blocking pool. With JSON output the extension's log lines go to
// standard error.
std::expected<ExtensionOutput, std::string> execute_extension(const std::string& ext_id,
                                                              const std::vector<std::string>& args,
                                                              std::optional<OutputFormat> output = std::nullopt);
// The same on a thread of the blocking pool.
asio::awaitable<std::expected<ExtensionOutput, std::string>> run_extension(std::string ext_id,
                                                                           std::vector<std::string> args,
                                                                           std::optional<OutputFormat> output);

// Whether `ext_id` names an installed extension (a folder in the extensions folder, or a
// "vorn-ext-<id>" program beside this one).
bool extension_is_installed(const std::string& ext_id);
// "unknown command '<word>'", the nearest of `commands` when it is a near miss, then the hint.
std::string unknown_command_text(const std::string& word, const std::vector<std::string>& commands,
                                 std::string_view help_hint);

// `agent list|install|remove`; the error is the text to report.
std::expected<void, std::string> agent_command(const AgentAction& action, std::optional<OutputFormat> output);

// What `--skill` prints for the raw arguments (the pre-scan's choice).
void print_skill(const std::vector<std::string>& args);

}  // namespace vorn::cli

// The interactive prompt. On a terminal, lines are edited with GNU readline in its callback mode
// on a thread of its own (history, cursor keys); text printed while a line is being typed clears
// that line, prints, and redraws it. Otherwise lines come from a plain buffered reader.

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include <readline/history.h>
#include <readline/readline.h>

#include "commands.hpp"
#include "console.hpp"
#include "core/events.hpp"
#include "output.hpp"
#include "runtime/mpsc.hpp"
#include "runtime/runtime.hpp"
#include "util/utf8.hpp"

namespace vorn::cli {

namespace {

constexpr const char* kPrompt = "vorn> ";
// Shown in place of the core's own text when is_unreachable recognizes the error.
const char* const kUnreachable = "[!] Peer unreachable. They may have closed the app or disconnected.";

// A line, the end of input (nullopt), or a read error.
using LineResult = std::expected<std::optional<std::string>, std::string>;

// Where run_prompt gets its lines. It awaits one next() before asking for another, and an empty
// optional ends the prompt without an error.
class LineSource {
 public:
  virtual ~LineSource() = default;
  virtual asio::awaitable<LineResult> next() = 0;
};

// The plain reader: "vorn> " and a flush, then one line through an 8192-byte buffer.
class PlainSource final : public LineSource {
 public:
  // setvbuf has to come before the first read of the stream, so it is done on construction. The
  // null pointer leaves the buffer's allocation to the C library.
  PlainSource() { std::setvbuf(stdin, nullptr, _IOFBF, 8192); }

  asio::awaitable<LineResult> next() override {
    core::console_out(kPrompt);
    // The prompt has no newline, so without the flush it could stay in the buffer while the read
    // blocks.
    if (std::fflush(stdout) != 0) co_return std::unexpected(std::string("failed to flush standard output"));
    // Counted before the read, so the first line is number 1 in the UTF-8 error. The lambda copies
    // the number and never touches this object from the blocking thread.
    const std::size_t number = ++lines_;
    auto read = [number]() -> LineResult {
      std::string line;
      // An int rather than a char, so that the byte 0xFF stays distinct from EOF.
      int c;
      while ((c = std::getc(stdin)) != EOF) {
        line.push_back(static_cast<char>(c));
        // The newline is kept in the line. A blank line is therefore "\n" and not empty, which
        // leaves the empty string to mean end of input below.
        if (c == '\n') break;
      }
      // getc returns EOF for a failure as well as for the end, so this test must come before the
      // empty check. A partial line read before the failure is dropped.
      if (std::ferror(stdin)) {
        return std::unexpected(std::string("could not read standard input: ") + std::strerror(errno));
      }
      // A last line without a newline is not empty and is still returned; the call after it
      // reports the end.
      if (line.empty()) return std::optional<std::string>{};
      if (!util::is_valid_utf8(line)) {
        return std::unexpected("line " + std::to_string(number) +
                               " of standard input is not valid UTF-8 text; the prompt reads UTF-8 only");
      }
      return std::optional<std::string>{std::move(line)};
    };
    // getc can block for as long as nobody types, so it runs as a blocking job and the coroutine
    // only awaits the result.
    auto job = runtime::spawn_blocking(read);
    auto done = co_await job.join();
    if (!done) co_return std::unexpected(std::string("the standard input reader stopped"));
    co_return std::move(*done);
  }

 private:
  std::size_t lines_ = 0;
};

// Readline on its own thread. The io mutex is held around every readline call and every
// console write, so output never tears the line being edited.
class ReadlineSource final : public LineSource {
 public:
  // The channel and self_ are set before the thread starts, because run and on_line use both.
  ReadlineSource() {
    // Readline's line handler receives only the text and no user pointer, so on_line finds its
    // object through this static. That allows one ReadlineSource at a time.
    self_ = this;
    auto [tx, rx] = runtime::mpsc::unbounded_channel<std::optional<std::string>>();
    tx_ = std::move(tx);
    rx_ = std::move(rx);
    core::set_console_writer([this](core::ConsoleStream stream, std::string_view text) { write(stream, text); });
    thread_ = std::thread([this] { run(); });
  }

  // Order matters: the thread is told to quit and joined first, then the handler is removed, and
  // only then is the console writer that captured this object taken away. The thread wakes at once
  // if it waits for a request, and within about 100 ms if it is polling for keys.
  ~ReadlineSource() override {
    {
      std::lock_guard lock(state_mutex_);
      quit_ = true;
    }
    wake_.notify_all();
    thread_.join();
    {
      std::lock_guard lock(io_mutex_);
      // Still active when quitting interrupted a line; removing the handler gives the terminal its
      // normal settings back.
      if (active_) rl_callback_handler_remove();
      active_ = false;
    }
    core::set_console_writer(nullptr);
    self_ = nullptr;
  }

  asio::awaitable<LineResult> next() override {
    {
      std::lock_guard lock(state_mutex_);
      // Set under the mutex so the request is not lost if the thread is just about to wait: its
      // predicate sees the flag even when the notification came earlier.
      want_ = true;
    }
    wake_.notify_all();
    auto line = co_await rx_.recv();
    // A closed channel counts as end of input, the same as an empty optional sent through it.
    if (!line) co_return std::optional<std::string>{};
    co_return std::move(*line);
  }

 private:
  // Called by whichever thread prints. The io mutex keeps it from running in the middle of a
  // readline call; the calls below depend on their order: save, blank, print, restore, redraw.
  void write(core::ConsoleStream stream, std::string_view text) {
    std::lock_guard lock(io_mutex_);
    std::FILE* f = stream == core::ConsoleStream::Out ? stdout : stderr;
    if (!active_) {
      std::fwrite(text.data(), 1, text.size(), f);
      std::fflush(f);
      return;
    }
    // The cursor position and a copy of the typed text are taken before the line is blanked. The
    // copy is allocated by readline and freed at the end.
    const int point = rl_point;
    char* saved = rl_copy_text(0, rl_end);
    rl_save_prompt();
    rl_replace_line("", 0);
    rl_redisplay();
    std::fputs("\r", stdout);
    // The blanked line must reach the terminal before the message does, and the message may go to
    // stderr, which has a buffer of its own.
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fflush(f);
    rl_restore_prompt();
    rl_replace_line(saved, 0);
    // Set only after the text is back, since blanking the line had moved the cursor to 0.
    rl_point = point;
    // The message was printed without readline knowing, so its idea of the screen is stale and a
    // full redraw is forced.
    rl_forced_update_display();
    std::free(saved);
  }

  // Runs inside rl_callback_read_char, so on the readline thread with io_mutex_ already held. It
  // must not lock that mutex or go through write, which would lock it a second time; that is why
  // it uses stdio directly.
  static void on_line(char* line) {
    ReadlineSource* s = self_;
    // Removed within the callback, because readline would otherwise show the next prompt as soon
    // as this returns, ahead of the output of the command just typed.
    rl_callback_handler_remove();
    s->active_ = false;
    // A null line is end of input, such as Ctrl-D on an empty line. The newline moves the cursor
    // off the prompt.
    if (!line) {
      std::fputs("\n", stdout);
      std::fflush(stdout);
      (void)s->tx_.send(std::nullopt);
    } else {
      // Blank lines are sent on but kept out of the history.
      if (*line) add_history(line);
      (void)s->tx_.send(std::string(line));
      // Readline hands over ownership of the line; history and the channel have their own copies
      // by now.
      std::free(line);
    }
    s->got_line_ = true;
  }

  // One turn of the outer loop reads one requested line. Between turns no handler is installed, so
  // command output is written plainly with no prompt to redraw.
  void run() {
    for (;;) {
      {
        std::unique_lock lock(state_mutex_);
        wake_.wait(lock, [this] { return want_ || quit_; });
        if (quit_) return;
        want_ = false;
      }
      {
        std::lock_guard lock(io_mutex_);
        got_line_ = false;
        // Installing the handler also prints the prompt, so it happens under the io mutex, with
        // active_ set before another thread can write.
        rl_callback_handler_install(kPrompt, on_line);
        active_ = true;
      }
      while (!got_line_) {
        {
          std::lock_guard lock(state_mutex_);
          if (quit_) return;
        }
        // The 100 ms timeout lets the loop look at quit_ while no key arrives. No lock is held
        // during the wait, so other threads can print between keystrokes.
        pollfd p{0, POLLIN, 0};
        const int ready = ::poll(&p, 1, 100);
        if (ready > 0) {
          std::lock_guard lock(io_mutex_);
          // Consumes one character; the one that completes the line calls on_line, which sets
          // got_line_ and ends this loop.
          rl_callback_read_char();
        } else if (ready < 0 && errno != EINTR) {
          // A poll failure other than an interrupting signal is reported as end of input, so that
          // the waiting next() is released.
          std::lock_guard lock(io_mutex_);
          rl_callback_handler_remove();
          active_ = false;
          (void)tx_.send(std::nullopt);
          break;
        }
      }
    }
  }

  static inline ReadlineSource* self_ = nullptr;
  // Guards readline's state and active_. It is never held together with state_mutex_, so the two
  // have no lock order to keep.
  std::mutex io_mutex_;
  // Guards want_ and quit_, the two flags that the wait on wake_ tests.
  std::mutex state_mutex_;
  std::condition_variable wake_;
  bool want_ = false;
  bool quit_ = false;
  // True from installing the handler to removing it; write uses it to decide whether there is a
  // line to save and redraw.
  bool active_ = false;
  // Touched by the readline thread alone, as on_line runs there too, and so read without a lock.
  bool got_line_ = false;
  runtime::mpsc::UnboundedSender<std::optional<std::string>> tx_;
  runtime::mpsc::Receiver<std::optional<std::string>> rx_;
  std::thread thread_;
};

// Recognizes the condition by a phrase in the error text. If that wording changes, the error is
// printed as an ordinary one.
bool is_unreachable(const std::string& text) { return text.find("stale network record") != std::string::npos; }

void print_core_error(const core::CoreError& error) {
  const std::string text = error.display();
  if (is_unreachable(text)) {
    core::console_err(std::string(kUnreachable) + "\n");
  } else {
    core::console_err("Error: " + text + "\n");
  }
}

// Only file content is rendered; another response, an Error included, takes the usual text path.
void print_rendered(const core::CommandResponse& response) {
  if (const auto* content = std::get_if<core::CommandResponse::FileContent>(&response.value)) {
    auto html = render_markdown(content->content);
    if (html) {
      core::console_out(*html + "\n");
    } else {
      core::console_err("Error rendering markdown: " + html.error() + "\n");
    }
    return;
  }
  render_response_text(response);
}

// Runs detached from the prompt loop, so the request and the shared pointer are taken by value and
// live in the coroutine frame.
asio::awaitable<void> print_response_task(core::CommandRequest request,
                                          std::shared_ptr<core::CommandTransport> transport) {
  auto result = co_await transport->execute(std::move(request));
  if (result) {
    render_response_text(*result);
    co_return;
  }
  const std::string text = result.error().display();
  if (is_unreachable(text)) {
    // The prompt is already on screen when this answer arrives: the newline steps off it and
    // prompt_line puts it back.
    core::console_err(std::string("\n") + kUnreachable + "\n" + core::prompt_line());
  } else {
    core::console_err("\nError: " + text + "\n" + core::prompt_line());
  }
}

// Tries to start sync on the path first. If sync is already running, a space-less one in this
// process is moved to the folder, and otherwise the current space is changed through the
// transport.
asio::awaitable<void> run_use(const PromptContext& ctx, const std::string& path) {
  core::CommandRequest start = core::CommandRequest::StartSync{path, ctx.relay_url};
  auto started = co_await ctx.transport->execute(std::move(start));
  if (!started && started.error().display().find("Sync already initialized") != std::string::npos) {
    // Sync that runs here without a space (started for `discover` or `connect`) moves to the folder.
    std::optional<std::string> serving;
    // Without a core in this process nothing can be said about the space being served, so the
    // SetCurrentSpace request below is used. The value is copied out in its own block, so what
    // read() returned is gone before the switch is awaited.
    if (ctx.core) {
      auto current = co_await ctx.core->current_space.read();
      serving = *current;
    }
    if (ctx.core && !serving) {
      std::error_code ec;
      const std::filesystem::path folder = std::filesystem::absolute(path, ec);
      auto switched = co_await core::switch_sync_to_space(ctx.core, folder.string());
      if (switched) {
        core::console_out("Sync now serves '" + folder.string() + "'\n");
      } else {
        core::console_err("Error: " + switched.error() + "\n");
      }
      co_return;
    }
    // The second answer replaces the first, so the report below speaks of the space change and not
    // of the refused start.
    core::CommandRequest set = core::CommandRequest::SetCurrentSpace{path};
    started = co_await ctx.transport->execute(std::move(set));
  }
  if (started) {
    render_response_text(*started);
  } else {
    print_core_error(started.error());
  }
}

// The network side for the peer commands of a prompt that has no sync yet: sync is started
// without a space (as `serve` without `--space` does), so that peers can be discovered, paired
// with, and a space accepted from them; the start's answer names this device's endpoint.
asio::awaitable<void> ensure_sync_running(const PromptContext& ctx) {
  core::CommandRequest ask = core::CommandRequest::GetSyncStatus{};
  auto status = co_await ctx.transport->execute(std::move(ask));
  // A failed status request is left unreported here; the command that needed the network is sent
  // next and reports its own outcome.
  if (!status) co_return;
  const auto* sync = std::get_if<core::CommandResponse::SyncStatus>(&status->value);
  if (!sync || sync->status != "not started") co_return;
  core::CommandRequest start = core::CommandRequest::StartSync{"", ctx.relay_url};
  auto started = co_await ctx.transport->execute(std::move(start));
  if (started) {
    // This refusal means sync came up after the status was asked, which is all the caller needs,
    // so it is passed over.
    render_response_text(*started);
  } else if (started.error().display().find("Sync already initialized") == std::string::npos) {
    print_core_error(started.error());
  }
}

// Only these three make run_prompt call ensure_sync_running before their request is sent.
bool needs_network(const ReplCommand& command) {
  return command.is<ReplCommand::Discover>() || command.is<ReplCommand::Peers>() || command.is<ReplCommand::Connect>();
}

}  // namespace

// Fixed text with no tie to the parsers: a command added or renamed there needs its row changed
// here by hand.
void print_repl_help() {
  core::console_out(
      "Available commands:\n"
      "\n"
      "  Spaces:\n"
      "    use <space-path>                   Work in a space (starts sync on it)\n"
      "    spaces                             List registered spaces\n"
      "    create <name> [path]               Create a new space\n"
      "\n"
      "  Files and folders (in the current space):\n"
      "    ls [path]                          List directory contents\n"
      "    cat <file>                         Display file contents\n"
      "    folder rename <old> <new>          Rename or move a folder\n"
      "    folder delete <path>               Delete a folder and everything in it\n"
      "    text read|edit|render <path>       Open a text file, or render Markdown to HTML\n"
      "    ms|htmlviewer|folderbrowser <path> Open a core app on a path\n"
      "    trash list                         List this device's trash\n"
      "    trash restore|purge <id>           Put an entry back, or delete it for good\n"
      "    trash empty --yes                  Empty the trash for good\n"
      "    doctor                             Report this device's view of the space\n"
      "\n"
      "  Sync:\n"
      "    status                             Show sync status and peer count\n"
      "    status --perf | perf               Show CRDT performance counters\n"
      "    stop                               Stop sync\n"
      "\n"
      "  Peers:\n"
      "    discover                           List discovered peers (mDNS)\n"
      "    peers                              List connected peers\n"
      "    connect <peer-id>                  Connect to a peer\n"
      "    pin <peer-id> accept|reject        Respond to PIN verification\n"
      "    offer <peer-id> accept [path]      Accept a space offer\n"
      "    offer <peer-id> reject             Reject a space offer\n"
      "    disconnect <peer-id>               Drop the connection to a peer\n"
      "    revoke <peer-id>                   Withdraw trust from a peer\n"
      "\n"
      "  Extensions:\n"
      "    ext list|search|info|install|update|install-file\n"
      "                                       Manage extensions\n"
      "    <extension-id> <action> [args]     Run an installed extension\n"
      "\n"
      "  Meta:\n"
      "    help                               Show this help\n"
      "    quit / exit                        Exit CLI\n"
      "\n"
      "  From the shell only:\n"
      "    serve                              Run as a headless daemon\n"
      "    mcp                                Run as an MCP server over stdio\n"
      "    agent list|install|remove          AI agent integration\n"
      "    repl                               Start this prompt\n"
      "\n"
      "  One-shot (from shell, no REPL):\n"
      "    vorn_cli status\n"
      "    vorn_cli ls --space ./my-space\n"
      "    vorn_cli discover --space ./my-space\n"
      "    vorn_cli status --output json\n");
}

namespace {

// A line whose first word is a command of the command line without a row of the prompt's own
// (doctor, trash, folder, the core apps): read by the command-line parser and run the same way.
// False when the first word is no such command.
asio::awaitable<bool> run_parser_line(const PromptContext& ctx, const std::vector<std::string>& words) {
  const auto& names = subcommand_names();
  // front() needs at least one word; run_prompt skips blank lines before it gets here.
  if (std::find(names.begin(), names.end(), words.front()) == names.end()) co_return false;
  ParseOutcome parsed = parse_command_line(words, std::nullopt);
  // True although nothing ran, so that the caller does not go on to treat the word as an extension
  // id.
  if (!parsed.cli || !parsed.cli->command) co_return true;  // the parser printed its help or refusal
  const CliCommand& command = *parsed.cli->command;
  const auto* doctor = std::get_if<CliCommand::Doctor>(&command.value);
  // These are refused at the prompt; doctor is refused only in its compare form. The message
  // repeats the typed words, so "agent list" is answered with "vorn_cli agent list".
  if (command.is<CliCommand::Serve>() || command.is<CliCommand::Mcp>() || command.is<CliCommand::Repl>() ||
      command.is<CliCommand::Agent>() || (doctor && doctor->compare)) {
    std::string line;
    for (const auto& w : words) line += " " + w;
    core::console_err("Error: '" + words.front() + "' runs from the shell, not the prompt: vorn_cli" + line + "\n");
    co_return true;
  }
  // Handled before the conversion below, because ext_command carries out the action itself instead
  // of yielding one request.
  if (const auto* ext = std::get_if<CliCommand::Ext>(&command.value)) {
    auto done = co_await ext_command(ext->action, ctx.transport, std::nullopt);
    if (!done) core::console_err("Error: " + done.error() + "\n");
    co_return true;
  }
  core::CommandRequest request = to_command_request(command);
  auto result = co_await ctx.transport->execute(std::move(request));
  if (!result) {
    print_core_error(result.error());
  } else {
    render_response_text(*result);
  }
  co_return true;
}

// Every word the prompt knows, for the near-miss hint of an unknown one.
std::vector<std::string> prompt_words() {
  std::vector<std::string> words = subcommand_names();
  for (const char* w : {"use", "help", "quit", "exit"}) words.emplace_back(w);
  return words;
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> run_prompt(PromptContext ctx) {
  std::unique_ptr<LineSource> source;
  // Only standard input decides: piped input gets the plain reader even when output goes to a
  // terminal.
  if (::isatty(0)) {
    source = std::make_unique<ReadlineSource>();
  } else {
    source = std::make_unique<PlainSource>();
  }
  core::console_out("Vorn CLI — type 'help' for commands, 'quit' to exit\n");
  core::console_out("Tip: run 'vorn_cli --help' for one-shot usage (AI-agent friendly)\n");
  core::set_prompt_active(true);
  for (;;) {
    auto read = co_await source->next();
    if (!read) co_return std::unexpected(read.error());
    // The outer level of the result is a read error, the inner empty optional the end of input,
    // which leaves the loop as quit does.
    if (!*read) break;
    const std::vector<std::string> words = split_words(**read);
    if (words.empty()) continue;
    const ReplCommand command = parse_repl_words(words);
    if (command.is<ReplCommand::Quit>()) break;
    if (command.is<ReplCommand::Help>()) {
      print_repl_help();
      continue;
    }
    if (const auto* usage = std::get_if<ReplCommand::Usage>(&command.value)) {
      core::console_err("Error: " + usage->text + "\n");
      continue;
    }
    if (const auto* use = std::get_if<ReplCommand::Use>(&command.value)) {
      co_await run_use(ctx, use->path);
      continue;
    }
    if (const auto* ext = std::get_if<ReplCommand::Ext>(&command.value)) {
      auto done = co_await ext_command(ext->action, ctx.transport, std::nullopt);
      if (!done) core::console_err("Error: " + done.error() + "\n");
      continue;
    }
    if (const auto* external = std::get_if<ReplCommand::External>(&command.value)) {
      // Command-line commands are tried before extensions, so a command name wins over an
      // extension with the same id.
      const bool ran_as_command = co_await run_parser_line(ctx, words);
      if (ran_as_command) continue;
      if (!extension_is_installed(external->ext_id)) {
        core::console_err(
            "Error: " + unknown_command_text(external->ext_id, prompt_words(), "Type 'help' for the commands.") + "\n");
        continue;
      }
      std::string id = external->ext_id;
      std::vector<std::string> args = external->args;
      auto ran = co_await run_extension(std::move(id), std::move(args), std::nullopt);
      if (!ran) {
        core::console_err("Error: " + ran.error() + "\n");
      } else if (!ran->text.empty()) {
        core::console_out(ran->text + "\n");
      }
      continue;
    }
    if (needs_network(command)) co_await ensure_sync_running(ctx);
    core::CommandRequest request = repl_command_to_request(command);
    // Connecting is not awaited: the loop must go on reading, or a "pin" line could not be typed
    // while the connection is pending.
    if (command.is<ReplCommand::Connect>()) {
      runtime::spawn(print_response_task(std::move(request), ctx.transport));
      continue;
    }
    auto result = co_await ctx.transport->execute(std::move(request));
    if (!result) {
      print_core_error(result.error());
      continue;
    }
    const auto* text = std::get_if<ReplCommand::Text>(&command.value);
    // Only the render action turns content into HTML; the other text actions print it as it came.
    if (text && text->action.kind == TextAction::Kind::Render) {
      print_rendered(*result);
    } else {
      render_response_text(*result);
    }
  }
  // Destroyed first, so the readline thread is joined, the terminal restored and the console
  // writer removed before the shutdown is awaited.
  source.reset();
  core::set_prompt_active(false);
  if (ctx.coordinator) co_await ctx.coordinator->shutdown();
  co_return std::expected<void, std::string>{};
}

}  // namespace vorn::cli

// Where the console hands `ext` actions and extension command lines to the extension code. Both
// block (HTTP downloads, a WebAssembly run, a native program), so both run on the blocking pool;
// the final install of a Store package is sent through the command transport from there, the
// blocking thread waiting for the answer while the workers carry the request.

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <streambuf>

#include "console.hpp"
#include "core/codec.hpp"
#include "core/events.hpp"
#include "extensions/run.hpp"
#include "extensions/store_commands.hpp"
#include "output.hpp"
#include "paths.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"

namespace vorn::cli {

namespace fs = std::filesystem;

namespace {

// Hands what is written to the console writer a whole line at a time, so that progress lines
// ("Downloading …") appear while the command still runs.
class ConsoleLineBuf final : public std::streambuf {
 public:
  explicit ConsoleLineBuf(core::ConsoleStream stream) : stream_(stream) {}
  ~ConsoleLineBuf() override { flush_all(); }

 protected:
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    pending_.append(s, static_cast<std::size_t>(n));
    const auto last = pending_.rfind('\n');
    if (last != std::string::npos) {
      core::console_write(stream_, std::string_view(pending_).substr(0, last + 1));
      pending_.erase(0, last + 1);
    }
    return n;
  }
  int sync() override {
    flush_all();
    return 0;
  }

 private:
  void flush_all() {
    if (pending_.empty()) return;
    core::console_write(stream_, pending_);
    pending_.clear();
  }
  core::ConsoleStream stream_;
  std::string pending_;
};

// The two console streams of one `ext` run; owned by the blocking job, which may outlive an
// aborted caller.
struct ConsoleStreams {
  ConsoleLineBuf out_buf{core::ConsoleStream::Out};
  ConsoleLineBuf err_buf{core::ConsoleStream::Err};
  std::ostream out{&out_buf};
  std::ostream err{&err_buf};
};

extensions::ExtSubcommand to_subcommand(const ExtAction& action) {
  using extensions::ExtSubcommand;
  using A = extensions::ExtAction;
  return std::visit(
      [](const auto& a) -> ExtSubcommand {
        using T = std::decay_t<decltype(a)>;
        if constexpr (std::is_same_v<T, ExtAction::Search>) return {A::Search, a.query};
        if constexpr (std::is_same_v<T, ExtAction::List>) return {A::List, std::nullopt};
        if constexpr (std::is_same_v<T, ExtAction::Info>) return {A::Info, a.ext_id};
        if constexpr (std::is_same_v<T, ExtAction::Install>) return {A::Install, a.ext_id};
        if constexpr (std::is_same_v<T, ExtAction::Update>) return {A::Update, a.ext_id};
        if constexpr (std::is_same_v<T, ExtAction::InstallFile>) return {A::InstallFile, a.path};
      },
      action.value);
}

// Sends InstallExtension through the transport and waits for its answer. Called on a thread of
// the blocking pool only (never on a worker: the request needs the workers to run).
extensions::InstallRequest install_through(std::shared_ptr<core::CommandTransport> transport,
                                           std::optional<OutputFormat> output) {
  if (!transport) return {};
  return [transport = std::move(transport),
          output](const std::string& archive_path) -> std::expected<std::string, std::string> {
    core::CommandRequest request = core::CommandRequest::InstallExtension{archive_path};
    auto joined = runtime::Handle::current().block_on(transport->execute(std::move(request)));
    if (!joined) return std::unexpected(joined.error().message);
    const core::CommandResult& result = *joined;
    if (!result) return std::unexpected(result.error().display());
    // An install the executor refused is a failed command, not a response to show as success.
    if (const auto* e = std::get_if<core::CommandResponse::Error>(&result->value)) {
      return std::unexpected(e->message);
    }
    if (!is_json(output)) return response_text(*result);
    std::string line;
    core::command_response_to_json(*result, line);
    return line + "\n";
  };
}

template <typename T>
std::expected<T, std::string> unjoin(std::expected<std::expected<T, std::string>, runtime::JoinError> joined) {
  if (!joined) return std::unexpected(joined.error().message);
  return std::move(*joined);
}

// The installed package of `id` as `ext info` shows it: id, name, description and version from
// its manifest, and its folder; nothing when the id is not installed or its manifest cannot be
// read.
std::optional<util::Json> installed_package(const fs::path& extensions, const std::string& id) {
  const auto installed = paths::list_extension_dirs(extensions);
  if (std::find(installed.begin(), installed.end(), id) == installed.end()) return std::nullopt;
  const fs::path folder = extensions / id;
  std::ifstream in(folder / "manifest.json", std::ios::binary);
  if (!in) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto manifest = util::parse_json(text);
  if (!manifest || !manifest->is_object()) return std::nullopt;
  auto member = [&](const char* key) {
    auto it = manifest->find(key);
    return it != manifest->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  return util::Json{{"id", id},
                    {"name", member("name").empty() ? id : member("name")},
                    {"description", member("description")},
                    {"version", member("version")},
                    {"installed", true},
                    {"path", folder.string()}};
}

// What the Store says of `id`, in the chosen form, or nothing when no Store answers or it has no
// such entry (an installed package needs no Store to be described).
std::optional<std::string> store_info(const std::string& id, std::optional<OutputFormat> output) {
  std::ostringstream out, err;
  extensions::ExtEnvironment env;
  env.extensions = paths::extensions_dir();
  env.form = is_json(output) ? extensions::OutputForm::Json : extensions::OutputForm::Text;
  env.out = &out;
  env.err = &err;
  env.api_url = extensions::ExtEnvironment::api_url_from_environment();
  auto done = extensions::ext_command({extensions::ExtAction::Info, id}, env);
  if (!done || out.str().empty() || !err.str().empty()) return std::nullopt;
  return out.str();
}

// `ext info` of an installed id: the installed package first, then the Store's entry when a
// Store answers with one (text: indented under "In the Store:"; JSON: the member "store").
std::optional<std::string> installed_info(const std::string& id, std::optional<OutputFormat> output) {
  auto package = installed_package(paths::extensions_dir(), id);
  if (!package) return std::nullopt;
  const auto store = store_info(id, output);
  if (is_json(output)) {
    if (store) {
      auto entry = util::parse_json(*store);
      if (entry && entry->is_object() && !entry->contains("error")) (*package)["store"] = std::move(*entry);
    }
    return util::write_json_pretty(*package) + "\n";
  }
  const auto text = [&](const char* key) { return (*package)[key].get<std::string>(); };
  std::string out = "Extension: " + text("name") + " (" + id + ")\nVersion: " + text("version") +
                    "\nDescription: " + text("description") + "\nInstalled: " + text("path") + "\n";
  if (store) {
    out += "In the Store:\n";
    std::istringstream lines(*store);
    for (std::string line; std::getline(lines, line);) out += "  " + line + "\n";
  }
  return out;
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> ext_command(const ExtAction& action,
                                                              std::shared_ptr<core::CommandTransport> transport,
                                                              std::optional<OutputFormat> output) {
  if (const auto* info = std::get_if<ExtAction::Info>(&action.value)) {
    auto work = [id = info->ext_id, output] { return installed_info(id, output); };
    auto joined = co_await runtime::spawn_blocking(std::move(work)).join();
    if (joined && *joined) {
      core::console_out(**joined);
      co_return std::expected<void, std::string>{};
    }
  }
  auto streams = std::make_shared<ConsoleStreams>();
  extensions::ExtEnvironment env;
  env.extensions = paths::extensions_dir();
  env.form = is_json(output) ? extensions::OutputForm::Json : extensions::OutputForm::Text;
  env.out = &streams->out;
  env.err = &streams->err;
  env.install = install_through(std::move(transport), output);
  env.api_url = extensions::ExtEnvironment::api_url_from_environment();
  auto work = [command = to_subcommand(action), env = std::move(env), streams]() {
    auto done = extensions::ext_command(command, env);
    streams->out.flush();
    streams->err.flush();
    return done;
  };
  auto joined = co_await runtime::spawn_blocking(std::move(work)).join();
  co_return unjoin(std::move(joined));
}

namespace {

bool is_error_answer(const std::string& text) {
  if (text.find("\"status\"") == std::string::npos) return false;
  auto answer = util::parse_json(text);
  if (!answer || !answer->is_object()) return false;
  auto status = answer->find("status");
  return status != answer->end() && status->is_string() && status->get<std::string>() == "error";
}

}  // namespace

std::expected<ExtensionOutput, std::string> execute_extension(const std::string& ext_id,
                                                              const std::vector<std::string>& args,
                                                              std::optional<OutputFormat> output) {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd.clear();
  const std::string action = args.empty() ? std::string() : args.front();
  const std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());
  extensions::RunOptions options;
  // With JSON output standard output carries the answer alone.
  if (is_json(output)) options.log = {stderr, stderr};
  options.keep_error_answers = true;
  auto answer = extensions::execute_extension(paths::extensions_dir(), ext_id, cwd, action, rest, options);
  if (!answer) return std::unexpected(std::move(answer.error()));
  const bool failed = is_error_answer(*answer);
  return ExtensionOutput{std::move(*answer), failed};
}

namespace {

std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

}  // namespace

bool extension_is_installed(const std::string& ext_id) {
  if (ext_id.empty() || ext_id.find('/') != std::string::npos || ext_id == "." || ext_id == "..") return false;
  std::error_code ec;
  if (fs::is_directory(paths::extensions_dir() / ext_id, ec)) return true;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return !ec && fs::is_regular_file(self.parent_path() / ("vorn-ext-" + ext_id), ec);
}

std::string unknown_command_text(const std::string& word, const std::vector<std::string>& commands,
                                 std::string_view help_hint) {
  std::string text = "unknown command '" + word + "'";
  std::string nearest;
  std::size_t best = 3;  // suggest only a near miss
  for (const std::string& name : commands) {
    const std::size_t d = edit_distance(word, name);
    if (d < best) {
      best = d;
      nearest = name;
    }
  }
  text += nearest.empty() ? std::string(".") : "; did you mean '" + nearest + "'?";
  text += " It is neither a command nor an installed extension. " + std::string(help_hint);
  return text;
}

asio::awaitable<std::expected<ExtensionOutput, std::string>> run_extension(std::string ext_id,
                                                                           std::vector<std::string> args,
                                                                           std::optional<OutputFormat> output) {
  auto work = [ext_id = std::move(ext_id), args = std::move(args), output] {
    return execute_extension(ext_id, args, output);
  };
  auto joined = co_await runtime::spawn_blocking(std::move(work)).join();
  co_return unjoin(std::move(joined));
}

}  // namespace vorn::cli

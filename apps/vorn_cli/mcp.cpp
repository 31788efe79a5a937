// The MCP server: the line reader, the JSON-RPC dispatch, the tools and the resources.

#include "mcp.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "agents/agents.hpp"
#include "agents/skill_index.hpp"
#include "core/codec.hpp"
#include "extensions/run.hpp"
#include "paths.hpp"
#include "runtime/runtime.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"
#include "version.hpp"

namespace vorn::cli {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kReadChunk = 8 * 1024;

// ---- writing

void write_value(const McpJson& v, std::string& out) {
  // Recursive: an array or object calls this again for its elements, so stack use grows with the
  // nesting, which parse_message bounds for received messages. No white space goes between tokens,
  // since mcp_serve marks the end of an answer with a newline.
  switch (v.type()) {
    case McpJson::value_t::null:
    case McpJson::value_t::discarded: out += "null"; break;
    case McpJson::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case McpJson::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    // Kept apart from the signed case: a number above the int64 maximum, such as a large request
    // id, would come out negative if read as signed.
    case McpJson::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case McpJson::value_t::number_float: out += util::format_json_double(v.get<double>()); break;
    case McpJson::value_t::string: util::append_json_string(out, v.get_ref<const std::string&>()); break;
    case McpJson::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        write_value(e, out);
      }
      out += ']';
      break;
    }
    case McpJson::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        util::append_json_string(out, key);
        out += ':';
        write_value(e, out);
      }
      out += '}';
      break;
    }
    case McpJson::value_t::binary: out += "null"; break;
  }
}

// ---- text helpers

// The scalar value of the valid UTF-8 sequence at `p` and its length.
char32_t decode_at(std::string_view s, std::size_t p, std::size_t& len) {
  // The lead byte alone gives the length and the first bits; each following byte adds six more.
  // For E2 80 83 the length is 3 and the value grows from 0x2 to 0x80 to 0x2003. The input has to
  // be valid UTF-8, which mcp_serve checks before a line gets this far.
  const auto b = static_cast<unsigned char>(s[p]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  char32_t cp = b & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < len && p + i < s.size(); ++i)
    cp = (cp << 6) | (static_cast<unsigned char>(s[p + i]) & 0x3F);
  return cp;
}

// Every leading U+FEFF, then Unicode white space at both ends.
std::string_view trim_line(std::string_view s) {
  // The marks come off before the white space and not again after it, so a mark that follows a
  // space stays in the text and parse_message refuses it.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (s.substr(0, 3) == kBom) s.remove_prefix(3);
  while (!s.empty()) {
    std::size_t len = 0;
    if (!paths::is_unicode_whitespace(decode_at(s, 0, len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    // Steps back over continuation bytes (10xxxxxx) to the lead byte of the last character. With
    // E3 80 80 at the end, start moves back two bytes to E3 and all three are removed together, so
    // no character is ever cut in half.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t len = 0;
    if (!paths::is_unicode_whitespace(decode_at(s, start, len))) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// What the text would cost the JSON tree, strings skipped: the deepest nesting of arrays and
// objects, and an upper bound of the values (each one after the first follows a ',', a ':' or
// an opening bracket). Counting stops once either limit is passed.
struct TextShape {
  std::size_t depth = 0;
  // Starts at one for the outermost value, which no counted character comes before.
  std::size_t values = 1;
};
TextShape text_shape(std::string_view s, std::size_t depth_limit, std::size_t value_limit) {
  // A rough scan, not a syntax check: broken text gets a shape too and is left for the parser to
  // refuse. As an example, [1,2] counts 1 at the start, 1 for the bracket and 1 for the comma,
  // which is 3: the array and its two numbers. An empty [] counts 2 for its single value, hence an
  // upper bound.
  TextShape shape;
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      shape.depth = std::max(shape.depth, ++depth);
      ++shape.values;
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The check on depth in the condition keeps a stray closing bracket from wrapping the
      // unsigned counter to a huge number.
      --depth;
    } else if (c == ',' || c == ':') {
      ++shape.values;
    }
    // Stops just past the limit, so the result shows that a limit was passed but not the true size
    // of the text.
    if (shape.depth > depth_limit || shape.values > value_limit) break;
  }
  return shape;
}

// The JSON reader's description of a refused text, without the library's bracketed tag.
std::string reader_message(const char* what) {
  std::string_view text = what;
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find("] ");
    if (close != std::string_view::npos) text.remove_prefix(close + 2);
  }
  if (text.substr(0, 12) == "parse error ") text.remove_prefix(12);
  return std::string(text);
}

std::expected<McpJson, std::string> parse_message(std::string_view text) {
  // The reader would skip a byte order mark at its start; here only leading ones are dropped.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return std::unexpected(std::string("byte order mark inside the line"));
  // Checked before the reader builds anything: its tree is many times larger than the text.
  const TextShape shape = text_shape(text, kMcpMaxDepth, kMcpMaxValues);
  // Both limits are inclusive: a message nested exactly kMcpMaxDepth levels still goes to the
  // parser.
  if (shape.depth > kMcpMaxDepth)
    return std::unexpected("nesting deeper than " + std::to_string(kMcpMaxDepth) + " levels");
  if (shape.values > kMcpMaxValues)
    return std::unexpected("more than " + std::to_string(kMcpMaxValues) + " values in one message");
  try {
    return McpJson::parse(text.begin(), text.end());
  } catch (const McpJson::exception& e) {
    // The base exception class is caught because a number too large for a double is reported as
    // out_of_range and not as a parse error.
    return std::unexpected(reader_message(e.what()));
  }
}

// ---- building answers

McpJson success(const McpJson& id, McpJson result) {
  McpJson out = McpJson::object();
  // The id goes back with the JSON type it came with, so a client that sent the string "1" does
  // not get the number 1.
  out["id"] = id;
  out["jsonrpc"] = "2.0";
  out["result"] = std::move(result);
  return out;
}

// A tool's result; a tool that ran and failed carries `isError` (MCP's tool execution error),
// so that a client tells it from a success without reading the text.
McpJson text_content(std::string text, bool is_error = false) {
  McpJson item = McpJson::object();
  item["text"] = std::move(text);
  item["type"] = "text";
  McpJson out = McpJson::object();
  out["content"] = McpJson::array({std::move(item)});
  if (is_error) out["isError"] = true;
  return out;
}

McpJson property(std::string_view type, std::string_view description) {
  McpJson p = McpJson::object();
  p["description"] = description;
  p["type"] = type;
  return p;
}

McpJson tool(std::string_view name, std::string_view description, McpJson properties,
             std::vector<std::string> required = {}) {
  McpJson schema = McpJson::object();
  schema["properties"] = std::move(properties);
  // The key is left out when no argument is required, instead of being written as an empty array.
  if (!required.empty()) schema["required"] = required;
  schema["type"] = "object";
  McpJson t = McpJson::object();
  t["description"] = description;
  t["inputSchema"] = std::move(schema);
  t["name"] = name;
  return t;
}

McpJson resource(std::string uri, std::string name, std::string description, std::string_view mime) {
  McpJson r = McpJson::object();
  r["description"] = std::move(description);
  r["mimeType"] = mime;
  r["name"] = std::move(name);
  r["uri"] = std::move(uri);
  return r;
}

McpJson initialize_result(const McpJson& params) {
  // The answer when the client names no version or one not listed below. A client asking for
  // 2024-11-05 gets 2024-11-05 back; one asking for an unlisted version gets this one and has to
  // decide whether it can go on.
  std::string version = "2025-06-18";
  if (params.is_object()) {
    auto it = params.find("protocolVersion");
    if (it != params.end() && it->is_string()) {
      const auto& asked = it->get_ref<const std::string&>();
      if (asked == "2024-11-05" || asked == "2025-03-26" || asked == "2025-06-18") version = asked;
    }
  }
  McpJson capabilities = McpJson::object();
  // An empty object announces the capability without its optional features, such as change
  // notifications.
  capabilities["resources"] = McpJson::object();
  capabilities["tools"] = McpJson::object();
  McpJson info = McpJson::object();
  info["name"] = "vorn";
  info["version"] = kVersion;
  McpJson out = McpJson::object();
  out["capabilities"] = std::move(capabilities);
  out["instructions"] =
      "Vorn workspace tools. Start with the vorn://skill/index resource (or the vorn_skill_index tool) to learn the "
      "CLI surface and installed extensions.";
  out["protocolVersion"] = version;
  out["serverInfo"] = std::move(info);
  return out;
}

// The member as text when the arguments are an object holding it as a string.
std::optional<std::string> optional_string(const McpJson& arguments, std::string_view member) {
  if (!arguments.is_object()) return std::nullopt;
  auto it = arguments.find(member);
  // A member of another type counts as absent, so a number given for an optional argument is
  // ignored, while a required one is reported as missing. An empty string counts as present.
  if (it == arguments.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A folder path the user gave, absolute against this process's own working folder: a follower's
// leader runs in another folder and would read a relative path against its own.
std::string absolute_here(const std::string& path) {
  // An empty path stays empty; joined to the working folder it would turn into that folder.
  if (path.empty() || fs::path(path).is_absolute()) return path;
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  if (ec) return path;
  // Works on the text alone, without touching the disk or resolving links: from /work, the path
  // ../data/ becomes /data/, and the loop below takes off the last slash. The size check there
  // keeps the root / from becoming empty.
  std::string joined = (cwd / path).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

// What a tool gives back: its text, and whether the tool ran and failed.
struct ToolOutput {
  std::string text;
  bool failed = false;
};
// A request the server cannot take (unknown tool, missing argument) is a protocol error; a tool
// that ran and failed is a ToolOutput with `failed`.
using ToolResult = std::expected<ToolOutput, McpError>;

ToolOutput succeeded(std::string text) { return ToolOutput{std::move(text), false}; }
ToolOutput failed(std::string text) { return ToolOutput{std::move(text), true}; }

// One request: the compact JSON of a response, or the failure's text when the executor answered
// with an error (an `Error` record or a transport error).
asio::awaitable<ToolResult> send(core::CommandTransport& transport, core::CommandRequest request) {
  // Both kinds of failure become a ToolOutput and not an McpError, because the request itself was
  // well formed. The client then sees a normal result with isError set.
  auto result = co_await transport.execute(std::move(request));
  if (!result) co_return failed(result.error().display());
  // The transport did its part here and the executor refused the command. Without this check the
  // error record would be written out as a successful result.
  if (const auto* e = std::get_if<core::CommandResponse::Error>(&result->value)) co_return failed(e->message);
  co_return succeeded(core::command_response_json(*result));
}

// The space step: SetCurrentSpace with the `space` argument; its result text is dropped, a
// failure ends the tool with it.
asio::awaitable<ToolResult> space_step(core::CommandTransport& transport, const McpJson& arguments) {
  auto space = mcp_required_string(arguments, "space");
  if (!space) co_return std::unexpected(space.error());
  // The commands sent after this step carry no space of their own, so they depend on it having
  // finished first. mcp_serve handles one line at a time, so no other tool call of this server
  // comes between the two.
  core::CommandRequest request = core::CommandRequest::SetCurrentSpace{absolute_here(*space)};
  co_return co_await send(transport, std::move(request));
}

asio::awaitable<ToolResult> run_extension(const McpJson& arguments) {
  auto id = mcp_required_string(arguments, "extension");
  if (!id) co_return std::unexpected(id.error());
  // Refused as a protocol error before any work is handed to a blocking thread.
  if (!agents::is_valid_extension_id(*id)) co_return std::unexpected(McpError{-32602, "Invalid extension id"});
  std::vector<std::string> list;
  if (arguments.is_object()) {
    auto args = arguments.find("args");
    if (args != arguments.end() && args->is_array()) {
      for (const auto& a : *args) {
        // Elements that are not strings are left out, not converted: ["row", 5, "list"] runs as
        // row and list.
        if (a.is_string()) list.push_back(a.get<std::string>());
      }
    }
  }
  // The first argument is the action and the rest are its arguments: ["row","list","./data.vncsv"]
  // gives the action row with two arguments. Without arguments the action stays empty.
  std::string action;
  if (!list.empty()) {
    action = list.front();
    list.erase(list.begin());
  }
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  if (ec) cwd.clear();
  // Everything is captured by value because the job runs on another thread; the extensions folder
  // is also worked out here, before the job starts.
  auto job = [extensions = paths::extensions_dir(), id = *id, cwd, action, list]() {
    return extensions::execute_extension(extensions, id, cwd, action, list);
  };
  auto handle = runtime::spawn_blocking(std::move(job));
  auto done = co_await handle.join();
  // There are two layers of failure: the outer one means the blocking task did not finish
  // properly, the inner one that execute_extension reported an error. Both are failures of the
  // tool, not of the protocol.
  if (!done) co_return failed("Extension task failed: " + done.error().message);
  if (!*done) co_return failed("Extension '" + *id + "' failed: " + done->error());
  co_return succeeded(std::move(**done));
}

asio::awaitable<ToolResult> call_tool(core::CommandTransport& transport, const std::string& name,
                                      const McpJson& arguments) {
  using Req = core::CommandRequest;
  if (name == "vorn_status" || name == "vorn_list_spaces") {
    // Both arms are wrapped in Req because the conditional operator needs a common type.
    Req request = name == "vorn_status" ? Req{Req::GetSyncStatus{}} : Req{Req::ListSpaces{}};
    co_return co_await send(transport, std::move(request));
  }
  // Answered in this process, without a command to the transport.
  if (name == "vorn_skill_index") co_return succeeded(agents::skill_index_markdown());
  if (name == "vorn_create_space") {
    auto space_name = mcp_required_string(arguments, "name");
    if (!space_name) co_return std::unexpected(space_name.error());
    auto path = optional_string(arguments, "path");
    if (path) path = absolute_here(*path);
    Req request = Req::CreateSpace{*space_name, path};
    co_return co_await send(transport, std::move(request));
  }
  if (name == "vorn_list_directory") {
    auto step = co_await space_step(transport, arguments);
    // A step without a value is a protocol error, such as a missing space argument; failed means
    // that SetCurrentSpace was refused. Either way the step is the answer, and nothing is listed
    // from whichever space was current before.
    if (!step || step->failed) co_return step;
    // Unlike the space, this path does not go through absolute_here: it is relative to the space,
    // not to the working folder. Without it the request carries no path.
    Req request = Req::ListDirectory{optional_string(arguments, "path")};
    co_return co_await send(transport, std::move(request));
  }
  if (name == "vorn_read_file") {
    auto step = co_await space_step(transport, arguments);
    if (!step || step->failed) co_return step;
    auto file = mcp_required_string(arguments, "file");
    if (!file) co_return std::unexpected(file.error());
    Req request = Req::ReadFile{*file};
    co_return co_await send(transport, std::move(request));
  }
  if (name == "vorn_trash_list") {
    auto step = co_await space_step(transport, arguments);
    if (!step || step->failed) co_return step;
    Req request = Req::TrashList{};
    co_return co_await send(transport, std::move(request));
  }
  if (name == "vorn_install_extension") {
    auto path = mcp_required_string(arguments, "path");
    if (!path) co_return std::unexpected(path.error());
    Req request = Req::InstallExtension{absolute_here(*path)};
    co_return co_await send(transport, std::move(request));
  }
  if (name == "vorn_run_extension") co_return co_await run_extension(arguments);
  // Reached when no name above matched. A tool added to mcp_tools_list needs a branch here under
  // the same name, or its calls end in this error.
  co_return std::unexpected(McpError{-32602, "Unknown tool: " + name});
}

asio::awaitable<std::expected<McpJson, McpError>> tools_call(core::CommandTransport& transport, const McpJson& params) {
  const McpJson* name = nullptr;
  if (params.is_object()) {
    auto it = params.find("name");
    if (it != params.end() && it->is_string()) name = &*it;
  }
  if (!name) co_return std::unexpected(McpError{-32602, "Missing tool name"});
  // Missing arguments become an empty object, so a tool that needs some reports the first missing
  // one by name.
  McpJson arguments = McpJson::object();
  if (auto it = params.find("arguments"); it != params.end()) arguments = *it;
  const std::string tool_name = name->get<std::string>();
  auto output = co_await call_tool(transport, tool_name, arguments);
  // The two kinds of failure part here: an McpError becomes a JSON-RPC error, while a failed tool
  // still yields a result, marked with isError.
  if (!output) co_return std::unexpected(output.error());
  co_return text_content(std::move(output->text), output->failed);
}

// ---- the line reader

class LineReader {
 public:
  // The bytes from pos_ up to len_ are read but not yet used. A line may span several chunks and a
  // chunk may hold several lines; what follows a newline waits there for the next call. The
  // descriptor is borrowed and is not closed here.
  explicit LineReader(int fd) : fd_(fd), buffer_(kReadChunk) {}

  struct Line {
    std::string text;
    // When set, text is not meant for use: it has been cleared or holds a line over the limit.
    bool too_long = false;
  };

  // The next line without its line end; none at the end of input.
  asio::awaitable<std::expected<std::optional<Line>, std::string>> next() {
    Line line;
    // Tells a last line without a newline from a plain end of input. For "a\nb" the calls give a,
    // b and then none; for "a\n" they give a and then none. An empty line sets it too, so it is
    // not taken for the end.
    bool any = false;
    for (;;) {
      if (pos_ == len_) {
        if (eof_) break;
        auto filled = co_await fill();
        if (!filled) co_return std::unexpected(filled.error());
        if (eof_) break;
      }
      any = true;
      const char* start = buffer_.data() + pos_;
      const auto* newline = static_cast<const char*>(std::memchr(start, '\n', len_ - pos_));
      const std::size_t take = newline ? static_cast<std::size_t>(newline - start) : len_ - pos_;
      if (!line.too_long) {
        // The extra byte leaves room for a '\r' before the newline. A line of exactly kMcpMaxLine
        // bytes that ends in \r\n is accepted; if the extra byte is something else, the check
        // after the newline refuses it.
        if (line.text.size() + take > kMcpMaxLine + 1) {
          line.too_long = true;
          // The memory is given back at once, but the loop keeps reading and dropping bytes up to
          // the newline, so the next call starts at a real line start.
          line.text.clear();
          line.text.shrink_to_fit();
        } else {
          line.text.append(start, take);
        }
      }
      pos_ += take;
      if (newline) {
        ++pos_;
        if (!line.too_long && !line.text.empty() && line.text.back() == '\r') line.text.pop_back();
        if (line.text.size() > kMcpMaxLine) line.too_long = true;
        co_return std::optional<Line>(std::move(line));
      }
    }
    if (!any) co_return std::optional<Line>();
    if (line.text.size() > kMcpMaxLine) line.too_long = true;
    co_return std::optional<Line>(std::move(line));
  }

 private:
  asio::awaitable<std::expected<void, std::string>> fill() {
    // The read may wait for the client without limit, so it runs on a blocking thread and leaves
    // the runtime free. The job holds a raw pointer into buffer_, which therefore has to stay in
    // place until the join below.
    auto job = [fd = fd_, data = buffer_.data()]() -> std::expected<std::size_t, std::string> {
      for (;;) {
        const ssize_t n = ::read(fd, data, kReadChunk);
        if (n >= 0) return static_cast<std::size_t>(n);
        // A read broken off by a signal is repeated. The error text is made inside the job because
        // errno belongs to the thread that made the call.
        if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
      }
    };
    auto handle = runtime::spawn_blocking(std::move(job));
    auto done = co_await handle.join();
    if (!done) co_return std::unexpected(done.error().message);
    if (!*done) co_return std::unexpected(done->error());
    // next() calls this only when the buffer is used up, so overwriting it loses nothing.
    pos_ = 0;
    len_ = **done;
    // A read of zero bytes is the end of input. The flag stays set, and next() does not read again
    // after it.
    if (len_ == 0) eof_ = true;
    co_return std::expected<void, std::string>{};
  }

  int fd_;
  // Sized once to kReadChunk and never resized, which matches the length given to read and keeps
  // the job's pointer valid.
  std::vector<char> buffer_;
  std::size_t pos_ = 0, len_ = 0;
  bool eof_ = false;
};

// A pipe may take only part of the text: if 4 of 10 bytes are written, the next round sends the
// other 6.
std::expected<void, std::string> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // The console program ignores SIGPIPE, so a client that has gone away shows up here as an
      // error, which ends mcp_serve.
      return std::unexpected(std::string(std::strerror(errno)));
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string mcp_compact(const McpJson& value) {
  std::string out;
  write_value(value, out);
  return out;
}

// Builds the error form alone; success() builds the other, as a JSON-RPC response carries either
// an error or a result. The id is null when the request's own id could not be read.
McpJson mcp_response(const McpJson& id, std::int64_t code, std::string_view message) {
  McpJson error = McpJson::object();
  error["code"] = code;
  error["message"] = message;
  McpJson out = McpJson::object();
  out["error"] = std::move(error);
  out["id"] = id;
  out["jsonrpc"] = "2.0";
  return out;
}

std::expected<std::string, McpError> mcp_required_string(const McpJson& arguments, std::string_view member) {
  if (auto text = optional_string(arguments, member)) return std::move(*text);
  return std::unexpected(McpError{-32602, "Missing required argument '" + std::string(member) + "'"});
}

asio::awaitable<std::expected<std::string, McpError>> mcp_await_command(core::CommandTransport& transport,
                                                                        core::CommandRequest request) {
  // Differs from send() in both failures: a transport error becomes a protocol error, and an Error
  // record from the executor is returned as JSON text like any other response.
  auto result = co_await transport.execute(std::move(request));
  if (!result) co_return std::unexpected(McpError{-32603, result.error().display()});
  co_return core::command_response_json(*result);
}

// The names of tools and arguments are written again as literals in call_tool and run_extension.
// Nothing ties the two together, so a rename has to be made in both.
McpJson mcp_tools_list() {
  const McpJson none = McpJson::object();
  const McpJson space = property("string", "Path of the space");
  McpJson args = property("array", "CLI arguments passed to the extension");
  // A braced list of pairs that start with a string is read as an object, so this is
  // {"type":"string"}. The property lists below use the same rule.
  args["items"] = McpJson{{"type", "string"}};
  McpJson tools = McpJson::array();
  tools.push_back(tool("vorn_list_spaces", "List all registered Vorn spaces (workspaces).", none));
  tools.push_back(tool("vorn_create_space", "Create a new Vorn space.",
                       {{"name", property("string", "Space name")},
                        {"path", property("string", "Optional filesystem path for the space directory")}},
                       {"name"}));
  tools.push_back(tool("vorn_status", "Get sync status and connected peer count.", none));
  tools.push_back(tool("vorn_list_directory", "List directory contents inside a space.",
                       {{"space", space}, {"path", property("string", "Sub-path within the space (default: root)")}},
                       {"space"}));
  tools.push_back(tool("vorn_read_file", "Read a file inside a space.",
                       {{"space", space}, {"file", property("string", "File path within the space")}},
                       {"space", "file"}));
  tools.push_back(tool("vorn_trash_list",
                       "List this device's trash in a space: what Vorn removed (its own deletes and peers'), newest "
                       "first, with where each was and why. Read-only; restoring is `vorn_cli trash restore <id>` on "
                       "the command line.",
                       {{"space", space}}, {"space"}));
  tools.push_back(tool("vorn_install_extension", "Install a Vorn extension from a local .zip package.",
                       {{"path", property("string", "Path to the .zip package")}}, {"path"}));
  tools.push_back(tool(
      "vorn_run_extension",
      "Run an installed Vorn extension command. Read vorn://skill/{extension} first for its CLI "
      "surface. Example: extension=vorn--sheets, args=[\"row\",\"list\",\"./data.vncsv\"].",
      {{"extension", property("string", "Extension id (see vorn://extensions/installed)")}, {"args", std::move(args)}},
      {"extension", "args"}));
  tools.push_back(tool("vorn_skill_index",
                       "Get the Vorn skill index: base CLI usage, core apps, and currently installed extensions.",
                       none));
  return tools;
}

McpJson mcp_resources_list() {
  McpJson list = McpJson::array();
  list.push_back(resource("vorn://skill/index", "Vorn skill index",
                          "Base vorn CLI usage, core apps, and currently installed extensions.", "text/markdown"));
  list.push_back(resource("vorn://extensions/installed", "Installed extensions",
                          "The extensions currently installed on this machine.", "application/json"));
  // The installed extensions are looked up on each request, so the list can follow installs made
  // while the server runs.
  for (const std::string& id : agents::installed_extension_ids()) {
    list.push_back(resource("vorn://skill/" + id, id + " skill",
                            "Agent skill documentation for the " + id + " extension.", "text/markdown"));
  }
  return list;
}

std::expected<McpJson, McpError> mcp_resources_read(const McpJson& params) {
  std::optional<std::string> uri = optional_string(params, "uri");
  if (!uri) return std::unexpected(McpError{-32602, "Missing resource uri"});
  std::string text, mime = "text/markdown";
  constexpr std::string_view kSkillPrefix = "vorn://skill/";
  if (*uri == "vorn://extensions/installed") {
    text = agents::installed_extensions_json();
    mime = "application/json";
  } else if (*uri == "vorn://skill/index") {
    text = agents::skill_index_markdown();
  } else if (uri->rfind(kSkillPrefix, 0) == 0) {
    const std::string id = uri->substr(kSkillPrefix.size());
    auto skill = agents::find_extension_skill_file(id);
    // MCP's code for a resource that was not found, also used below for an unknown address; a
    // missing uri is an invalid parameter instead.
    if (!skill) return std::unexpected(McpError{-32002, "No SKILL.md for extension '" + id + "'"});
    text = agents::name_the_console(*skill);
  } else {
    return std::unexpected(McpError{-32002, "Unknown resource: " + *uri});
  }
  McpJson item = McpJson::object();
  item["mimeType"] = mime;
  item["text"] = std::move(text);
  item["uri"] = *uri;
  McpJson out = McpJson::object();
  out["contents"] = McpJson::array({std::move(item)});
  return out;
}

asio::awaitable<std::optional<std::string>> mcp_answer_line(core::CommandTransport& transport, std::string_view line) {
  const std::string_view text = trim_line(line);
  // An empty optional means that nothing is written back, which differs from an error answer.
  if (text.empty()) co_return std::nullopt;
  auto parsed = parse_message(text);
  // The id is null because the text could not be read far enough to trust one.
  if (!parsed) co_return mcp_compact(mcp_response(nullptr, -32700, "Parse error: " + parsed.error()));
  const McpJson& message = *parsed;
  // Arrays and bare values are passed over without an answer, and so is an object without a
  // method, such as a response sent by the client.
  if (!message.is_object()) co_return std::nullopt;
  auto method_it = message.find("method");
  if (method_it == message.end() || !method_it->is_string()) co_return std::nullopt;
  auto id_it = message.find("id");
  // A message without an id is a notification, which JSON-RPC forbids answering. It leaves before
  // the dispatch, so a tools/call without an id runs nothing; a null id is treated alike.
  if (id_it == message.end() || id_it->is_null()) co_return std::nullopt;
  // Points into parsed, which lives in this coroutine's frame and so is still there after the tool
  // call has been awaited.
  const McpJson& id = *id_it;
  McpJson params = McpJson::object();
  if (auto it = message.find("params"); it != message.end()) params = *it;
  const std::string method = method_it->get<std::string>();

  // The error stands unless a branch below replaces it, so a new method needs just its own branch.
  std::expected<McpJson, McpError> result = std::unexpected(McpError{-32601, "Method not found: " + method});
  if (method == "initialize") {
    result = initialize_result(params);
  } else if (method == "ping") {
    result = McpJson::object();
  } else if (method == "tools/list") {
    result = McpJson{{"tools", mcp_tools_list()}};
  } else if (method == "tools/call") {
    auto called = co_await tools_call(transport, params);
    result = std::move(called);
  } else if (method == "resources/list") {
    result = McpJson{{"resources", mcp_resources_list()}};
  } else if (method == "resources/read") {
    result = mcp_resources_read(params);
  }
  if (!result) co_return mcp_compact(mcp_response(id, result.error().code, result.error().message));
  co_return mcp_compact(success(id, std::move(*result)));
}

asio::awaitable<std::expected<void, std::string>> mcp_serve(std::shared_ptr<core::CommandTransport> transport,
                                                            int in_fd, int out_fd) {
  LineReader reader(in_fd);
  for (;;) {
    // The next line is read only after the current one has been answered, so responses leave in
    // the order of their requests and a slow tool holds up those behind it.
    auto next = co_await reader.next();
    if (!next) co_return std::unexpected(next.error());
    // The end of input is the normal way to finish, so it is a success.
    if (!*next) co_return std::expected<void, std::string>{};
    LineReader::Line& line = **next;
    std::optional<std::string> answer;
    if (line.too_long) {
      // The line was never parsed, so its id is unknown and null is sent. The reader has already
      // skipped to the next line, and serving goes on.
      answer = mcp_compact(mcp_response(
          nullptr, -32700, "Parse error: the line is longer than " + std::to_string(kMcpMaxLine) + " bytes"));
    } else {
      // Invalid UTF-8 ends the server, unlike a line that is too long. The check has to come
      // before mcp_answer_line, whose trimming decodes characters without checking them.
      if (!util::is_valid_utf8(line.text)) co_return std::unexpected(std::string("stream did not contain valid UTF-8"));
      answer = co_await mcp_answer_line(*transport, line.text);
    }
    if (!answer) continue;
    *answer += '\n';
    if (auto written = write_all(out_fd, *answer); !written) co_return std::unexpected(written.error());
  }
}

asio::awaitable<std::expected<void, std::string>> mcp_serve_stdio(std::shared_ptr<core::CommandTransport> transport) {
  // Text still buffered for standard output goes out now; after the switch below it would end up
  // on standard error.
  std::fflush(stdout);
  // The copy gets a number of at least 3, which keeps it off the standard descriptors.
  // Close-on-exec keeps programs started later, such as extensions, from inheriting the response
  // stream.
  const int out = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (out < 0) co_return std::unexpected(std::string(std::strerror(errno)));
  // Whatever else writes to descriptor 1 (a prompt box, a background task's line, an extension
  // program) lands on standard error and cannot break the stream of responses.
  if (::dup2(2, 1) < 0) {
    // Saved first, because close may change errno.
    const std::string error = std::strerror(errno);
    ::close(out);
    co_return std::unexpected(error);
  }
  // Responses go through the private copy, while descriptor 1 keeps pointing at standard error,
  // even after this function returns.
  auto served = co_await mcp_serve(std::move(transport), 0, out);
  ::close(out);
  co_return served;
}

}  // namespace vorn::cli

// The MCP server's tool steps against a recording transport: the requests each tool sends, the
// paths made absolute in this process, and how executor answers and failures become responses.

#include <gtest/gtest.h>

#include <filesystem>

#include "core/codec.hpp"
#include "mcp.hpp"
#include "runtime/runtime.hpp"

namespace vorn::cli {
namespace {

namespace fs = std::filesystem;
using Req = core::CommandRequest;
using Resp = core::CommandResponse;

// Keeps the JSON of each request in arrival order and replies with whatever the answer function
// returns, so a test can choose success, an Error record or a transport failure.
class Recording final : public core::CommandTransport {
 public:
  std::vector<std::string> sent;
  std::function<core::CommandResult(const Req&)> answer = [](const Req&) {
    return core::CommandResult(Resp::Success{"ok"});
  };
  asio::awaitable<core::CommandResult> execute(Req request) override {
    // Recorded before the answer is produced, so a request that ends in failure still counts.
    sent.push_back(core::command_request_json(request));
    co_return answer(request);
  }
};

class McpTools : public testing::Test {
 protected:
  std::unique_ptr<runtime::Runtime> rt = runtime::Runtime::create().value();
  Recording transport;
  const std::string cwd = fs::current_path().string();

  // The destructor body runs before members are destroyed, so the runtime is shut down while the
  // transport still exists.
  ~McpTools() override { rt->shutdown(); }

  std::string answer(const std::string& line) {
    auto got = rt->block_on(mcp_answer_line(transport, line));
    EXPECT_TRUE(got.has_value());
    // EXPECT_TRUE does not end the test, so got is checked again before it is dereferenced. A run
    // that succeeds without an answer also yields "(none)".
    return got && *got ? **got : std::string("(none)");
  }
  std::string call(const std::string& tool, const std::string& arguments) {
    // The arguments are spliced in as raw JSON, which lets a case pass a number or an array where
    // an object is expected.
    return answer(R"({"id":1,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + arguments +
                  "}}");
  }
};

// Escapes only quotes and backslashes, so C:\x becomes C:\\x; control characters pass through
// unchanged.
std::string quoted(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

TEST_F(McpTools, StepsAndPaths) {
  struct Case {
    std::string tool, arguments;
    std::vector<std::string> sent;
  };
  const std::string here = quoted(cwd);
  // Space, creation and archive paths are resolved against the working directory and normalised:
  // "sub/../dir/" becomes <cwd>/dir, and "." the directory itself. Paths inside a space, such as
  // "../f.txt", are forwarded untouched. Tools working in a space send SetCurrentSpace first. An
  // optional path of the wrong type (3) is sent as null, while vorn_read_file without its file
  // stops after the first step.
  const std::vector<Case> cases = {
      {"vorn_status", "7", {"\"GetSyncStatus\""}},
      {"vorn_list_spaces", "{}", {"\"ListSpaces\""}},
      {"vorn_create_space", R"({"name":"n"})", {R"({"CreateSpace":{"name":"n","path":null}})"}},
      {"vorn_create_space",
       R"({"name":"n","path":"sub/../dir/"})",
       {R"({"CreateSpace":{"name":"n","path":")" + here + R"(/dir"}})"}},
      {"vorn_create_space", R"({"name":"n","path":"/abs/p"})", {R"({"CreateSpace":{"name":"n","path":"/abs/p"}})"}},
      {"vorn_list_directory",
       R"({"space":".","path":"docs/x"})",
       {R"({"SetCurrentSpace":{"space_path":")" + here + R"("}})", R"({"ListDirectory":{"path":"docs/x"}})"}},
      {"vorn_list_directory",
       R"({"space":"/s","path":3})",
       {R"({"SetCurrentSpace":{"space_path":"/s"}})", R"({"ListDirectory":{"path":null}})"}},
      {"vorn_read_file",
       R"({"space":"s","file":"../f.txt"})",
       {R"({"SetCurrentSpace":{"space_path":")" + here + R"(/s"}})", R"({"ReadFile":{"path":"../f.txt"}})"}},
      {"vorn_read_file", R"({"space":"/s"})", {R"({"SetCurrentSpace":{"space_path":"/s"}})"}},
      {"vorn_trash_list", R"({"space":"/s"})", {R"({"SetCurrentSpace":{"space_path":"/s"}})", "\"TrashList\""}},
      {"vorn_install_extension",
       R"({"path":"p.vne"})",
       {R"({"InstallExtension":{"archive_path":")" + here + R"(/p.vne"}})"}},
      {"vorn_skill_index", "{}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.arguments);
    // The fixture's transport serves all cases, so requests left from the previous one would
    // otherwise be compared too.
    transport.sent.clear();
    (void)call(c.tool, c.arguments);
    EXPECT_EQ(transport.sent, c.sent);
  }
}

TEST_F(McpTools, AnswersAndFailures) {
  // A tool that ran and failed (an Error record, a transport error) is a result marked isError
  // with the failure's text; only a request the server cannot take is a JSON-RPC error.
  transport.answer = [](const Req&) { return core::CommandResult(Resp::Error{"no such space"}); };
  EXPECT_EQ(call("vorn_status", "{}"),
            R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"no such space","type":"text"}],"isError":true}})");
  transport.answer = [](const Req&) {
    return core::CommandResult(std::unexpected(core::CoreError::path_validation("Path outside space")));
  };
  // The error's kind is part of the text: path_validation puts "Path validation error: " before
  // the message.
  EXPECT_EQ(
      call("vorn_status", "{}"),
      R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"Path validation error: Path outside space","type":"text"}],"isError":true}})");
  // The first failed step ends the call.
  transport.sent.clear();
  EXPECT_EQ(
      call("vorn_read_file", R"({"space":"/s","file":"f"})"),
      R"({"id":1,"jsonrpc":"2.0","result":{"content":[{"text":"Path validation error: Path outside space","type":"text"}],"isError":true}})");
  // The one request is SetCurrentSpace; ReadFile would have been the second.
  EXPECT_EQ(transport.sent.size(), 1u);
  // A tool without required members ignores its arguments; the others need them as an object.
  transport.answer = [](const Req&) { return core::CommandResult(Resp::Success{"ok"}); };
  // The array holds the right string but has no member named path, so the call is refused with
  // -32602, JSON-RPC's code for invalid params.
  EXPECT_EQ(call("vorn_install_extension", "[\"p.vne\"]"),
            R"({"error":{"code":-32602,"message":"Missing required argument 'path'"},"id":1,"jsonrpc":"2.0"})");
  // The id is echoed as it came, even an empty array, and arguments may be absent. A success
  // carries no isError, and its text is the response's own JSON, hence the escaped quotes.
  EXPECT_EQ(
      answer(R"({"id":[],"method":"tools/call","params":{"name":"vorn_list_spaces"}})"),
      R"({"id":[],"jsonrpc":"2.0","result":{"content":[{"text":"{\"Success\":{\"message\":\"ok\"}}","type":"text"}]}})");
  EXPECT_EQ(answer(R"({"id":2,"method":"tools/call","params":"vorn_status"})"),
            R"({"error":{"code":-32602,"message":"Missing tool name"},"id":2,"jsonrpc":"2.0"})");
}

}  // namespace
}  // namespace vorn::cli

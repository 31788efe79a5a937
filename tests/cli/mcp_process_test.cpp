// `vorn_cli mcp` as a process: raw JSON-RPC lines in, the exact bytes out, the line and nesting
// limits, how the input ends, an extension that writes to standard output, and a server that is
// a follower of a running leader.

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/build_paths.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Starts the built vorn_cli as a child process and compares what it prints with exact JSON-RPC
// lines. Child reads its input from a file and writes both output streams to files, so a test can
// hand over all requests at once, wait for the exit and then read the answers, with no pipe to
// fill up. McpProcess prepares a private folder tree and environment per test, and its serve
// method wraps one such round. In the follower test a second child, the leader, keeps running
// meanwhile, and its output file is polled.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A final line end adds no empty entry, but a blank line in between does, so stray blank output
// changes the count. A last line without its line end is returned as well.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// One vorn_cli with standard input from a file and its output streams in files.
class Child {
 public:
  // A given input_file replaces input, which spares the test from holding a large request in
  // memory. The output files are complete only after wait has returned.
  Child(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, const fs::path& io,
        const fs::path& cwd, const std::string& input, const fs::path& input_file = {}) {
    // Shared by all children of this test process, so that several of them can use one io folder
    // without overwriting each other's files.
    static int counter = 0;
    const std::string tag = std::to_string(counter++);
    in_ = input_file.empty() ? io / ("mcp-in-" + tag) : input_file;
    out_ = io / ("mcp-out-" + tag);
    err_ = io / ("mcp-err-" + tag);
    // The temporary stream is closed before the fork, so the child finds its whole input in place.
    if (input_file.empty()) std::ofstream(in_, std::ios::binary) << input;
    pid_ = ::fork();
    if (pid_ == 0) {
      // The files are opened before the change of folder, so a relative io path would still be
      // resolved against the parent's folder.
      const int i = ::open(in_.c_str(), O_RDONLY);
      const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(i, 0);
      ::dup2(o, 1);
      ::dup2(e, 2);
      // 126 here and 127 after a failed exec stand apart from the statuses 0 and 1 that the tests
      // expect of the program.
      if (::chdir(cwd.c_str()) != 0) ::_exit(126);
      // The last argument makes these values replace inherited ones; variables not named in env
      // are passed on unchanged.
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      // execv wants the program name first and a null pointer last. Its parameter type lacks const
      // for historical reasons, hence the casts.
      std::vector<char*> argv{const_cast<char*>(VORN_CLI_PATH)};
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(VORN_CLI_PATH, argv.data());
      ::_exit(127);
    }
  }
  ~Child() {
    // A failed ASSERT can leave a test while its child still runs. Killing and reaping it here,
    // before TearDown, keeps a process from outliving its folder. Once waited for, the pid may
    // belong to another process and must not be signalled.
    if (!done_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
  }
  // Blocks until the child ends and must be called only once, as the pid is gone afterwards. A
  // death by signal is reported as shells do it: 128 plus the signal number, so SIGKILL gives 137.
  int wait() {
    int st = 0;
    // wait4 reports the resource use of this one child, where getrusage would mix in the other
    // children waited for.
    struct rusage usage {};
    ::wait4(pid_, &st, 0, &usage);
    // Linux gives this value in KiB.
    peak_kib_ = usage.ru_maxrss;
    done_ = true;
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }
  void signal(int sig) { ::kill(pid_, sig); }
  // Reads the file anew on each call, so it can be polled while the child is still writing.
  std::string out() const { return slurp(out_); }
  std::string err() const { return slurp(err_); }
  // The largest resident size the process reached, once it has been waited for.
  long peak_kib() const { return peak_kib_; }

 private:
  pid_t pid_ = -1;
  bool done_ = false;
  long peak_kib_ = 0;
  fs::path in_, out_, err_;
};

struct Served {
  int status;
  std::string out, err;
};

class McpProcess : public testing::Test {
 protected:
  void SetUp() override {
    // Short: the control channel's socket lies beneath it.
    static int counter = 0;
    // The process id keeps test programs running at the same time apart, the counter keeps the
    // tests within one of them apart.
    root_ = fs::temp_directory_path() / ("vmcp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    fs::remove_all(root_);
    for (const char* d : {"data", "home", "config", "run", "space", "io", "elsewhere"})
      fs::create_directories(root_ / d);
    // The XDG rules ask for a runtime folder that only its owner can enter; replace sets exactly
    // that mode, whatever the umask left.
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    // Data, home, settings and runtime folders all lie beneath root_, which keeps the test away
    // from the user's own. Port 0 lets the system choose a free port, so parallel runs do not
    // collide.
    env_ = {{"VORN_DATA_DIR", (root_ / "data").string()},
            {"HOME", (root_ / "home").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"XDG_RUNTIME_DIR", (root_ / "run").string()},
            {"VORN_PEERS", ""},
            {"VORN_LISTEN", "127.0.0.1:0"}};
    std::ofstream(root_ / "space" / "a.txt") << "hello";
    fs::create_directories(root_ / "space" / ".vorn");
    // This file is what makes the folder a space. The elsewhere folder gets none, and the refusals
    // tested further down depend on that.
    std::ofstream(root_ / "space" / ".vorn" / "workspace.json")
        << R"({"id":"s-1","name":"demo","icon":"x","created_at":"2026-01-01T00:00:00Z"})";
    std::ofstream(root_ / "elsewhere" / "b.txt") << "not in a space";
  }
  void TearDown() override { fs::remove_all(root_); }

  // Without a cwd the server runs in root_, so a relative "space" in a request means root_/space.
  // The server stops at the end of its input file, which is what lets the wait return.
  Served serve(const std::string& input, const fs::path& cwd = {}) {
    Child child({"mcp"}, env_, root_ / "io", cwd.empty() ? root_ : cwd, input);
    const int status = child.wait();
    return {status, child.out(), child.err()};
  }

  fs::path root_;
  std::map<std::string, std::string> env_;
};

// The id is raw JSON, so null and a quoted string both fit. The message is pasted in unescaped and
// must already be valid inside a JSON string. Keys are in sorted order, as the server prints them.
std::string error_line(const std::string& id, int code, const std::string& message) {
  return "{\"error\":{\"code\":" + std::to_string(code) + ",\"message\":\"" + message + "\"},\"id\":" + id +
         ",\"jsonrpc\":\"2.0\"}";
}
std::string result_line(const std::string& id, const std::string& result) {
  return "{\"id\":" + id + ",\"jsonrpc\":\"2.0\",\"result\":" + result + "}";
}
// The arguments are raw JSON and need not be an object, which some rows use on purpose. The line
// end is already included.
std::string call(int id, const std::string& tool, const std::string& arguments) {
  return "{\"jsonrpc\":\"2.0\",\"id\":" + std::to_string(id) + ",\"method\":\"tools/call\",\"params\":{\"name\":\"" +
         tool + "\",\"arguments\":" + arguments + "}}\n";
}
// The text goes between quotes as it stands, so JSON inside it has to arrive with its quotes
// escaped.
std::string text_result(const std::string& text) {
  return "{\"content\":[{\"text\":\"" + text + "\",\"type\":\"text\"}]}";
}

const std::string kInitialize =
    "{\"capabilities\":{\"resources\":{},\"tools\":{}},\"instructions\":\"Vorn workspace tools. Start with the "
    "vorn://skill/index resource (or the vorn_skill_index tool) to learn the CLI surface and installed "
    "extensions.\",\"protocolVersion\":\"VERSION\",\"serverInfo\":{\"name\":\"vorn\",\"version\":\"0.94.21\"}}";
// Works on a copy, so the template keeps its marker; 7 is the length of the word VERSION.
std::string initialize_result(const std::string& version) {
  std::string r = kInitialize;
  return r.replace(r.find("VERSION"), 7, version);
}

// clang-format off
const std::string kToolsList =
    R"x({"tools":[{"description":"List all registered Vorn spaces (workspaces).","inputSchema":{"properties":{},"type":"object"},"name":"vorn_list_spaces"},)x"
    R"x({"description":"Create a new Vorn space.","inputSchema":{"properties":{"name":{"description":"Space name","type":"string"},"path":{"description":"Optional filesystem path for the space directory","type":"string"}},"required":["name"],"type":"object"},"name":"vorn_create_space"},)x"
    R"x({"description":"Get sync status and connected peer count.","inputSchema":{"properties":{},"type":"object"},"name":"vorn_status"},)x"
    R"x({"description":"List directory contents inside a space.","inputSchema":{"properties":{"path":{"description":"Sub-path within the space (default: root)","type":"string"},"space":{"description":"Path of the space","type":"string"}},"required":["space"],"type":"object"},"name":"vorn_list_directory"},)x"
    R"x({"description":"Read a file inside a space.","inputSchema":{"properties":{"file":{"description":"File path within the space","type":"string"},"space":{"description":"Path of the space","type":"string"}},"required":["space","file"],"type":"object"},"name":"vorn_read_file"},)x"
    R"x({"description":"List this device's trash in a space: what Vorn removed (its own deletes and peers'), newest first, with where each was and why. Read-only; restoring is `vorn_cli trash restore <id>` on the command line.","inputSchema":{"properties":{"space":{"description":"Path of the space","type":"string"}},"required":["space"],"type":"object"},"name":"vorn_trash_list"},)x"
    R"x({"description":"Install a Vorn extension from a local .zip package.","inputSchema":{"properties":{"path":{"description":"Path to the .zip package","type":"string"}},"required":["path"],"type":"object"},"name":"vorn_install_extension"},)x"
    R"x({"description":"Run an installed Vorn extension command. Read vorn://skill/{extension} first for its CLI surface. Example: extension=vorn--sheets, args=[\"row\",\"list\",\"./data.vncsv\"].","inputSchema":{"properties":{"args":{"description":"CLI arguments passed to the extension","items":{"type":"string"},"type":"array"},"extension":{"description":"Extension id (see vorn://extensions/installed)","type":"string"}},"required":["extension","args"],"type":"object"},"name":"vorn_run_extension"},)x"
    R"x({"description":"Get the Vorn skill index: base CLI usage, core apps, and currently installed extensions.","inputSchema":{"properties":{},"type":"object"},"name":"vorn_skill_index"}]})x";

const std::string kResourcesList =
    R"x({"resources":[{"description":"Base vorn CLI usage, core apps, and currently installed extensions.","mimeType":"text/markdown","name":"Vorn skill index","uri":"vorn://skill/index"},)x"
    R"x({"description":"The extensions currently installed on this machine.","mimeType":"application/json","name":"Installed extensions","uri":"vorn://extensions/installed"}]})x";
// clang-format on

TEST_F(McpProcess, RawLinesGetTheirExactAnswers) {
  const std::string space = (root_ / "space").string();
  struct Line {
    std::string in;
    std::string out;  // "" : no answer
  };
  // The version 2025-03-26 is echoed, while 2030-01-01, a number and missing params all fall back
  // to 2025-06-18. A string or an object works as an id, and an object comes back with its keys
  // sorted. PREFIX stands for an answer whose full text is not fixed; the loop below checks parts
  // of it.
  const std::vector<Line> table = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
       result_line("1", initialize_result("2025-03-26"))},
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2030-01-01"}})",
       result_line("2", initialize_result("2025-06-18"))},
      {R"({"id":3,"method":"initialize","params":{"protocolVersion":20250326}})",
       result_line("3", initialize_result("2025-06-18"))},
      {R"({"jsonrpc":"2.0","id":4,"method":"initialize"})", result_line("4", initialize_result("2025-06-18"))},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})", result_line("5", kToolsList)},
      {R"({"jsonrpc":"2.0","id":6,"method":"ping"})", result_line("6", "{}")},
      {R"({"id":"six","method":"ping"})", result_line("\"six\"", "{}")},
      {R"({"id":{"z":[1,{"y":null,"b":true}],"a":-2.5},"method":"ping"})",
       result_line(R"({"a":-2.5,"z":[1,{"b":true,"y":null}]})", "{}")},
      // No answer: notifications, blanks, batches, objects without a string method.
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", ""},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", ""},
      {R"({"method":"no/such/method"})", ""},
      {"", ""},
      {" \t\xE2\x80\x83 ", ""},
      {"\xEF\xBB\xBF\xEF\xBB\xBF", ""},
      {R"([{"jsonrpc":"2.0","id":7,"method":"ping"}])", ""},
      {R"({"jsonrpc":"2.0","id":8,"result":{}})", ""},
      {R"({"id":9,"method":7})", ""},
      // A BOM and white space around a request, and a CR before its LF.
      {"\xEF\xBB\xBF \xC2\xA0{\"id\":10,\"method\":\"ping\"}\t\r", result_line("10", "{}")},
      {R"({"id":11,"method":"Ping"})", error_line("11", -32601, "Method not found: Ping")},
      {R"({"id":12,"method":"tools/call","params":{}})", error_line("12", -32602, "Missing tool name")},
      {R"({"id":13,"method":"tools/call","params":{"name":"vorn_nothing"}})",
       error_line("13", -32602, "Unknown tool: vorn_nothing")},
      {call(14, "vorn_read_file", "{\"space\":\"" + space + "\"}"),
       error_line("14", -32602, "Missing required argument 'file'")},
      {call(15, "vorn_read_file", "\"a.txt\""), error_line("15", -32602, "Missing required argument 'space'")},
      {call(16, "vorn_status", "\"ignored\""),
       result_line("16", text_result(R"({\"SyncStatus\":{\"status\":\"not started\",\"peers\":0}})"))},
      {call(17, "vorn_read_file", "{\"space\":\"space\",\"file\":\"a.txt\"}"),
       result_line("17", text_result(R"({\"FileContent\":{\"content\":\"hello\"}})"))},
      {call(18, "vorn_run_extension", R"({"extension":"../x","args":[]})"),
       error_line("18", -32602, "Invalid extension id")},
      {call(19, "vorn_run_extension", R"({"extension":"a.b"})"), error_line("19", -32602, "Invalid extension id")},
      {call(20, "vorn_run_extension", R"({"extension":"absent","args":[]})"), "PREFIX"},
      {call(21, "vorn_install_extension", R"({"path":"missing.vne"})"), "PREFIX"},
      {R"({"id":22,"method":"resources/read","params":{"uri":"vorn://skill/"}})",
       error_line("22", -32002, "No SKILL.md for extension ''")},
      {R"({"id":23,"method":"resources/read","params":{"uri":"vorn://skill/..%2F"}})",
       error_line("23", -32002, "No SKILL.md for extension '..%2F'")},
      {R"({"id":24,"method":"resources/read","params":{"uri":"file:///etc/passwd"}})",
       error_line("24", -32002, "Unknown resource: file:///etc/passwd")},
      {R"({"id":25,"method":"resources/read","params":{"uri":7}})", error_line("25", -32602, "Missing resource uri")},
      {R"({"id":26,"method":"resources/read","params":{"uri":"vorn://extensions/installed"}})",
       result_line(
           "26", R"({"contents":[{"mimeType":"application/json","text":"[]","uri":"vorn://extensions/installed"}]})")},
      {R"({"id":27,"method":"resources/list"})", result_line("27", kResourcesList)},
  };
  // All rows go to one server in a single run. Answers are matched by position, so rows without an
  // answer must not enter the expected list.
  std::string input;
  std::vector<std::string> expected;
  for (const Line& l : table) {
    input += l.in;
    // Lines built by call already end with a line end.
    if (l.in.empty() || l.in.back() != '\n') input += '\n';
    if (!l.out.empty()) expected.push_back(l.out);
  }
  input += "not json\n";
  input += " \xEF\xBB\xBF{\"id\":29,\"method\":\"ping\"}\n";  // a BOM after white space is no JSON
  input += R"({"id":28,"method":"resources/read","params":{"uri":"vorn://skill/index"}})";  // no final LF
  const Served s = serve(input);
  EXPECT_EQ(s.status, 0) << s.err;
  const auto got = lines_of(s.out);
  // The three lines appended after the table add one answer each. They are checked separately
  // below, at the indexes that follow the expected list.
  ASSERT_EQ(got.size(), expected.size() + 3) << s.out;
  // The last answer is a complete line even though the last request was not.
  EXPECT_EQ(s.out.back(), '\n');
  // Failures of the extension run and of the executor: results marked isError, with their texts.
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (expected[i] == "PREFIX") {
      // A tool that was started and failed gives a normal result with a flag; the error member is
      // kept for faults in the request itself, so it must be absent here.
      EXPECT_NE(got[i].find("\"isError\":true"), std::string::npos) << got[i];
      EXPECT_EQ(got[i].find("\"error\":"), std::string::npos) << got[i];
      // Two rows take this branch, and only the one with id 20 has a fixed beginning of its text.
      if (got[i].find("\"id\":20,") != std::string::npos) {
        EXPECT_NE(got[i].find("\"text\":\"Extension 'absent' failed: "), std::string::npos) << got[i];
      }
      continue;
    }
    EXPECT_EQ(got[i], expected[i]);
  }
  EXPECT_EQ(got[expected.size()].rfind("{\"error\":{\"code\":-32700,\"message\":\"Parse error: ", 0), 0u);
  // A line that cannot be parsed yields no id, so the answer carries null.
  EXPECT_NE(got[expected.size()].find("},\"id\":null,\"jsonrpc\":\"2.0\"}"), std::string::npos);
  EXPECT_EQ(got[expected.size() + 1].rfind("{\"error\":{\"code\":-32700,", 0), 0u) << got[expected.size() + 1];
  // Only the beginning of the skill text is fixed. The \n sequences are JSON escapes within a raw
  // string, not line ends.
  EXPECT_EQ(
      got.back().rfind(
          R"({"id":28,"jsonrpc":"2.0","result":{"contents":[{"mimeType":"text/markdown","text":"# Vorn CLI (`vorn_cli`) — Agent Skill Index\n\n<!-- vorn-skill-version: 0.94.21 | extensions: none -->\n\n)",
          0),
      0u)
      << got.back();
}

TEST_F(McpProcess, LongLinesDeepNestingAndHowInputEnds) {
  const std::string ping = "{\"id\":1,\"method\":\"ping\"}\n";
  const std::string pong = result_line("1", "{}") + "\n";
  {
    // 17 MiB of spaces are 17825792 bytes, above the limit of 16777216. The line is refused for
    // its length although only {} follows the spaces, and the ping after it shows that reading
    // resumes at the next line.
    std::string input(17u << 20, ' ');
    input += "{}\n" + ping;
    const Served s = serve(input);
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.out, error_line("null", -32700, "Parse error: the line is longer than 16777216 bytes") + "\n" + pong);
  }
  {
    // 100000 levels have to end in a parse error rather than exhaust the stack, while 500 levels
    // pass and are even returned whole as the id.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string ok = std::string(500, '[') + std::string(500, ']');
    const Served s = serve("{\"id\":" + deep + ",\"method\":\"ping\"}\n{\"id\":" + ok + ",\"method\":\"ping\"}\n");
    EXPECT_EQ(s.status, 0);
    const auto got = lines_of(s.out);
    ASSERT_EQ(got.size(), 2u);
    // A failure prints only the first 200 characters, as the line could be very long.
    EXPECT_EQ(got[0].rfind("{\"error\":{\"code\":-32700,\"message\":\"Parse error: ", 0), 0u) << got[0].substr(0, 200);
    EXPECT_EQ(got[1], result_line(ok, "{}"));
  }
  {
    // The byte 0xFF occurs in no valid UTF-8. It ends the server with status 1 instead of an error
    // answer, so the first ping is answered and the one after the bad line is not.
    const Served s = serve(ping + "{\"id\":2,\"method\":\"ping\",\"x\":\"\xff\"}\n" + ping);
    EXPECT_EQ(s.status, 1);
    EXPECT_EQ(s.out, pong);
    EXPECT_NE(s.err.find("Error: "), std::string::npos);
  }
  {
    // No input at all is an ordinary end, not a failure.
    const Served s = serve("");
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.out, "");
  }
}

TEST_F(McpProcess, OnlyASpaceCanBeTheCurrentSpace) {
  const std::string elsewhere = (root_ / "elsewhere").string();
  // Four refused spaces are followed by a valid one, whose answer shows that a refusal does not
  // affect later calls.
  const Served s = serve(call(1, "vorn_read_file", R"({"space":"/etc","file":"hostname"})") +
                         call(2, "vorn_list_directory", R"({"space":"/etc"})") +
                         call(3, "vorn_read_file", "{\"space\":\"" + elsewhere + "\",\"file\":\"b.txt\"}") +
                         call(4, "vorn_trash_list", R"({"space":"/"})") +
                         call(5, "vorn_read_file", R"({"space":"space","file":"a.txt"})"));
  EXPECT_EQ(s.status, 0) << s.err;
  const auto got = lines_of(s.out);
  ASSERT_EQ(got.size(), 5u) << s.out;
  const std::vector<std::string> refused = {"/etc", "/etc", elsewhere, "/"};
  for (std::size_t i = 0; i < refused.size(); ++i) {
    // The expected text depends on the machine: a path that exists is refused for not being a
    // space, a missing one for not being found.
    const std::string text = fs::exists(refused[i])
                                 ? "Workspace error: '" + refused[i] +
                                       "' is not a space: it holds no space configuration (.vorn/workspace.json) "
                                       "and is not a registered space"
                                 : "IO error: No such file or directory (os error 2): " + refused[i];
    std::string quoted;
    // Adds the surrounding quotes along with the escapes, which is why none are written around it
    // below.
    vorn::util::append_json_string(quoted, text);
    EXPECT_EQ(got[i], "{\"id\":" + std::to_string(i + 1) + ",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":" +
                          quoted + ",\"type\":\"text\"}],\"isError\":true}}");
  }
  EXPECT_EQ(got[4], result_line("5", text_result(R"({\"FileContent\":{\"content\":\"hello\"}})")));
}

TEST_F(McpProcess, ALineOfNumbersIsRefusedWithoutTakingItsTreeInMemory) {
  // 10 MiB of "0," in one request, written straight to the input file: the test process stays
  // small, so the child's peak resident size is its own.
  const fs::path input = root_ / "io" / "numbers";
  {
    // The block closes the stream, so the file is complete before its size is read and the child
    // opens it.
    std::ofstream out(input, std::ios::binary);
    out << R"({"id":1,"method":"ping","params":{"x":[)";
    std::string zeros;  // 1 MiB
    // 524288 repeats of two bytes make 1 MiB. Ten of these hold over five million values, far
    // above the limit of 100000, yet stay below the 16 MiB line limit, so it is the number of
    // values that gets the line refused.
    for (std::size_t i = 0; i < (1u << 19); ++i) zeros += "0,";
    for (int i = 0; i < 10; ++i) out << zeros;
    // The closing 0 follows the last comma, so the line is well-formed JSON and has no other
    // reason to be refused.
    out << "0]}}\n"
        << R"({"id":2,"method":"ping","params":{"x":[1,2,3]}})"
        << "\n";
  }
  // Stops the test if the file was cut short, for instance by a full disk.
  ASSERT_GT(fs::file_size(input), 10u << 20);
  Child child({"mcp"}, env_, root_ / "io", root_, "", input);
  const int status = child.wait();
  EXPECT_EQ(status, 0) << child.err();
  const auto got = lines_of(child.out());
  ASSERT_EQ(got.size(), 2u);
  // The id is null although the line names 1, because a refused message is not read for its id.
  EXPECT_EQ(got[0], error_line("null", -32700, "Parse error: more than 100000 values in one message"));
  EXPECT_EQ(got[1], result_line("2", "{}"));
  // The bound has a wide margin: the reader's tree of this line took about 300 MiB.
  EXPECT_LT(child.peak_kib(), 100 * 1024) << "peak resident size " << child.peak_kib() << " KiB";
}

TEST_F(McpProcess, AnExtensionThatWritesToStandardOutputCannotBreakTheStream) {
  fs::create_directories(root_ / "data" / "extensions" / "logger");
  // The folder name serves as the extension id, and the guest module takes the place of the
  // package's backend.
  fs::copy_file(fs::path(VORN_GUEST_DIR) / "ext_guest.wasm", root_ / "data" / "extensions" / "logger" / "backend.wasm");
  // A number among the arguments does not get the call refused: the second one still answers x. A
  // bare string in place of the list is not taken as the action, so the third ends in "unknown
  // action".
  const Served s = serve(call(1, "vorn_run_extension", R"({"extension":"logger","args":["log","0","hello there"]})") +
                         call(2, "vorn_run_extension", R"({"extension":"logger","args":["answer","x",7]})") +
                         call(3, "vorn_run_extension", R"({"extension":"logger","args":"answer"})"));
  EXPECT_EQ(s.status, 0) << s.err;
  // The whole output is compared, so one stray byte from the extension would fail the test. Its
  // log line has to appear on the error stream instead.
  EXPECT_EQ(s.out, result_line("1", text_result("logged")) + "\n" + result_line("2", text_result("x")) + "\n" +
                       result_line("3", text_result("unknown action")) + "\n");
  EXPECT_NE(s.err.find("[WASM INFO] hello there"), std::string::npos) << s.err;
}

TEST_F(McpProcess, AFollowerWorksOnTheLeadersState) {
  Child create({"-o", "json", "create", "demo", "--path", (root_ / "space").string()}, env_, root_ / "io", root_, "");
  // The space must be fully created before the leader is started on it.
  ASSERT_EQ(create.wait(), 0) << create.err();
  // The leader runs in io and the server in elsewhere, so the place where a relative path ends up
  // tells which of them resolved it.
  Child leader({"serve", "--space", (root_ / "space").string()}, env_, root_ / "io", root_ / "io", "");
  // Waits up to 15 seconds, 300 rounds of 50 ms, for the ready message. A server started earlier
  // might find no leader to follow.
  for (int i = 0; i < 300 && leader.out().find("Vorn daemon running") == std::string::npos; ++i)
    std::this_thread::sleep_for(50ms);
  ASSERT_NE(leader.out().find("Vorn daemon running"), std::string::npos) << leader.out() << leader.err();

  // Relative paths are the server's own folder's, not the leader's.
  const Served s = serve(call(1, "vorn_status", "{}") + call(2, "vorn_create_space", R"({"name":"n","path":"fresh"})") +
                             call(3, "vorn_read_file", R"({"space":"../space","file":"a.txt"})"),
                         root_ / "elsewhere");
  // The leader is stopped only after the server has finished. It must treat SIGINT as a normal end
  // with status 0; dying from the signal would give 130.
  leader.signal(SIGINT);
  EXPECT_EQ(leader.wait(), 0);
  EXPECT_EQ(s.status, 0) << s.err;
  const auto got = lines_of(s.out);
  ASSERT_EQ(got.size(), 3u) << s.out;
  // A server working alone answers "not started", as the table of raw lines shows, so the absence
  // of that text means the leader's state was reported.
  EXPECT_EQ(got[0].find("not started"), std::string::npos) << got[0];
  EXPECT_NE(got[0].find("SyncStatus"), std::string::npos) << got[0];
  EXPECT_NE(got[1].find("SpaceCreated"), std::string::npos) << got[1];
  EXPECT_TRUE(fs::exists(root_ / "elsewhere" / "fresh" / ".vorn" / "workspace.json"));
  // The io folder is the leader's working folder, where the new space would appear if the leader
  // had resolved the path.
  EXPECT_FALSE(fs::exists(root_ / "io" / "fresh"));
  EXPECT_EQ(got[2], result_line("3", text_result(R"({\"FileContent\":{\"content\":\"hello\"}})")));
}

}  // namespace

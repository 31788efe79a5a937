// The console program as a process: one-shot commands as leader and as follower, their streams
// and exit statuses, the daemon, the lock race between processes started together.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/build_paths.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One running vorn_cli with its standard streams in files (standard input a pipe kept open).
class Process {
 public:
  Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, const fs::path& dir,
          bool hold_stdin = false) {
    static int counter = 0;
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter++);
    out_ = dir / ("out-" + tag);
    err_ = dir / ("err-" + tag);
    int in_pipe[2];
    if (::pipe(in_pipe) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in_pipe[0], 0);
      ::close(in_pipe[0]);
      ::close(in_pipe[1]);
      const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(VORN_CLI_PATH));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(VORN_CLI_PATH, argv.data());
      ::_exit(127);
    }
    ::close(in_pipe[0]);
    stdin_ = in_pipe[1];
    if (!hold_stdin) close_stdin();
  }
  ~Process() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
    close_stdin();
  }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }
  Outcome wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    done_ = true;
    Outcome o;
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    o.out = slurp(out_);
    o.err = slurp(err_);
    return o;
  }
  std::string out_so_far() const { return slurp(out_); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool done_ = false;
  fs::path out_, err_;
};

bool jq_accepts(const std::string& text, const fs::path& dir) {
  const fs::path file = dir / "jq-input";
  std::ofstream(file, std::ios::binary) << text;
  const std::string command = "jq -e . < '" + file.string() + "' > /dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

class CliProcess : public testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vorn-cli-" + std::to_string(::getpid()) + "-" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    for (const char* d : {"data", "home", "config", "run", "space", "io"}) fs::create_directories(root_ / d);
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    env_ = {{"VORN_DATA_DIR", (root_ / "data").string()},
            {"HOME", (root_ / "home").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"XDG_RUNTIME_DIR", (root_ / "run").string()},
            {"VORN_PEERS", ""},
            {"VORN_LISTEN", "127.0.0.1:0"}};
    space_ = (root_ / "space").string();
    std::ofstream(root_ / "space" / "a.txt") << "hello";
    std::ofstream(root_ / "space" / "r.md") << "# Title\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n~~old~~\n\n- [x] done\n";
    Outcome created = run({"-o", "json", "create", "demo", "--path", space_});
    ASSERT_EQ(created.status, 0) << created.out << created.err;
  }
  void TearDown() override { fs::remove_all(root_); }

  Outcome run(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
    auto env = env_;
    for (auto& [k, v] : extra) env[k] = v;
    Process p(args, env, root_ / "io");
    return p.wait();
  }

  // Starts `serve --space` and waits for its banner.
  std::unique_ptr<Process> start_daemon() {
    auto daemon = std::make_unique<Process>(std::vector<std::string>{"serve", "--space", space_}, env_, root_ / "io");
    for (int i = 0; i < 300; ++i) {
      if (daemon->out_so_far().find("Vorn daemon running in background.") != std::string::npos) return daemon;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the daemon did not start: " << daemon->out_so_far();
    return daemon;
  }

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // a piece standard output must hold ("" : must be empty)
    std::string err;  // the same for standard error
  };
  void run_table(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::string line;
      for (const auto& a : c.args) line += a + " ";
      SCOPED_TRACE(line);
      const Outcome o = run(c.args);
      EXPECT_EQ(o.status, c.status) << o.out << o.err;
      if (c.out.empty()) {
        EXPECT_EQ(o.out.find_first_not_of("\n"), std::string::npos) << o.out;
      } else {
        EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
      }
      if (c.err.empty()) {
        EXPECT_EQ(o.err, "");
      } else {
        EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
      }
      const bool json = std::find(c.args.begin(), c.args.end(), "json") != c.args.end();
      if (json && c.status != 2) {
        std::istringstream lines(o.out);
        for (std::string l; std::getline(lines, l);) EXPECT_TRUE(jq_accepts(l, root_ / "io")) << l;
      }
    }
  }

  // The one-shot commands whose answers are the same as leader and as follower.
  std::vector<Case> shared_cases() {
    const std::string s = space_;
    return {
        {{"-o", "json", "spaces"}, 0, "{\"SpacesList\":{\"spaces\":[{", ""},
        {{"-o", "json", "--space", s, "ls"}, 0, "\"name\":\"a.txt\"", ""},
        {{"-o", "md", "--space", s, "ls"}, 0, "  a.txt  5B\n", ""},
        {{"-o", "md", "-s", s, "cat", "a.txt"}, 0, "hello\n", ""},
        {{"-o", "md", "cat", s + "/missing.txt"}, 1, "", "Error: "},
        // {"error": …} when this process's command failed, {"Error":{"message": …}} when the leader's did.
        {{"-o", "json", "--space", s, "cat", "no\"such\\file"}, 1, "rror\"", ""},
        {{"-o", "md", "--space", s, "text", "render", "r.md"}, 0, "<table>", ""},
        {{"-o", "md", "--space", s, "text", "read", "r.md"}, 0, "vorn://text/?path=", ""},
        {{"-o", "md", "--space", s, "doctor"}, 0, "# vorn doctor — run this on EACH device", ""},
        {{"-o", "md", "--space", s, "doctor", "--compare", (root_ / "nope").string()}, 1, "", "Could not read "},
        {{"-o", "md", "--space", s, "trash", "list"}, 0, "The trash is empty.", ""},
        {{"-o", "md", "--space", s, "trash", "empty"}, 1, "", "Error: "},
        {{"-o", "json", "--space", s, "trash", "empty"}, 1, "rror", ""},
        {{"-o", "md", "ext", "list"}, 0, "No local extensions installed.\n", ""},
        {{"-o", "json", "ext", "install-file", "x.vne"}, 1, "{\"error\":", ""},
        {{"-o", "md", "mcp"}, 0, "", ""},
        {{"-o", "md", "agent", "list"}, 0, "No known AI agents detected on this machine.\n", ""},
        {{"-o", "md", "nosuchext", "sum"},
         1,
         "",
         "Error: Failed to execute extension 'vorn-ext-nosuchext': No such file or directory"},
        {{"--skill"},
         0,
         "# Vorn CLI (`vorn`) — Agent Skill Index\n\n<!-- vorn-skill-version: 0.94.21 | extensions: none -->",
         ""},
        {{"-o", "JSON", "status"}, 2, "", "json"},
        {{"folder"}, 2, "", "rename"},
        {{"status", "now"}, 2, "", "now"},
        {{"--version"}, 0, "vorn 0.94.21\n", ""},
        {{"ext", "--help"}, 0, "install-file", ""},
    };
  }

  fs::path root_;
  std::map<std::string, std::string> env_;
  std::string space_;
};

TEST_F(CliProcess, OneShotsAsLeader) {
  auto cases = shared_cases();
  cases.push_back({{"-o", "md", "status"}, 0, "Status : not started\nPeers  : 0\n", ""});
  cases.push_back({{"-o", "md", "peers"}, 1, "", "Error: Sync error: Sync not started. Run 'use <space-path>' first."});
  run_table(cases);

  // No output option: the log file, and its line before the answer.
  fs::remove(root_ / "data" / "vorn.log");
  Outcome plain = run({"spaces"});
  EXPECT_EQ(plain.status, 0);
  EXPECT_EQ(plain.out.rfind("Logging to: " + (root_ / "data" / "vorn.log").string() + "\n", 0), 0u) << plain.out;
  EXPECT_NE(plain.out.find("]  demo  —  "), std::string::npos);
  EXPECT_NE(slurp(root_ / "data" / "vorn.log").find("pid="), std::string::npos);
  fs::remove(root_ / "data" / "vorn.log");
  (void)run({"-o", "json", "spaces"});
  EXPECT_FALSE(fs::exists(root_ / "data" / "vorn.log"));

  Outcome bad_peers = run({"-o", "md", "--space", space_, "discover"}, {{"VORN_PEERS", "nobody@nowhere"}});
  EXPECT_EQ(bad_peers.status, 1);
  EXPECT_NE(bad_peers.err.find("VORN_PEERS: 'nobody@nowhere' is not <endpoint id>@<address>:<port>"), std::string::npos)
      << bad_peers.err;
}

TEST_F(CliProcess, OneShotsAsFollowerAndTheDaemon) {
  auto daemon = start_daemon();
  auto cases = shared_cases();
  cases.push_back({{"-o", "md", "status"}, 0, "Status : active — space: demo (", ""});
  cases.push_back({{"-o", "md", "peers"}, 0, "No connected peers.", ""});
  cases.push_back({{"-o", "md", "discover"}, 0, "No peers discovered yet.", ""});
  run_table(cases);

  // A follower killed while its request runs leaves the leader answering the next one.
  for (int i = 0; i < 3; ++i) {
    Process doomed({"-o", "json", "--space", space_, "doctor"}, env_, root_ / "io");
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 40 * i));
    doomed.signal(SIGKILL);
    (void)doomed.wait();
  }
  Outcome after = run({"-o", "json", "status"});
  EXPECT_EQ(after.status, 0);
  EXPECT_NE(after.out.find("\"SyncStatus\":{\"status\":\"active"), std::string::npos) << after.out;

  daemon->signal(SIGINT);
  Outcome stopped = daemon->wait();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  EXPECT_NE(stopped.out.find("Vorn daemon running in background. Press Ctrl+C to exit.\nShutting down daemon...\n"),
            std::string::npos)
      << stopped.out;
}

TEST_F(CliProcess, ProcessesStartedTogetherAgreeOnOneLeader) {
  fs::remove(root_ / "data" / "vorn.log");
  {
    Process first({}, env_, root_ / "io", true);
    Process second({}, env_, root_ / "io", true);
    // Both are past the coordination once both printed the prompt.
    for (int i = 0; i < 300; ++i) {
      if (first.out_so_far().find("vorn> ") != std::string::npos &&
          second.out_so_far().find("vorn> ") != std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    first.close_stdin();
    second.close_stdin();
    EXPECT_EQ(first.wait().status, 0);
    EXPECT_EQ(second.wait().status, 0);
  }
  const std::string log = slurp(root_ / "data" / "vorn.log");
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Process is leader"), 1u) << log;
  EXPECT_EQ(count("Process is follower"), 1u) << log;

  std::vector<std::unique_ptr<Process>> eight;
  for (int i = 0; i < 8; ++i) {
    eight.push_back(std::make_unique<Process>(std::vector<std::string>{"-o", "json", "spaces"}, env_, root_ / "io"));
  }
  for (auto& p : eight) {
    Outcome o = p->wait();
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("SpacesList"), std::string::npos);
  }
}

TEST_F(CliProcess, PipedPromptFollowsItsWordTable) {
  const fs::path input = root_ / "io" / "prompt-input";
  std::ofstream(input) << "   \nhelp\nstatus\nuse " << space_ << "\nls\nstatus --bogus\nquit\nstatus\n";
  auto env = env_;
  Process p({}, env, root_ / "io");  // standard input closed: the end of input
  (void)p.wait();
  const std::string command = "cd '" + root_.string() + "' && env VORN_DATA_DIR='" + (root_ / "data").string() +
                              "' HOME='" + (root_ / "home").string() + "' XDG_RUNTIME_DIR='" +
                              (root_ / "run").string() + "' VORN_LISTEN=127.0.0.1:0 '" + VORN_CLI_PATH + "' < '" +
                              input.string() + "' > '" + (root_ / "io" / "prompt-out").string() + "' 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  const std::string out = slurp(root_ / "io" / "prompt-out");
  EXPECT_NE(
      out.find("Vorn CLI — type 'help' for commands, 'quit' to exit\n"
               "Tip: run 'vorn --help' for one-shot usage (AI-agent friendly)\nvorn> vorn> Available commands:\n"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find("    vorn status --json\nvorn> Status : not started\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Sync started for 'demo'"), std::string::npos) << out;
  EXPECT_NE(out.find("  a.txt  5B\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Error: Failed to execute extension 'vorn-ext-status': No such file or directory"),
            std::string::npos)
      << out;
  // Nothing after "quit" runs.
  EXPECT_EQ(out.find("Status : active"), std::string::npos) << out;

  // A line that is not UTF-8 ends the prompt with an error.
  std::ofstream(input, std::ios::binary) << "ls \xff\xfe\n";
  EXPECT_NE(std::system(command.c_str()), 0);
  EXPECT_NE(slurp(root_ / "io" / "prompt-out").find("Error: "), std::string::npos);
}

// The skill texts and the agent commands answer before the data directory is used.
TEST_F(CliProcess, SkillTextsAndAgentCommands) {
  fs::create_directories(root_ / "data" / "extensions" / "b");
  std::ofstream(root_ / "data" / "extensions" / "b" / "SKILL.md", std::ios::binary)
      << "\xEF\xBB\xBF---\ndescription: \"Sheets for b.\"\n---\nUse b.\n";
  fs::create_directories(root_ / "data" / "extensions" / "a");
  Outcome index = run({"--skill", "--space", "ls"});  // "ls" is the value of --space
  EXPECT_EQ(index.status, 0);
  EXPECT_NE(index.out.find("<!-- vorn-skill-version: 0.94.21 | extensions: a,b -->"), std::string::npos);
  EXPECT_NE(index.out.find("- **a** — Load: `vorn a --skill`\n- **b** — Sheets for b. Load: `vorn b --skill`\n"),
            std::string::npos)
      << index.out;
  EXPECT_TRUE(index.out.ends_with("re-run `vorn --skill` for a fresh list.\n\n"));

  Outcome json = run({"--skill", "-o", "json"});
  EXPECT_TRUE(jq_accepts(json.out, root_ / "io"));
  EXPECT_TRUE(json.out.starts_with("{\n  \"command\": \"vorn\",\n  \"core_apps\": [\n    \"text\","));
  Outcome ls = run({"-o", "json", "ls", "--skill"});
  EXPECT_TRUE(ls.out.starts_with("{\n  \"command\": \"ls\",\n  \"skill_markdown\": \"# Skill: vorn ls\\n\\n"))
      << ls.out;
  EXPECT_NE(ls.out.find("Usage: "), std::string::npos);
  EXPECT_TRUE(jq_accepts(ls.out, root_ / "io"));
  EXPECT_TRUE(run({"text", "--skill"}).out.starts_with("# Skill: vorn text\r\n\r\nWork with text"));
  Outcome ext = run({"b", "--skill", "-o", "json"});
  EXPECT_NE(ext.out.find("\"description\": \"Sheets for b.\","), std::string::npos) << ext.out;
  Outcome missing = run({"zz", "--skill"});
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out, "No SKILL.md found for extension 'zz'.\n");

  // Agents: one present of six, then install and remove by each method.
  const fs::path home = root_ / "home", config = root_ / "config";
  fs::create_directories(home / ".gemini");
  Outcome list = run({"agent", "list"});
  EXPECT_EQ(list.out,
            "  claude     Claude Code      not found    skill not installed\n"
            "  claude-desktop Claude Desktop   not found    skill not installed\n"
            "  cursor     Cursor           not found    skill not installed\n"
            "  copilot    GitHub Copilot   not found    skill not installed\n"
            "  opencode   OpenCode         not found    skill not installed\n"
            "  gemini     Gemini CLI       detected     skill not installed\n");
  const std::string project = (root_ / "space").string();
  Outcome install = run({"agent", "install", "--path", project});
  EXPECT_EQ(install.out, "  gemini — installed: " + project + "/GEMINI.md\n");
  Outcome global = run({"-o", "json", "agent", "install", "--global"});
  EXPECT_EQ(global.out, "[\n  {\n    \"agent\": \"gemini\",\n    \"path\": \"" + (home / ".gemini/GEMINI.md").string() +
                            "\",\n    \"status\": \"installed\"\n  }\n]\n");
  EXPECT_NE(run({"agent", "list"}).out.find("  gemini     Gemini CLI       detected     skill installed\n"),
            std::string::npos);

  fs::create_directories(config / "Claude");
  std::ofstream(config / "Claude/claude_desktop_config.json") << R"({"mcpServers":{"other":{"command":"x"}}})";
  EXPECT_EQ(run({"agent", "install", "--target", "claude-desktop", "--global"}).status, 0);
  Outcome agents_json = run({"-o", "json", "agent", "list"});
  EXPECT_TRUE(jq_accepts(agents_json.out, root_ / "io"));
  EXPECT_NE(
      agents_json.out.find("\"id\": \"claude-desktop\",\n    \"name\": \"Claude Desktop\",\n    \"installed\": true,\n"
                           "    \"skill_installed\": true,"),
      std::string::npos)
      << agents_json.out;
  const std::string written = slurp(config / "Claude/claude_desktop_config.json");
  EXPECT_TRUE(
      written.starts_with("{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"x\"\n    },\n"
                          "    \"vorn\": {\n      \"args\": [\n        \"mcp\"\n      ],\n      \"command\": \"" +
                          fs::canonical(VORN_CLI_PATH).string() + "\"\n"))
      << written;
  EXPECT_FALSE(written.ends_with("\n"));

  Outcome refused = run({"agent", "install", "--target", "Cursor"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(
      refused.err,
      "Error: \"Unknown agent 'Cursor'. Known agents: claude, claude-desktop, cursor, copilot, opencode, gemini\"\n");
  Outcome desktop_project = run({"-o", "json", "agent", "install", "--target", "claude-desktop"});
  EXPECT_EQ(desktop_project.status, 1);
  EXPECT_NE(desktop_project.err.find("use --global"), std::string::npos);

  // Removal: the block goes (the file with it), Claude Desktop keeps its other server.
  EXPECT_EQ(run({"agent", "remove", "--path", project}).out,
            "  claude-desktop — skipped: Claude Desktop is configured globally via its MCP config — use --global\n"
            "  gemini — removed\n");
  EXPECT_FALSE(fs::exists(root_ / "space/GEMINI.md"));
  EXPECT_EQ(run({"agent", "remove", "--target", "gemini", "--path", project}).out, "  gemini — removed\n");
  EXPECT_EQ(run({"-o", "json", "agent", "remove", "--target", "claude-desktop", "--global"}).out,
            "{\"status\":\"ok\"}\n");
  EXPECT_EQ(slurp(config / "Claude/claude_desktop_config.json"),
            "{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"x\"\n    }\n  }\n}");
}

}  // namespace

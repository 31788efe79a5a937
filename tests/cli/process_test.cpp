// The console program as a process: one-shot commands as leader and as follower, their streams
// and exit statuses, the daemon, the lock race between processes started together.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "crdt/device.hpp"
#include "support/build_paths.hpp"
#include "util/json.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// What is left of a finished process. The status is the exit code, or 128 plus the signal number
// when a signal ended it, so 137 stands for SIGKILL; -1 stays only in an Outcome that was never
// filled by wait().
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Reads a whole file byte for byte. A file that cannot be opened gives an empty string rather than
// an error, and the polling code leans on this: a log or a synced file that does not exist yet
// simply does not match.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One running vorn_cli with its standard streams in files (standard input a pipe kept open).
class Process {
 public:
  // Starts the program and returns without waiting for it. With hold_stdin the write end of the
  // pipe stays open, so a prompt keeps waiting for input until close_stdin(); without it the child
  // meets end of input as soon as it reads.
  Process(const std::vector<std::string>& args, const std::map<std::string, std::string>& env, const fs::path& dir,
          bool hold_stdin = false) {
    // Shared by every Process of this test program, so two children never write to the same files;
    // the pid in the tag does the same between test programs. The tag is built before the fork, so
    // parent and child agree on the file names.
    static int counter = 0;
    const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter++);
    out_ = dir / ("out-" + tag);
    err_ = dir / ("err-" + tag);
    int in_pipe[2];
    if (::pipe(in_pipe) != 0) std::abort();
    pid_ = ::fork();
    // The child puts the pipe and the two files in place of its standard streams, then becomes the
    // program. If execv returns, it has failed, and _exit(127) leaves with the status shells use
    // for this without running the exit handlers or flushing the buffers copied from the test
    // program.
    if (pid_ == 0) {
      ::dup2(in_pipe[0], 0);
      ::close(in_pipe[0]);
      ::close(in_pipe[1]);
      // Opened in the child, so for a moment after the constructor returns the parent may find no
      // file; slurp() reads that as no output yet. Separate files let a test tell which stream a
      // text went to.
      const int o = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      // The last argument lets these values replace inherited ones. Variables the map does not
      // name still come from the test program's own environment.
      for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      // execv wants an array of non-const pointers ended by a null pointer. The pointers refer to
      // the strings in args, which stay alive because the child holds its own copy of this frame.
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(VORN_CLI_PATH));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(VORN_CLI_PATH, argv.data());
      ::_exit(127);
    }
    ::close(in_pipe[0]);
    // The parent keeps the write end alone. The pipe is not marked close-on-exec, so a process
    // started while this end is open inherits a copy of it, and the reader meets end of input only
    // after that copy is closed too.
    stdin_ = in_pipe[1];
    if (!hold_stdin) close_stdin();
  }
  // Kills and reaps a child nobody waited for. A failed ASSERT returns from the middle of a test,
  // and this is what then keeps a daemon or a prompt from outliving it.
  ~Process() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
    close_stdin();
  }
  // May be called repeatedly: the descriptor becomes -1 after the first close, so the destructor
  // cannot close a number that has since been given to something else.
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  // Meant for a child that has not been reaped yet; after wait() the system may give the same pid
  // to another process.
  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }
  // Does nothing once standard input is closed. A write that does not take the whole text aborts
  // the test program, so keep the text small enough for the pipe.
  void write_stdin(const std::string& text) {
    if (stdin_ >= 0 && ::write(stdin_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  }
  // Blocks until the child ends, with no time limit, then reads both files, which hold all the
  // child wrote by then. It reaps the pid, so it is meant to be called once for each process.
  Outcome wait() {
    int st = 0;
    ::waitpid(pid_, &st, 0);
    // Tells the destructor that the pid no longer belongs to this child and must not be signalled.
    done_ = true;
    Outcome o;
    // A normal exit keeps its own code, such as 0, 1 or 2. A signal is shifted by 128, so a killed
    // process cannot pass for one that exited with 0.
    o.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    o.out = slurp(out_);
    o.err = slurp(err_);
    return o;
  }
  // A snapshot while the child may still be writing: the text can end in the middle of a line, so
  // callers poll for a piece of it instead of comparing the whole.
  std::string out_so_far() const { return slurp(out_); }
  std::string err_so_far() const { return slurp(err_); }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  bool done_ = false;
  fs::path out_, err_;
};

// Polls a condition for up to a minute (generous for a loaded machine).
template <class F>
bool eventually(F&& condition) {
  // 1200 rounds of 50 ms make 60 seconds of sleep. The time spent in the condition comes on top,
  // which counts when it starts a process through run().
  for (int i = 0; i < 1200; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One more look after the last sleep, so that a condition which became true during it still
  // counts.
  return condition();
}

// Asks the jq tool, which must be on the PATH, whether the text is JSON. With -e it also fails for
// null, false and empty input, so true means that a real value was there. The path goes to the
// shell in single quotes and so must not contain one.
bool jq_accepts(const std::string& text, const fs::path& dir) {
  const fs::path file = dir / "jq-input";
  // The temporary stream is closed at the end of this statement, so the file is complete before jq
  // opens it. The same idiom writes the other input files in these tests.
  std::ofstream(file, std::ios::binary) << text;
  const std::string command = "jq -e . < '" + file.string() + "' > /dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

// Lets the system pick a port by binding to port 0, reads the choice back and closes the socket.
// Nothing holds the port after that, so the caller should hand it to a daemon without delay.
int free_udp_port() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  // The braces zero the whole structure, and a port of zero is what asks the system to choose.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The address keeps the port in network byte order; without the conversion a little-endian
  // machine would see its two bytes swapped.
  return ntohs(addr.sin_port);
}

// Finds the first such line of a log and returns the run of lowercase hex digits after it:
// "endpoint ready, id=3fa0 on" gives "3fa0". Empty means the line is not there yet, which callers
// take as a reason to keep polling.
std::string endpoint_id_in(const fs::path& log) {
  const std::string text = slurp(log);
  const std::string sign = "endpoint ready, id=";
  const auto at = text.find(sign);
  if (at == std::string::npos) return {};
  const auto begin = at + sign.size();
  const auto end = text.find_first_not_of("0123456789abcdef", begin);
  // When the digits run to the end of the text, end is npos and the length becomes huge; substr
  // then cuts it to what is there.
  return text.substr(begin, end - begin);
}

// Gives each test a directory tree of its own with a ready space named demo, and runs the program
// against it. A one-shot run() meets whatever leader currently owns the data directory: with no
// other process alive it leads itself, and after start_daemon() or with a prompt held open it is a
// follower. Much of what the tests check depends on which of the two it is.
class CliProcess : public testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test's name keep tests that run side by side apart. Clearing the path first
    // removes what an earlier run with the same pid may have left.
    root_ = fs::temp_directory_path() / ("vorn-cli-" + std::to_string(::getpid()) + "-" +
                                         testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    for (const char* d : {"data", "home", "config", "run", "space", "io"}) fs::create_directories(root_ / d);
    // The XDG rules ask for a runtime directory open to its owner alone, while create_directories
    // follows the umask, so the mode is set explicitly.
    fs::permissions(root_ / "run", fs::perms::owner_all, fs::perm_options::replace);
    // Points the program at this tree instead of the real home and configuration of whoever runs
    // the tests. Listening on port 0 of the loopback address lets several processes run at once
    // without fighting over a port.
    env_ = {{"VORN_DATA_DIR", (root_ / "data").string()},
            {"HOME", (root_ / "home").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"XDG_RUNTIME_DIR", (root_ / "run").string()},
            {"VORN_PEERS", ""},
            {"VORN_LISTEN", "127.0.0.1:0"}};
    space_ = (root_ / "space").string();
    // Written before the space is created, so it starts with two files. The five bytes of "hello"
    // come back as "5B" in the ls rows and as 5 in the doctor rows of shared_cases().
    std::ofstream(root_ / "space" / "a.txt") << "hello";
    // Holds a table, struck-out text and a ticked task, which plain Markdown lacks; the render
    // case looks for the <table> this should turn into.
    std::ofstream(root_ / "space" / "r.md") << "# Title\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n~~old~~\n\n- [x] done\n";
    // The space is made by the program itself. A fatal failure here makes the test framework skip
    // the test body but still call TearDown.
    Outcome created = run({"-o", "json", "create", "demo", "--path", space_});
    ASSERT_EQ(created.status, 0) << created.out << created.err;
  }
  // Processes started by a test are locals of its body, so they are destroyed, and their children
  // ended, before the tree is removed.
  void TearDown() override { fs::remove_all(root_); }

  // Runs one command to its end with standard input closed. Entries in extra win over the
  // fixture's environment for this run alone, since env is a copy; that is how a test addresses a
  // second data directory.
  Outcome run(const std::vector<std::string>& args, std::map<std::string, std::string> extra = {}) {
    auto env = env_;
    for (auto& [k, v] : extra) env[k] = v;
    Process p(args, env, root_ / "io");
    return p.wait();
  }

  // Starts `serve --space` and waits for its banner.
  std::unique_ptr<Process> start_daemon() {
    // Started with input closed, so the daemon has to keep running on its own until it gets a
    // signal.
    auto daemon = std::make_unique<Process>(std::vector<std::string>{"serve", "--space", space_}, env_, root_ / "io");
    // 300 rounds of 50 ms give the daemon about 15 seconds to print its banner.
    for (int i = 0; i < 300; ++i) {
      if (daemon->out_so_far().find("Vorn daemon running.") != std::string::npos) return daemon;
      std::this_thread::sleep_for(50ms);
    }
    // ASSERT macros work only in functions returning void, so the failure is recorded without
    // stopping. The process is still returned, which lets callers use the pointer without a null
    // check.
    ADD_FAILURE() << "the daemon did not start: " << daemon->out_so_far();
    return daemon;
  }

  // One command line with what it must answer. The status is compared exactly, the two texts as
  // pieces to be found anywhere in their stream.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // a piece standard output must hold ("" : must be empty)
    std::string err;  // the same for standard error
  };
  // Runs the cases one after another against the same directories, so a case sees what the earlier
  // ones changed. The failures are non-fatal: one bad row does not hide the next.
  void run_table(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::string line;
      for (const auto& a : c.args) line += a + " ";
      // Puts the command line into the message of any failure below, which would otherwise not say
      // which row it came from.
      SCOPED_TRACE(line);
      const Outcome o = run(c.args);
      EXPECT_EQ(o.status, c.status) << o.out << o.err;
      if (c.out.empty()) {
        // Bare newlines still count as empty output.
        EXPECT_EQ(o.out.find_first_not_of("\n"), std::string::npos) << o.out;
      } else {
        EXPECT_NE(o.out.find(c.out), std::string::npos) << o.out;
      }
      if (c.err.empty()) {
        // Stricter than standard output: even a newline fails. A row that names no output option
        // and prints where it logs must therefore expect that text, as the plain doctor row does.
        EXPECT_EQ(o.err, "");
      } else {
        EXPECT_NE(o.err.find(c.err), std::string::npos) << o.err;
      }
      // Looks for the exact word, so a row passing "JSON" does not count as JSON output.
      const bool json = std::find(c.args.begin(), c.args.end(), "json") != c.args.end();
      // Rows expecting status 2 are matched by their text alone. For the others each line must be
      // a JSON value by itself, so a blank line or a pretty-printed object spread over several
      // lines would fail here.
      if (json && c.status != 2) {
        std::istringstream lines(o.out);
        for (std::string l; std::getline(lines, l);) EXPECT_TRUE(jq_accepts(l, root_ / "io")) << l;
      }
    }
  }

  // The one-shot commands whose answers are the same as leader and as follower.
  std::vector<Case> shared_cases() {
    // The paths in the expected texts are built from the same string that goes on the command
    // line, because the messages must repeat the path as it was given.
    const std::string s = space_;
    // Several rows expect a.txt to be exactly five bytes and the trash to be empty, so a row that
    // changed the space would break the rows after it and the second use of the list. Rows
    // expecting "rror" are written to match both "error" and "Error", since the shape of a JSON
    // failure depends on which process failed.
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
        {{"-o", "md", "--space", s, "doctor"},
         0,
         "\n\n| bytes | content hash | history (client:clock) | path |\n|---:|---|---|---|\n| 5 | `",
         ""},
        {{"-o", "md", "--space", s, "doctor"}, 0, "` | `a.txt` |\n", ""},
        {{"--space", s, "doctor"}, 0, "       5  ", "Logging to: "},
        {{"-o", "md", "--space", s, "doctor", "--compare", (root_ / "nope").string()}, 1, "", "Could not read "},
        {{"-o", "md", "--space", s, "trash", "list"}, 0, "The trash is empty.", ""},
        {{"-o", "md", "--space", s, "trash", "empty"}, 1, "", "Error: "},
        {{"-o", "json", "--space", s, "trash", "empty"}, 1, "rror", ""},
        {{"-o", "md", "ext", "list"}, 0, "No local extensions installed.\n", ""},
        {{"-o", "json", "ext", "install-file", "x.vne"}, 1, "{\"error\":", ""},
        {{"-o", "md", "ext", "install-file", (root_ / "nope.zip").string()},
         1,
         "",
         "Cannot install the extension package '" + (root_ / "nope.zip").string() + "': no such file"},
        {{"-o", "md", "mcp"}, 0, "", ""},
        {{"-o", "md", "agent", "list"}, 0, "No known AI agents detected on this machine.\n", ""},
        {{"-o", "md", "nosuchext", "sum"},
         2,
         "",
         "Error: unknown command 'nosuchext'. It is neither a command nor an installed extension. Run 'vorn_cli "
         "--help' for the commands, 'vorn_cli ext list' for the installed extensions."},
        {{"-o", "md", "stauts"}, 2, "", "Error: unknown command 'stauts'; did you mean 'status'?"},
        {{"-o", "json", "bogus"}, 2, "{\"error\":\"unknown command 'bogus'.", ""},
        // Failures that name their cause.
        {{"-o", "md", "create", "demo", "--path", s},
         1,
         "",
         "Error: Workspace error: '" + s + "' is already a space ('demo', id "},
        {{"-o", "md", "create", "inner", "--path", s + "/sub"},
         1,
         "",
         "Error: Workspace error: '" + s + "/sub' is inside the space '" + s + "'; a space cannot hold another space"},
        {{"-o", "md", "--space", s, "cat", "nope.txt"}, 1, "", "(os error 2): " + s + "/nope.txt"},
        {{"-o", "md", "--space", s, "folder", "rename", "nope", "other"}, 1, "", "(os error 2): " + s + "/nope"},
        {{"-o", "md", "--space", (root_ / "gone").string(), "ls"},
         1,
         "",
         "Error: IO error: No such file or directory (os error 2): " + (root_ / "gone").string()},
        {{"-o", "md", "--space", (root_ / "home").string(), "ls"}, 1, "", "' is not a space: it holds no space"},
        {{"-o", "md", "--space", (root_ / "gone").string(), "trash", "list"}, 1, "", "(os error 2): "},
        {{"-o", "json", "--space", s, "doctor"}, 0, "{\"files\":[{\"path\":\"a.txt\",\"bytes\":\"5\",", ""},
        {{"--skill"},
         0,
         "# Vorn CLI (`vorn_cli`) — Agent Skill Index\n\n<!-- vorn-skill-version: 0.94.21 | extensions: none -->",
         ""},
        {{"-o", "JSON", "status"}, 2, "", "json"},
        {{"folder"}, 2, "", "rename"},
        {{"status", "now"}, 2, "", "now"},
        {{"--version"}, 0, "vorn 0.94.21\n", ""},
        {{"ext", "--help"}, 0, "install-file", ""},
    };
  }

  // Two devices of one space on this machine: A (this fixture's data directory) serving the
  // space, B (a data directory of its own) dialling A, both accepting the PIN, and B accepting
  // A's space into `landing`. With labels, each device gets an identity of that name first.
  struct Paired {
    // Owned here, so that a test returning early ends both daemons when its Paired goes out of
    // scope.
    std::unique_ptr<Process> a, b;
    std::string id_a, id_b;
    fs::path data_b, landing;
    // Kept so that a test can stop a device and start it again with the same data directory and
    // the same listed peer.
    std::map<std::string, std::string> env_a, env_b;
  };
  // Fills p step by step rather than returning it: the ASSERTs need a void function, and a daemon
  // started before a failure is then still owned by the caller's object. Callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE, because a fatal failure in here ends this function alone, not the
  // test.
  void pair_devices(Paired& p, const std::optional<std::pair<std::string, std::string>>& labels = std::nullopt) {
    p.data_b = root_ / "b";
    p.landing = root_ / "space-b";
    // The identity files have to be there before the daemons start. B's directory is made by hand
    // because a stream does not create the folder its file lies in.
    if (labels) {
      fs::create_directories(p.data_b);
      const std::pair<fs::path, std::string> identities[] = {{root_ / "data", labels->first},
                                                             {p.data_b, labels->second}};
      for (const auto& [dir, label] : identities) {
        // The label is put between the quotes as it is, so it must not contain a quote or a
        // backslash.
        std::ofstream(dir / "user-identity.json") << "{\"user_id\": \"u-" << label << "\", \"label\": \"" << label
                                                  << "\", \"is_anonymous\": false, \"devices\": []}";
      }
    }
    // A needs a port known in advance, since B's peer list has to name it. B keeps port 0 because
    // nobody is told its address.
    const int port = free_udp_port();
    p.env_a = env_;
    p.env_a["VORN_LISTEN"] = "127.0.0.1:" + std::to_string(port);
    p.a = std::make_unique<Process>(std::vector<std::string>{"serve", "--space", space_}, p.env_a, root_ / "io");
    // A's id can be learned only from its log, and B cannot be configured without it, so the two
    // starts cannot be swapped.
    ASSERT_TRUE(eventually([&] { return !endpoint_id_in(root_ / "data" / "vorn.log").empty(); })) << p.a->out_so_far();
    p.id_a = endpoint_id_in(root_ / "data" / "vorn.log");
    p.env_b = env_;
    p.env_b["VORN_DATA_DIR"] = p.data_b.string();
    // The form is <endpoint id>@<address>:<port>, the one the error for a malformed entry spells
    // out in OneShotsAsLeader.
    p.env_b["VORN_PEERS"] = p.id_a + "@127.0.0.1:" + std::to_string(port);
    // B starts without a space; the one it will hold comes from accepting A's offer below.
    p.b = std::make_unique<Process>(std::vector<std::string>{"serve"}, p.env_b, root_ / "io");
    ASSERT_TRUE(eventually([&] { return !endpoint_id_in(p.data_b / "vorn.log").empty(); })) << p.b->out_so_far();
    p.id_b = endpoint_id_in(p.data_b / "vorn.log");
    // Changing the data directory is enough to make a one-shot command talk to B's daemon instead
    // of A's; all other settings are shared.
    const std::map<std::string, std::string> on_b{{"VORN_DATA_DIR", p.data_b.string()}};

    ASSERT_EQ(run({"-o", "json", "connect", p.id_a}, on_b).status, 0);
    // Both sides must have a PIN request waiting before either is answered: an answer sent earlier
    // would find nothing pending and fail.
    ASSERT_TRUE(eventually([&] {
      return p.a->out_so_far().find("PIN Code: ") != std::string::npos &&
             p.b->out_so_far().find("PIN Code: ") != std::string::npos;
    })) << p.a->out_so_far()
        << p.b->out_so_far();
    // Each device names the other by the first eight digits of its id. The second answer is
    // written "Accept", so pairing also covers a capitalised word.
    ASSERT_EQ(run({"-o", "json", "pin", p.id_b.substr(0, 8), "accept"}).status, 0);
    ASSERT_EQ(run({"-o", "json", "pin", p.id_a.substr(0, 8), "Accept"}, on_b).status, 0);
    // The offer can be accepted only once it has arrived, so the test waits for B to announce it.
    ASSERT_TRUE(eventually([&] { return p.b->out_so_far().find("Space Offer Received") != std::string::npos; }))
        << p.b->out_so_far();
    ASSERT_EQ(run({"-o", "json", "offer", p.id_a, "accept", p.landing.string()}, on_b).status, 0);
    // On return the content of a.txt has reached B, which gives later tests a known starting
    // point. Nothing is promised about r.md, which is not checked.
    ASSERT_TRUE(eventually([&] { return slurp(p.landing / "a.txt") == "hello"; }));
  }

  // Everything a test writes lies below this directory, so removing it is the whole cleanup.
  fs::path root_;
  std::map<std::string, std::string> env_;
  std::string space_;
};

TEST_F(CliProcess, OneShotsAsLeader) {
  // The status and peers rows are added by each test because their answers depend on whether a
  // daemon is serving: here nothing is started, in the follower test the space is active.
  auto cases = shared_cases();
  cases.push_back({{"-o", "md", "status"}, 0, "Status : not started\nPeers  : 0\n", ""});
  cases.push_back({{"-o", "md", "peers"}, 1, "", "Error: Sync error: Sync not started. Run 'use <space-path>' first."});
  run_table(cases);

  // No output option: the log file, named on standard error; standard output holds the answer alone.
  fs::remove(root_ / "data" / "vorn.log");
  // The log was deleted just before, so the "pid=" found in it further down must come from this
  // run.
  Outcome plain = run({"spaces"});
  EXPECT_EQ(plain.status, 0);
  // An exact comparison: the line naming the log is all that may appear on standard error.
  EXPECT_EQ(plain.err, "Logging to: " + (root_ / "data" / "vorn.log").string() + "\n");
  EXPECT_EQ(plain.out.find("Logging to"), std::string::npos) << plain.out;
  EXPECT_NE(plain.out.find("]  demo  —  "), std::string::npos);
  EXPECT_NE(slurp(root_ / "data" / "vorn.log").find("pid="), std::string::npos);
  // Deleted again so that its absence after the next run shows that a run with -o json does not
  // create it.
  fs::remove(root_ / "data" / "vorn.log");
  (void)run({"-o", "json", "spaces"});
  EXPECT_FALSE(fs::exists(root_ / "data" / "vorn.log"));

  // The override holds for this one run. A malformed entry must make the command fail and be
  // quoted back, not be skipped.
  Outcome bad_peers = run({"-o", "md", "--space", space_, "discover"}, {{"VORN_PEERS", "nobody@nowhere"}});
  EXPECT_EQ(bad_peers.status, 1);
  EXPECT_NE(bad_peers.err.find("VORN_PEERS: 'nobody@nowhere' is not <endpoint id>@<address>:<port>"), std::string::npos)
      << bad_peers.err;
}

TEST_F(CliProcess, OneShotsAsFollowerAndTheDaemon) {
  // From here on the daemon owns the data directory, so each command of the table reaches it as a
  // follower.
  auto daemon = start_daemon();
  auto cases = shared_cases();
  cases.push_back({{"-o", "md", "status"}, 0, "Status : active — space: demo (", ""});
  cases.push_back({{"-o", "md", "peers"}, 0, "No connected peers.", ""});
  cases.push_back({{"-o", "md", "discover"}, 0, "No peers discovered yet.", ""});
  run_table(cases);

  // A follower killed while its request runs leaves the leader answering the next one.
  for (int i = 0; i < 3; ++i) {
    // A new process each time, killed with a signal it cannot catch, so it has no chance to say
    // goodbye to the leader.
    Process doomed({"-o", "json", "--space", space_, "doctor"}, env_, root_ / "io");
    // Waits of 20, 60 and 100 ms make the kill land at different moments of the start and the
    // request.
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + 40 * i));
    doomed.signal(SIGKILL);
    (void)doomed.wait();
  }
  Outcome after = run({"-o", "json", "status"});
  EXPECT_EQ(after.status, 0);
  // The daemon must still report its space as active, not merely answer.
  EXPECT_NE(after.out.find("\"SyncStatus\":{\"status\":\"active"), std::string::npos) << after.out;

  daemon->signal(SIGINT);
  Outcome stopped = daemon->wait();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  // The two lines must follow each other directly, so nothing that the followers did may have been
  // printed on the daemon's standard output between them.
  EXPECT_NE(stopped.out.find("Vorn daemon running. Press Ctrl+C to exit.\nShutting down daemon...\n"),
            std::string::npos)
      << stopped.out;
}

TEST_F(CliProcess, ProcessesStartedTogetherAgreeOnOneLeader) {
  // Removes the lines of earlier commands, so the counts below cover just the two prompts.
  fs::remove(root_ / "data" / "vorn.log");
  {
    // With no arguments the program runs its prompt. Holding the input open keeps both alive
    // together; if the first could finish early, the second would rightly become a leader as well
    // and the count would be 2.
    Process first({}, env_, root_ / "io", true);
    Process second({}, env_, root_ / "io", true);
    // Both are past the coordination once both printed the prompt.
    for (int i = 0; i < 300; ++i) {
      // If a prompt never shows, the loop ends after about 15 seconds without a failure of its
      // own, and the counts below report what happened.
      if (first.out_so_far().find("vorn> ") != std::string::npos &&
          second.out_so_far().find("vorn> ") != std::string::npos) {
        break;
      }
      std::this_thread::sleep_for(50ms);
    }
    // Both inputs are closed before either process is waited for. The second process inherited a
    // copy of the first one's write end, so the first meets end of input only after the second has
    // gone; waiting in between would hang.
    first.close_stdin();
    second.close_stdin();
    EXPECT_EQ(first.wait().status, 0);
    EXPECT_EQ(second.wait().status, 0);
  }
  const std::string log = slurp(root_ / "data" / "vorn.log");
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    // Searches on from one character past each match until nothing is found.
    for (auto at = log.find(needle); at != std::string::npos; at = log.find(needle, at + 1)) ++n;
    return n;
  };
  // Two leaders would mean that both took the lock, and two followers that nobody did, so both
  // counts must be exactly 1.
  EXPECT_EQ(count("Process is leader"), 1u) << log;
  EXPECT_EQ(count("Process is follower"), 1u) << log;

  // Held through pointers so that each child has one owner; a copied Process would kill and close
  // the same things twice.
  std::vector<std::unique_ptr<Process>> eight;
  for (int i = 0; i < 8; ++i) {
    eight.push_back(std::make_unique<Process>(std::vector<std::string>{"-o", "json", "spaces"}, env_, root_ / "io"));
  }
  // Waited for only after all eight have been started, so that they compete for the lock.
  // Whichever of them leads, each must answer correctly.
  for (auto& p : eight) {
    Outcome o = p->wait();
    EXPECT_EQ(o.status, 0) << o.out << o.err;
    EXPECT_NE(o.out.find("SpacesList"), std::string::npos);
  }
}

TEST_F(CliProcess, PipedPromptFollowsItsWordTable) {
  // The script walks through the prompt's cases: a blank line, status before and after a space is
  // opened, a wrong option, "use" without its path, an unknown word, a command barred from the
  // prompt, and one more status after "quit".
  const fs::path input = root_ / "io" / "prompt-input";
  std::ofstream(input) << "   \nhelp\nstatus\nuse " << space_
                       << "\nls\nstatus --bogus\nuse\nbogus\ndoctor\ntrash list\nserve\nquit\nstatus\n";
  auto env = env_;
  // Checks that a prompt with no input at all ends by itself: wait() has no time limit, so a
  // prompt that ignored the end of input would hang the test here.
  Process p({}, env, root_ / "io");  // standard input closed: the end of input
  (void)p.wait();
  // Goes through the shell because Process can offer only a pipe as input. Sending both streams to
  // one file keeps errors and prompts in the order they were printed, which the checks rely on.
  // The paths are single-quoted and so must not contain a quote.
  const std::string command = "cd '" + root_.string() + "' && env VORN_DATA_DIR='" + (root_ / "data").string() +
                              "' HOME='" + (root_ / "home").string() + "' XDG_RUNTIME_DIR='" +
                              (root_ / "run").string() + "' VORN_LISTEN=127.0.0.1:0 '" + VORN_CLI_PATH + "' < '" +
                              input.string() + "' > '" + (root_ / "io" / "prompt-out").string() + "' 2>&1";
  // Zero means a normal exit with status 0: commands that failed along the way do not change how
  // the prompt ends.
  EXPECT_EQ(std::system(command.c_str()), 0);
  const std::string out = slurp(root_ / "io" / "prompt-out");
  // Two prompts stand side by side because the blank first line runs nothing and just brings up
  // the next one.
  EXPECT_NE(
      out.find("Vorn CLI — type 'help' for commands, 'quit' to exit\n"
               "Tip: run 'vorn_cli --help' for one-shot usage (AI-agent friendly)\nvorn> vorn> Available commands:\n"),
      std::string::npos)
      << out;
  // Ties the end of the help text to the answer of the next command, and shows that nothing has
  // been started before "use".
  EXPECT_NE(out.find("    vorn_cli status --output json\nvorn> Status : not started\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Sync started for 'demo'"), std::string::npos) << out;
  EXPECT_NE(out.find("  a.txt  5B\n"), std::string::npos) << out;
  // A command of the command line without a row of the prompt's own goes through the parser.
  EXPECT_NE(out.find("--bogus"), std::string::npos) << out;
  // An unknown word or option must not be tried as an extension; the checks around this one name
  // the answers expected instead.
  EXPECT_EQ(out.find("Failed to execute extension"), std::string::npos) << out;
  EXPECT_NE(out.find("Error: Usage: use <space-path>\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Error: unknown command 'bogus'. It is neither a command nor an installed extension. Type "
                     "'help' for the commands.\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("# vorn doctor — run this on EACH device"), std::string::npos) << out;
  EXPECT_NE(out.find("The trash is empty.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Error: 'serve' runs from the shell, not the prompt: vorn_cli serve\n"), std::string::npos) << out;
  // Nothing after "quit" runs.
  EXPECT_EQ(out.find("Status : active"), std::string::npos) << out;

  // A line that is not UTF-8 ends the prompt with an error.
  std::ofstream(input, std::ios::binary) << "status\nls \xff\xfe\n";
  // The shell empties the output file before this run, so the error found below cannot be left
  // from the first. The bytes FF and FE never occur in UTF-8; they stand in the second line, which
  // is the number the message must give.
  EXPECT_NE(std::system(command.c_str()), 0);
  EXPECT_NE(slurp(root_ / "io" / "prompt-out")
                .find("Error: line 2 of standard input is not valid UTF-8 text; the prompt reads UTF-8 only\n"),
            std::string::npos)
      << slurp(root_ / "io" / "prompt-out");
}

// The skill texts and the agent commands answer before the data directory is used.
TEST_F(CliProcess, SkillTextsAndAgentCommands) {
  // Two extensions are faked by their folders: b with a skill text, a with none. b is made first
  // although the index must list a first, so the order cannot come from the order of creation.
  fs::create_directories(root_ / "data" / "extensions" / "b");
  // Begins with a byte order mark, which must not stop the description from being read.
  std::ofstream(root_ / "data" / "extensions" / "b" / "SKILL.md", std::ios::binary)
      << "\xEF\xBB\xBF---\ndescription: \"Sheets for b.\"\n---\nUse b.\n";
  fs::create_directories(root_ / "data" / "extensions" / "a");
  Outcome index = run({"--skill", "--space", "ls"});  // "ls" is the value of --space
  EXPECT_EQ(index.status, 0);
  EXPECT_NE(index.out.find("<!-- vorn-skill-version: 0.94.21 | extensions: a,b -->"), std::string::npos);
  // The line for a has no description because its folder holds no SKILL.md; it is listed all the
  // same.
  EXPECT_NE(
      index.out.find("- **a** — Load: `vorn_cli a --skill`\n- **b** — Sheets for b. Load: `vorn_cli b --skill`\n"),
      std::string::npos)
      << index.out;
  EXPECT_TRUE(index.out.ends_with("re-run `vorn_cli --skill` for a fresh list.\n\n"));

  // This object spreads over several lines, so it is checked as a whole and not line by line as in
  // run_table().
  Outcome json = run({"--skill", "-o", "json"});
  EXPECT_TRUE(jq_accepts(json.out, root_ / "io"));
  EXPECT_TRUE(json.out.starts_with("{\n  \"command\": \"vorn_cli\",\n  \"core_apps\": [\n    \"text\","));
  // The flag comes after the command here and before everything in the index above; both places
  // must work.
  Outcome ls = run({"-o", "json", "ls", "--skill"});
  EXPECT_TRUE(ls.out.starts_with("{\n  \"command\": \"ls\",\n  \"skill_markdown\": \"# Skill: vorn_cli ls\\n\\n"))
      << ls.out;
  EXPECT_NE(ls.out.find("Usage: "), std::string::npos);
  EXPECT_TRUE(jq_accepts(ls.out, root_ / "io"));
  // This text uses CRLF line endings, unlike the others, and must come out unchanged.
  EXPECT_TRUE(run({"text", "--skill"}).out.starts_with("# Skill: vorn_cli text\r\n\r\nWork with text"));
  Outcome ext = run({"b", "--skill", "-o", "json"});
  EXPECT_NE(ext.out.find("\"description\": \"Sheets for b.\","), std::string::npos) << ext.out;
  Outcome missing = run({"zz", "--skill"});
  // Asking for the skill of something unknown is answered with a sentence and status 0; it does
  // not count as a failure.
  EXPECT_EQ(missing.status, 0);
  EXPECT_EQ(missing.out, "No SKILL.md found for extension 'zz'.\n");

  // Agents: one present of six, then install and remove by each method.
  const fs::path home = root_ / "home", config = root_ / "config";
  // The folder is what makes the Gemini agent count as detected. HOME points into the test's tree,
  // so agents installed on the real machine do not show.
  fs::create_directories(home / ".gemini");
  Outcome list = run({"agent", "list"});
  // Compared in full, so the order of the agents and the width of the columns are fixed by this
  // text.
  EXPECT_EQ(list.out,
            "  claude          Claude Code     not found    skill not installed\n"
            "  claude-desktop  Claude Desktop  not found    skill not installed\n"
            "  cursor          Cursor          not found    skill not installed\n"
            "  copilot         GitHub Copilot  not found    skill not installed\n"
            "  opencode        OpenCode        not found    skill not installed\n"
            "  gemini          Gemini CLI      detected     skill not installed\n");
  const std::string project = (root_ / "space").string();
  // Without --target the skill goes to the detected agents, here one of the six, so the answer is
  // a single line.
  Outcome install = run({"agent", "install", "--path", project});
  EXPECT_EQ(install.out, "  gemini — installed: " + project + "/GEMINI.md\n");
  // A skill installed for the project (the default) is listed as installed when run there.
  {
    // The listing looks in the current directory for a project's skill, and Process cannot change
    // directory, so a shell does it.
    const std::string command = "cd '" + project + "' && env HOME='" + home.string() + "' XDG_CONFIG_HOME='" +
                                config.string() + "' '" + VORN_CLI_PATH + "' agent list > '" +
                                (root_ / "io" / "agents-here").string() + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_NE(
        slurp(root_ / "io" / "agents-here").find("  gemini          Gemini CLI      detected     skill installed\n"),
        std::string::npos)
        << slurp(root_ / "io" / "agents-here");
  }
  Outcome global = run({"-o", "json", "agent", "install", "--global"});
  EXPECT_EQ(global.out, "[\n  {\n    \"agent\": \"gemini\",\n    \"path\": \"" + (home / ".gemini/GEMINI.md").string() +
                            "\",\n    \"status\": \"installed\"\n  }\n]\n");
  // The same listing run from the test's own directory finds the skill through the global file
  // written just before.
  EXPECT_NE(run({"agent", "list"}).out.find("  gemini          Gemini CLI      detected     skill installed\n"),
            std::string::npos);

  fs::create_directories(config / "Claude");
  // The file already names another server, so the install has to merge its entry instead of
  // replacing the file.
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
  // The command is recorded as a path with its links resolved, hence the comparison with
  // fs::canonical. The existing server must come through unharmed.
  EXPECT_TRUE(
      written.starts_with("{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"x\"\n    },\n"
                          "    \"vorn\": {\n      \"args\": [\n        \"mcp\"\n      ],\n      \"command\": \"" +
                          fs::canonical(VORN_CLI_PATH).string() + "\"\n"))
      << written;
  EXPECT_FALSE(written.ends_with("\n"));

  // Agent ids are matched with their case, so "Cursor" is refused although "cursor" exists.
  Outcome refused = run({"agent", "install", "--target", "Cursor"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "Error: Unknown agent 'Cursor'. Known agents: claude, claude-desktop, cursor, copilot, opencode, gemini\n");
  // This agent has no project form, so leaving out --global is an error that says what to add.
  // Here the reason is looked for on standard error although the output is JSON.
  Outcome desktop_project = run({"-o", "json", "agent", "install", "--target", "claude-desktop"});
  EXPECT_EQ(desktop_project.status, 1);
  EXPECT_NE(desktop_project.err.find("use --global"), std::string::npos);

  // Removal of every agent's skill ("default: all", detected or not): the block goes (the file
  // with it), Claude Desktop keeps its other server.
  EXPECT_EQ(run({"agent", "remove", "--path", project}).out,
            "  claude — removed\n"
            "  claude-desktop — skipped: Claude Desktop is configured globally via its MCP config — use --global\n"
            "  cursor — removed\n"
            "  copilot — removed\n"
            "  opencode — removed\n"
            "  gemini — removed\n");
  EXPECT_FALSE(fs::exists(root_ / "space/GEMINI.md"));
  // Removing a second time gives the same answer, so the command can be repeated without an error.
  EXPECT_EQ(run({"agent", "remove", "--target", "gemini", "--path", project}).out, "  gemini — removed\n");
  EXPECT_EQ(run({"-o", "json", "agent", "remove", "--target", "claude-desktop", "--global"}).out,
            "{\"status\":\"ok\"}\n");
  // Compared to the last byte: the vorn entry is gone, and the other server is left in the
  // program's own layout.
  EXPECT_EQ(slurp(config / "Claude/claude_desktop_config.json"),
            "{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"x\"\n    }\n  }\n}");
}

TEST_F(CliProcess, ASecondDaemonOnABusyDataDirectoryIsRefused) {
  auto daemon = start_daemon();
  // Both forms must be refused, with and without a space, since the lock belongs to the data
  // directory and not to the space.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"serve"}, {"serve", "--space", space_}}) {
    Outcome second = run(args);
    EXPECT_EQ(second.status, 1) << second.out << second.err;
    // The message must carry the running daemon's pid and what it is syncing, so a user can tell
    // which process is in the way.
    EXPECT_NE(second.err.find((root_ / "data").string() + " is already in use by the vorn process " +
                              std::to_string(daemon->pid()) + " (sync: active — space: demo ("),
              std::string::npos)
        << second.err;
    // The banner is what start_daemon() takes as proof of a start, so a refused daemon must not
    // print it.
    EXPECT_EQ(second.out.find("Vorn daemon running"), std::string::npos) << second.out;
  }
  // The first daemon still serves its space, and stops as its own Ctrl+C asks.
  Outcome status = run({"-o", "md", "status"});
  EXPECT_NE(status.out.find("Status : active — space: demo ("), std::string::npos) << status.out;
  daemon->signal(SIGINT);
  Outcome stopped = daemon->wait();
  EXPECT_EQ(stopped.status, 0) << stopped.err;
}

// Ctrl+C while a first start is still reading a large folder ends the daemon at once, also for a
// daemon started as a shell starts a job in the background (SIGINT ignored when it begins).
TEST_F(CliProcess, CtrlCDuringAFirstStartStopsTheDaemon) {
  // Enough files to keep the first start busy until the signal arrives; on a start that finishes
  // sooner the banner check further down fails.
  constexpr int kFiles = 30000;
  const std::string text(512, 'x');
  for (int i = 0; i < kFiles; ++i) {
    // Integer division puts 300 files into each folder, 100 folders in all. File 299 goes into
    // folder-0 and file 300 into folder-1, which is created just then because 300 % 300 is 0.
    const fs::path folder = root_ / "space" / ("folder-" + std::to_string(i / 300));
    if (i % 300 == 0) fs::create_directories(folder);
    // The number after the common text makes the content of each file different, so no two files
    // share a content hash.
    std::ofstream(folder / ("note-" + std::to_string(i) + ".txt")) << text << i << "\n";
  }
  const fs::path states = root_ / "space" / ".vorn" / "states";
  // Counts the entries with the error-code overloads: a folder that does not exist yet counts as
  // 0, and an error halfway ends the count instead of throwing while the daemon is writing there.
  auto state_files = [&] {
    std::error_code ec;
    std::size_t n = 0;
    for (auto it = fs::directory_iterator(states, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
  };
  ::signal(SIGINT, SIG_IGN);  // inherited by the daemon, as from a shell's background job
  // A signal that is ignored stays ignored through fork and execv, while a handler would be reset.
  // The constructor has already forked when it returns, so the test can restore its own handling
  // on the next line.
  Process daemon({"serve", "--space", space_}, env_, root_ / "io");
  ::signal(SIGINT, SIG_DFL);
  // The start is under way: it has begun to write the files' states.
  ASSERT_TRUE(eventually([&] { return state_files() > 100; })) << daemon.out_so_far() << daemon.err_so_far();
  const auto signalled = std::chrono::steady_clock::now();
  daemon.signal(SIGINT);
  // wait() has no time limit, so it runs in a second thread and the test sets the limit on the
  // future.
  std::future<Outcome> waited = std::async(std::launch::async, [&] { return daemon.wait(); });
  const bool ended = waited.wait_for(60s) == std::future_status::ready;
  // Without the kill a stuck daemon would keep waitpid, and with it get() below, blocked for good.
  if (!ended) daemon.signal(SIGKILL);
  // Collected before any ASSERT may return: the thread uses the daemon object, which must not be
  // destroyed under it.
  const std::optional<Outcome> stopped = waited.get();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  // For information only; the time is not compared with a target beyond the 60 seconds above.
  std::printf("stopped %.2f s after SIGINT, %zu of %d states written\n", seconds, state_files(), kFiles);
  ASSERT_TRUE(ended) << "the daemon ignored SIGINT during its start";
  EXPECT_EQ(stopped->status, 0) << stopped->out << stopped->err;
  // A banner would mean the start had finished before the signal came, and the test would then
  // have shown nothing about interrupting one.
  EXPECT_EQ(stopped->out.find("Vorn daemon running."), std::string::npos) << "the start was not interrupted";
  EXPECT_NE(stopped->out.find("Shutting down daemon..."), std::string::npos) << stopped->out;
  // What the start did stays readable: the manifest holds every file's id.
  auto manifest = vorn::util::parse_json(slurp(root_ / "space" / ".vorn" / "space-manifest.json"));
  ASSERT_TRUE(manifest && manifest->is_object());
  // The two extra entries are a.txt and r.md from the fixture, so the manifest must hold 30002.
  EXPECT_EQ((*manifest)["files"].size(), static_cast<std::size_t>(kFiles) + 2);
}

TEST_F(CliProcess, FollowersLeaveWhatTheLeaderServesAlone) {
  {
    // The inner scope ends this daemon before the second half, which needs a leader that serves
    // nothing.
    auto daemon = start_daemon();
    // A follower prompt and a follower MCP server come and go.
    Process prompt({}, env_, root_ / "io", true);
    ASSERT_TRUE(eventually([&] { return prompt.out_so_far().find("vorn> ") != std::string::npos; }));
    // The prompt has opened no space itself, so "active" can only be the daemon's answer.
    prompt.write_stdin("status\n");
    ASSERT_TRUE(eventually([&] { return prompt.out_so_far().find("Status : active") != std::string::npos; }));
    prompt.close_stdin();
    EXPECT_EQ(prompt.wait().status, 0);
    EXPECT_EQ(run({"-o", "md", "mcp"}).status, 0);
    (void)run({"serve"});  // refused, on its way out too
    // Asked after all three followers have left, to show that none of them stopped the daemon's
    // sync on its way out.
    Outcome status = run({"-o", "md", "status"});
    EXPECT_NE(status.out.find("Status : active — space: demo ("), std::string::npos) << status.out;
    daemon->signal(SIGINT);
    EXPECT_EQ(daemon->wait().status, 0);
  }
  // A leader that serves nothing: a one-shot sync command with a space context asks it, and
  // starts nothing there.
  Process leader({}, env_, root_ / "io", true);
  // Once the prompt shows, this process owns the data directory; a command started earlier could
  // have become the leader itself.
  ASSERT_TRUE(eventually([&] { return leader.out_so_far().find("vorn> ") != std::string::npos; }));
  // Run alone with a space given, these commands might start a sync of their own, but as followers
  // they must pass on the leader's refusal.
  for (const char* command : {"peers", "discover"}) {
    Outcome asked = run({"-o", "md", "--space", space_, command});
    EXPECT_EQ(asked.status, 1) << asked.out;
    EXPECT_NE(asked.err.find("Sync not started"), std::string::npos) << asked.err;
  }
  Outcome status = run({"-o", "md", "status"});
  // The two failed questions must not have started a sync in the leader either.
  EXPECT_NE(status.out.find("Status : not started"), std::string::npos) << status.out;
  leader.close_stdin();
  EXPECT_EQ(leader.wait().status, 0);
}

TEST_F(CliProcess, ALeaderThatGoesAwayFailsTheCommandWithoutAResend) {
  Process leader({}, env_, root_ / "io", true);
  // The leader has to be at its prompt before the second process starts; that fixes which of the
  // two leads.
  ASSERT_TRUE(eventually([&] { return leader.out_so_far().find("vorn> ") != std::string::npos; }));
  Process follower({}, env_, root_ / "io", true);
  ASSERT_TRUE(eventually([&] { return follower.out_so_far().find("vorn> ") != std::string::npos; }));
  // Makes sure that the second process really is a follower, since otherwise killing the first
  // would test nothing.
  ASSERT_NE(slurp(root_ / "data" / "vorn.log").find("Process is follower"), std::string::npos);
  const pid_t leader_pid = leader.pid();
  leader.signal(SIGKILL);
  (void)leader.wait();

  // The follower neither dials again nor takes the data directory over to run the command itself.
  const fs::path twice = root_ / "twice";
  fs::create_directories(twice);
  // The create would leave visible traces if it ran, and the status shows that the prompt goes on
  // after the first failure. Each must fail with its own message.
  follower.write_stdin("create twice " + twice.string() + "\nstatus\n");
  ASSERT_TRUE(eventually([&] {
    const std::string err = follower.err_so_far();
    const auto first = err.find("went away before answering");
    // Searches again from just past the first match, so it takes two separate failures, one for
    // each command.
    return first != std::string::npos && err.find("went away before answering", first + 1) != std::string::npos;
  })) << follower.err_so_far();
  const std::string err = follower.err_so_far();
  EXPECT_NE(err.find("Error: IPC error: the leader (the vorn process " + std::to_string(leader_pid) + " that owns " +
                     (root_ / "data").string() + ") went away before answering: "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("The command was not sent again"), std::string::npos) << err;
  follower.close_stdin();
  // Failed commands do not change the exit status; the prompt ends normally at the end of its
  // input.
  EXPECT_EQ(follower.wait().status, 0);
  // Neither the dead leader nor the follower may have made the space: no data in the folder, and
  // below no entry in the list of a newly started process.
  EXPECT_FALSE(fs::exists(twice / ".vorn"));
  Outcome spaces = run({"-o", "json", "spaces"});
  EXPECT_EQ(spaces.out.find("\"twice\""), std::string::npos) << spaces.out;
}

TEST_F(CliProcess, PinAndOfferAnswersAreAcceptOrReject) {
  // Status 2 marks a refused command line and status 1 a command that was understood but could not
  // be carried out. The last two rows differ only in the answer word, which moves them from the
  // first kind to the second.
  run_table({
      {{"pin", "abc", "maybe"}, 2, "", "invalid answer 'maybe' for 'pin': answer 'accept' or 'reject'"},
      {{"pin", "abc", "123456"}, 2, "", "answer 'accept' or 'reject'"},
      {{"offer", "abc", "yes", "/tmp/x"}, 2, "", "invalid answer 'yes' for 'offer'"},
      // Any case of the two words is an answer; with no sync running there is nothing to answer.
      {{"-o", "md", "pin", "abc", "Accept"}, 1, "", "Sync not started"},
      {{"-o", "md", "offer", "abc", "REJECT"}, 1, "", "Sync not started"},
  });
  const fs::path input = root_ / "io" / "answers";
  // The first two lines are refused for their form. After "use" a sync is running, so the last two
  // answers get past "Sync not started" and reach the search for a pending request.
  std::ofstream(input) << "pin abc maybe\npin abc\nuse " << space_ << "\npin abc ACCEPT\noffer abc Reject\nquit\n";
  const std::string command = "env VORN_DATA_DIR='" + (root_ / "data").string() + "' HOME='" +
                              (root_ / "home").string() + "' XDG_RUNTIME_DIR='" + (root_ / "run").string() +
                              "' VORN_LISTEN=127.0.0.1:0 VORN_PEERS= '" + VORN_CLI_PATH + "' < '" + input.string() +
                              "' > '" + (root_ / "io" / "answers-out").string() + "' 2>&1";
  // None of the four refused answers may end the prompt or spoil its exit status.
  EXPECT_EQ(std::system(command.c_str()), 0);
  const std::string out = slurp(root_ / "io" / "answers-out");
  // The error and the usage line must be neighbours; standard error goes to the same file, so
  // their order is visible here.
  EXPECT_NE(out.find("Error: invalid answer 'maybe' for 'pin': answer 'accept' or 'reject'\n"
                     "Usage: pin <peer-id> accept|reject\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("No pending PIN request for peer abc"), std::string::npos) << out;
  EXPECT_NE(out.find("No pending space offer from peer abc"), std::string::npos) << out;
  EXPECT_EQ(out.find("Failed to execute extension"), std::string::npos) << out;
}

TEST_F(CliProcess, RevokeAndDisconnectNameOneKnownPeer) {
  // Both ids have 64 digits and share "abcd" but differ in the eighth, so "abcd" is ambiguous
  // while "abcd0001" names one of them.
  const std::string one = "abcd0001" + std::string(56, '0');
  const std::string two = "abcd0002" + std::string(56, '0');
  // Written before the daemon starts, so it begins with two trusted peers that were never
  // connected.
  std::ofstream(root_ / "data" / "trusted-peers.json")
      << "{\"schema\": 1, \"peers\": [\"" << one << "\", \"" << two << "\"]}";
  auto daemon = start_daemon();
  // The order matters. Once the first peer is revoked, its short id is unknown, and "abcd",
  // ambiguous in the first row, matches the remaining peer in the last.
  run_table({
      {{"-o", "md", "revoke", "abcd"}, 1, "", "Ambiguous peer ID 'abcd' matches 2 peers"},
      {{"-o", "md", "revoke", "ffff0000"}, 1, "", "No trusted or connected peer with ID 'ffff0000'"},
      {{"-o", "md", "disconnect", "ffff0000"}, 1, "", "No trusted or connected peer with ID 'ffff0000'"},
      {{"-o", "md", "revoke", "abcd0001"}, 0, "Trust withdrawn from " + one + "; it must pair again.", ""},
      {{"-o", "md", "revoke", "abcd0001"}, 1, "", "No trusted or connected peer with ID 'abcd0001'"},
      {{"-o", "md", "disconnect", "abcd"}, 0, "Disconnected from " + two + ".", ""},
  });
  const std::string trusted = slurp(root_ / "data" / "trusted-peers.json");
  EXPECT_EQ(trusted.find(one), std::string::npos) << trusted;
  // Disconnecting does not withdraw trust, so the second peer must still be in the file.
  EXPECT_NE(trusted.find(two), std::string::npos) << trusted;
  daemon->signal(SIGINT);
  EXPECT_EQ(daemon->wait().status, 0);
}

// Two devices paired by PIN, one serving a space the other accepted: revoking the other device by
// its short id ends the session at once, and later edits no longer reach it.
TEST_F(CliProcess, RevokeByShortIdEndsTheSession) {
  Paired p;
  ASSERT_NO_FATAL_FAILURE(pair_devices(p));
  Process& a = *p.a;
  Process& b = *p.b;
  const std::string id_a = p.id_a, id_b = p.id_b;
  const fs::path landing = p.landing;
  // A uses the fixture's own data directory, so its commands need no override; those for B do.
  auto on_a = [&](const std::vector<std::string>& args) { return run(args); };
  auto on_b = [&](const std::vector<std::string>& args) { return run(args, {{"VORN_DATA_DIR", p.data_b.string()}}); };
  // First shows that edits do travel between the two; without this, the silence after the
  // revocation would prove nothing.
  std::ofstream(root_ / "space" / "a.txt", std::ios::trunc) << "second";
  ASSERT_TRUE(eventually([&] { return slurp(landing / "a.txt") == "second"; })) << b.out_so_far();

  Outcome revoked = on_a({"-o", "md", "revoke", id_b.substr(0, 8)});
  EXPECT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_NE(revoked.out.find("Trust withdrawn from " + id_b + "; it must pair again."), std::string::npos)
      << revoked.out;
  EXPECT_EQ(slurp(root_ / "data" / "trusted-peers.json").find(id_b), std::string::npos);
  // Both ends see the session end.
  ASSERT_TRUE(eventually([&] { return on_a({"-o", "json", "peers"}).out.find(id_b) == std::string::npos; }));
  // Each poll starts a one-shot command. B is asked as well because it did not order the
  // revocation and has to notice it by itself.
  ASSERT_TRUE(eventually([&] { return on_b({"-o", "json", "peers"}).out.find(id_a) == std::string::npos; }));

  // An edit on A does not reach B any more (watched for a few seconds: the edit above took far less).
  std::ofstream(root_ / "space" / "a.txt", std::ios::trunc) << "third";
  // 60 rounds of 50 ms watch for three seconds, and the content is compared in each, so a late
  // arrival is caught too.
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(slurp(landing / "a.txt"), "second");
    std::this_thread::sleep_for(50ms);
  }
  // Both are signalled before either is waited for, so they shut down side by side.
  a.signal(SIGINT);
  b.signal(SIGINT);
  EXPECT_EQ(a.wait().status, 0);
  EXPECT_EQ(b.wait().status, 0);
}

// Two devices that reach each other by a listed address (no LAN sighting names them) learn each
// other's device name once paired, and `peers` and `discover` show it rather than the short id.
TEST_F(CliProcess, PairedDevicesReachedByAListedAddressAreShownByName) {
  Paired p;
  ASSERT_NO_FATAL_FAILURE(pair_devices(p));
  // Both daemons run on this machine and so share one device name. The checks therefore look for
  // the name together with the peer's id, which tells the two apart.
  const std::string device = vorn::crdt::host_device_name();
  auto on_b = [&](const std::vector<std::string>& args) { return run(args, {{"VORN_DATA_DIR", p.data_b.string()}}); };
  auto listed = [&](const Outcome& o, const std::string& id) {
    return o.out.find("  " + device + " — " + id) != std::string::npos;
  };
  // The name may arrive some time after pairing, so the listing is polled instead of read once.
  ASSERT_TRUE(eventually([&] { return listed(run({"-o", "md", "peers"}), p.id_b); })) << run({"-o", "md", "peers"}).out;
  ASSERT_TRUE(eventually([&] {
    return listed(on_b({"-o", "md", "peers"}), p.id_a);
  })) << on_b({"-o", "md", "peers"}).out;
  Outcome discovered = on_b({"-o", "md", "discover"});
  // This listing shows the short id, the name in brackets and the full id, where `peers` shows the
  // name and the full id.
  EXPECT_NE(discovered.out.find("  " + p.id_a.substr(0, 8) + " (" + device + ")  —  " + p.id_a), std::string::npos)
      << discovered.out;
  Outcome json = run({"-o", "json", "peers"});
  EXPECT_NE(json.out.find("\"name\":\"" + device + "\""), std::string::npos) << json.out;
  p.a->signal(SIGINT);
  p.b->signal(SIGINT);
  EXPECT_EQ(p.a->wait().status, 0);
  EXPECT_EQ(p.b->wait().status, 0);
}

// Counts how often a piece occurs, going on one character after each match, so overlapping matches
// count too.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

// The extension commands answer from what is installed: a package file that is not there is
// named, `ext info` of an installed id reads its manifest (no Store runs here), and the Sheets
// verbs read without making files, answering every outcome in JSON.
TEST_F(CliProcess, ExtensionCommandsAnswerFromWhatIsInstalled) {
  const std::string package = std::string(VORN_BUILTIN_DIR) + "/vorn--sheets.zip";
  Outcome installed = run({"-o", "md", "ext", "install-file", package});
  // Fatal, since all that follows needs the installed package.
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  // Three files for three cases: one that must stay absent, one with no bytes in it, and one that
  // the extension itself creates.
  const std::string missing = space_ + "/missing.vnss", empty = space_ + "/empty.vnss", made = space_ + "/made.vnss";
  // Opening the stream is what creates the file; nothing is written, so it stays at zero bytes.
  std::ofstream(empty).flush();
  // Stops after the colon, so the system's own wording of the reason is left open.
  const std::string not_found = "{\"status\":\"error\",\"message\":\"cannot read " + missing + ": ";
  // The three rows on `made` build on each other: init creates the file, set stores 41 in cell 0
  // 0, get reads it back. The verbs answer in JSON even where the row asks for Markdown.
  run_table({
      {{"-o", "md", "ext", "info", "vorn--sheets"}, 0, "Extension: Sheets (vorn--sheets)\nVersion: 1.", ""},
      {{"-o", "md", "ext", "info", "vorn--sheets"}, 0, "\nInstalled: " + (root_ / "data" / "extensions").string(), ""},
      {{"-o", "md", "vorn--sheets", "cell", "get", missing, "0", "0"}, 1, not_found, ""},
      {{"-o", "md", "vorn--sheets", "row", "list", missing},
       1,
       "'sheet init " + missing + "'\",\"code\":\"not_found\"}",
       ""},
      {{"-o", "json", "vorn--sheets", "row", "get", missing, "0"}, 1, not_found, ""},
      {{"-o", "md", "vorn--sheets", "cell", "get", empty, "0", "0"}, 1, "\"message\":\"Empty VNSS file\"", ""},
      {{"-o", "md", "vorn--sheets", "row", "list", empty}, 1, "\"message\":\"Empty VNSS file\"", ""},
      {{"-o", "md", "vorn--sheets", "sheet", "init", made}, 0, "{\"status\":\"ok\",", ""},
      {{"-o", "md", "vorn--sheets", "cell", "set", made, "0", "0", "41"}, 0, "{\"status\":\"ok\",", ""},
      {{"-o", "md", "vorn--sheets", "cell", "get", made, "0", "0"}, 0, "\"value\":41", ""},
  });
  // Reading a file that is not there must not create it, and the failed reads must leave the empty
  // file at zero bytes.
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(fs::file_size(empty), 0u);
  // JSON: the installed package as one pretty object, as the Store's entry would be.
  Outcome info = run({"-o", "json", "ext", "info", "vorn--sheets"});
  EXPECT_EQ(info.status, 0);
  EXPECT_TRUE(info.out.starts_with("{\n  \"id\": \"vorn--sheets\",\n  \"name\": \"Sheets\",")) << info.out;
  EXPECT_NE(info.out.find("\"installed\": true"), std::string::npos) << info.out;
  EXPECT_TRUE(jq_accepts(info.out, root_ / "io")) << info.out;
}

// What a daemon prints as files arrive: one line per file, and a conflict copy as a conflict
// (whose copy it holds).
TEST_F(CliProcess, DaemonLinesNameEachFileOnceAndConflictsAsConflicts) {
  Paired p;
  // The labels give each device a name of its own, which the conflict copies then carry; without
  // them both copies would be hard to tell apart on one machine.
  ASSERT_NO_FATAL_FAILURE(pair_devices(p, std::pair<std::string, std::string>{"desk-a", "desk-b"}));

  // Files that arrive one after the other: each line appears once; the later file's line comes
  // after every line of the earlier one.
  for (const char* name : {"n1.txt", "n2.txt"}) {
    std::ofstream(root_ / "space" / name) << name;
    // Waiting for each line before making the next file keeps the two arrivals in order; when
    // n2.txt has been announced, a repeated line for n1.txt would already be there to count.
    ASSERT_TRUE(eventually([&] {
      return p.b->out_so_far().find(std::string("↓ Synced: ") + name) != std::string::npos;
    })) << p.b->out_so_far();
  }
  EXPECT_EQ(count_of(p.b->out_so_far(), "↓ Synced: n1.txt\n"), 1u) << p.b->out_so_far();
  // This line comes from the pairing itself and belongs to the same daemon, whose output is still
  // in one file.
  EXPECT_EQ(count_of(p.b->out_so_far(), "↓ Synced: a.txt\n"), 1u) << p.b->out_so_far();

  // One path made on both while B is stopped: one device sets its copy aside, the other receives
  // that copy; each says so as a conflict, never as a synced file.
  p.b->signal(SIGINT);
  // B must be gone before the two edits, or one would travel over and replace the other instead of
  // conflicting with it.
  ASSERT_EQ(p.b->wait().status, 0);
  std::ofstream(root_ / "space" / "plan.md") << "plan made on a\n";
  std::ofstream(p.landing / "plan.md") << "plan made on b\n";
  // The same environment brings back B's identity and its listed peer, but the output goes to new
  // files, so texts read from here on exclude what B printed before the stop.
  p.b = std::make_unique<Process>(std::vector<std::string>{"serve", "--space", p.landing.string()}, p.env_b,
                                  root_ / "io");
  auto notices = [&] { return p.a->out_so_far() + p.b->out_so_far(); };
  // Waits for two notices: one from the device that set its own copy aside and one from the device
  // that received it. The shorter piece occurs in both wordings, and its first and last positions
  // differ only if it is there at least twice.
  ASSERT_TRUE(eventually([&] {
    const std::string text = notices();
    return text.find("this device's copy is kept as plan (conflict from desk-") != std::string::npos &&
           text.find("is kept as plan (conflict from desk-") != text.rfind("is kept as plan (conflict from desk-");
  })) << "A:\n"
      << p.a->out_so_far() << "\nB:\n"
      << p.b->out_so_far();
  const std::string text = notices();
  EXPECT_NE(text.find("⚠ Conflict: plan.md was changed on two devices; "), std::string::npos) << text;
  // The copy named after A is A's own on A and "from desk-a" on B, and the other way round.
  const bool a_set_aside =
      p.a->out_so_far().find("this device's copy is kept as plan (conflict from desk-a).md") != std::string::npos;
  // Which device sets its copy aside is not fixed by the test, so it is read from A's output, and
  // the expected receiver and file name follow from it.
  Process& receiver = a_set_aside ? *p.b : *p.a;
  const std::string copy = a_set_aside ? "plan (conflict from desk-a).md" : "plan (conflict from desk-b).md";
  EXPECT_NE(receiver.out_so_far().find(std::string("the copy from ") + (a_set_aside ? "desk-a" : "desk-b") +
                                       " is kept as " + copy),
            std::string::npos)
      << receiver.out_so_far();
  // A conflict copy arrives as a file too, so this guards against announcing it a second time as
  // an ordinary one.
  EXPECT_EQ(text.find("↓ Synced: plan (conflict from"), std::string::npos) << text;

  p.a->signal(SIGINT);
  p.b->signal(SIGINT);
  EXPECT_EQ(p.a->wait().status, 0);
  EXPECT_EQ(p.b->wait().status, 0);
}

}  // namespace

// Failures that used to look like success: each one now has its status and names its cause.
TEST_F(CliProcess, FailuresAreReportedAsFailures) {
  // A space refused inside another one leaves the registry as it was.
  const std::string registry_before = slurp(root_ / "data" / "spaces-registry.json");
  // slurp() gives an empty string for an unreadable file, and two empty strings would make the
  // comparison below pass without meaning.
  ASSERT_FALSE(registry_before.empty());
  Outcome nested = run({"-o", "json", "create", "other", "--path", space_ + "/inner"});
  EXPECT_EQ(nested.status, 1) << nested.out << nested.err;
  EXPECT_NE(nested.out.find("is inside the space"), std::string::npos) << nested.out;
  // The refusal must come before the folder is made, not after.
  EXPECT_FALSE(fs::exists(root_ / "space" / "inner"));
  EXPECT_EQ(slurp(root_ / "data" / "spaces-registry.json"), registry_before);

  // A peer that is not discovered is no connection attempt.
  Outcome connect = run({"-o", "md", "--space", space_, "connect", "deadbeef"});
  EXPECT_EQ(connect.status, 1) << connect.out << connect.err;
  EXPECT_NE(connect.err.find("Peer deadbeef not found in discovered list"), std::string::npos) << connect.err;
  // The hint about a PIN belongs to an attempt that was really made, so it must not appear when
  // the peer is unknown.
  EXPECT_EQ(connect.out.find("PIN code will appear"), std::string::npos) << connect.out;

  // The doctor's comparison fails when the two devices hold different content.
  const fs::path report = root_ / "io" / "report.txt";
  // The report is saved and then compared with the same space, so one device plays both parts:
  // agreement before a.txt is changed, divergence after.
  Outcome first = run({"-o", "md", "--space", space_, "doctor"});
  ASSERT_EQ(first.status, 0) << first.err;
  std::ofstream(report, std::ios::binary) << first.out;
  Outcome same = run({"-o", "md", "--space", space_, "doctor", "--compare", report.string()});
  EXPECT_EQ(same.status, 0) << same.out << same.err;
  EXPECT_NE(same.out.find("OK — the two devices agree on every file"), std::string::npos) << same.out;
  // The plain report (no output option) and the Markdown one compare with each other.
  const fs::path plain = root_ / "io" / "plain.txt";
  // Only standard output goes into the file; the line naming the log goes to standard error and
  // stays out of the report.
  std::ofstream(plain, std::ios::binary) << run({"--space", space_, "doctor"}).out;
  Outcome across = run({"-o", "md", "--space", space_, "doctor", "--compare", plain.string()});
  EXPECT_EQ(across.status, 0) << across.out;
  EXPECT_NE(across.out.find("OK — the two devices agree on every file"), std::string::npos) << across.out;
  // One of the two files changes, so the comparison must count exactly one diverged file.
  std::ofstream(root_ / "space" / "a.txt", std::ios::binary) << "changed here";
  Outcome diverged = run({"-o", "md", "--space", space_, "doctor", "--compare", report.string()});
  EXPECT_EQ(diverged.status, 1) << diverged.out << diverged.err;
  EXPECT_NE(diverged.out.find("DIVERGED — 1 file(s)"), std::string::npos) << diverged.out;
  // The JSON form must carry the divergence in its exit status as well as in its text.
  Outcome as_json = run({"-o", "json", "--space", space_, "doctor", "--compare", report.string()});
  EXPECT_EQ(as_json.status, 1);
  EXPECT_NE(as_json.out.find("\"diverged\":true"), std::string::npos) << as_json.out;
  EXPECT_TRUE(jq_accepts(as_json.out, root_ / "io")) << as_json.out;

  // A typo touches no data directory.
  const fs::path fresh = root_ / "fresh-data";
  Outcome typo = run({"bogus"}, {{"VORN_DATA_DIR", fresh.string()}});
  EXPECT_EQ(typo.status, 2);
  // The directory was never created by the test, so finding it would mean the program had prepared
  // it before checking the command word.
  EXPECT_FALSE(fs::exists(fresh));
}

// `--help` and the prompt's `help` name every command the parser knows.
TEST_F(CliProcess, HelpListsEveryCommand) {
  Outcome help = run({"--help"});
  ASSERT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("Usage: vorn_cli"), std::string::npos) << help.out;
  for (const char* variable : {"VORN_DATA_DIR", "VORN_LISTEN", "VORN_PEERS"}) {
    EXPECT_NE(help.out.find(variable), std::string::npos) << variable;
  }
  // The commands section of --help: "  <name>  <about>" lines after "Subcommands:".
  std::vector<std::string> commands;
  // Checked first because the next line cuts the text at this position, and substr would throw if
  // the heading were not found.
  ASSERT_NE(help.out.find("Subcommands:"), std::string::npos) << help.out;
  std::istringstream lines(help.out.substr(help.out.find("Subcommands:")));
  std::string line;
  // Drops the heading itself, which is not indented and would end the loop below at once.
  std::getline(lines, line);
  // Goes on while a line begins with two spaces; a blank line or the next heading ends the
  // section.
  while (std::getline(lines, line) && line.rfind("  ", 0) == 0) {
    std::istringstream words(line);
    std::string name;
    words >> name;
    if (name != "help") commands.push_back(name);
  }
  // Guards the loop further down, which would pass without checking anything if the parsing had
  // found no names.
  ASSERT_GT(commands.size(), 20u) << help.out;

  Process prompt({}, env_, root_ / "io", true);
  // The pipe holds the two lines until the prompt reads them, so they can be written before it is
  // ready and the input closed right after.
  prompt.write_stdin("help\nquit\n");
  prompt.close_stdin();
  const Outcome o = prompt.wait();
  EXPECT_EQ(o.status, 0) << o.err;
  for (const std::string& name : commands) {
    // The prompt's help shows names in several shapes: on a row of their own with or without
    // arguments, as one of several choices split by a bar, or on the row shared with "status
    // --perf". Any of these counts as listed.
    const bool listed = o.out.find("    " + name + " ") != std::string::npos ||
                        o.out.find("    " + name + "\n") != std::string::npos ||
                        o.out.find("|" + name) != std::string::npos || o.out.find(name + "|") != std::string::npos ||
                        o.out.find("    status --perf | " + name) != std::string::npos;
    EXPECT_TRUE(listed) << "the prompt's help does not list '" << name << "'";
  }
  // Every subcommand's usage line names the program and the command.
  Outcome nested = run({"folder", "rename", "--help"});
  EXPECT_NE(nested.out.find("Usage: vorn_cli folder rename"), std::string::npos) << nested.out;
  Outcome revoke = run({"revoke", "--help"});
  EXPECT_EQ(revoke.out.find("Until this existed"), std::string::npos) << revoke.out;
}

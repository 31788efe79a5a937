// Console processes on one data directory: a leader and its followers, the raw control channel
// seen from python3, the owner file's refusals, and a process of another user.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/ipc_channel.hpp"
#include "platform/file_lock.hpp"
#include "support/build_paths.hpp"
#include "support/events.hpp"
#include "support/process.hpp"
#include "support/real_peer.hpp"
#include "support/test_support.hpp"

namespace vorn::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_all;
using test::TempDir;
using test::eventually;
using test::write_all;

bool have_python() { return std::system("python3 -c 'import socket' >/dev/null 2>&1") == 0; }

using test::Child;

// Each test gets its own temporary tree: the data directory the processes contend for and a
// runtime directory for this test alone. Tests start the driver through start_leader() and
// request(), or talk to the leader's socket with python(), then judge by captured output and by
// logs(). XDG_RUNTIME_DIR is set in the constructor, before a test body can start a process or
// work out a socket path.
class Processes : public ::testing::Test {
 protected:
  // Must stay the first member: data and run_dir are initialised from it. Members are destroyed in
  // reverse order, so env goes before the directory it points into.
  TempDir tmp{"vorn-core-proc"};
  fs::path data = tmp.path() / "data";
  fs::path run_dir = tmp.path() / "run";
  test::EnvGuard env;
  // Shared by next_out() and python(), so no file name is used twice. After start_leader() has
  // taken out-1.txt, a python() call writes script-2.py and out-3.txt.
  int outputs = 0;

  Processes() {
    // The data directory is not made here, because the driver creates it itself. The explicit
    // chmod makes the mode exactly 0700 whatever the umask is.
    fs::create_directories(run_dir);
    ::chmod(run_dir.c_str(), 0700);
    env.set("XDG_RUNTIME_DIR", run_dir.c_str());
  }

  fs::path next_out() { return tmp.path() / ("out-" + std::to_string(++outputs) + ".txt"); }

  Child start_leader() {
    Child leader = Child::start({CORE_DRIVER_PATH, data.string(), "serve"}, next_out());
    // The driver prints "ready " after coordinate() has succeeded, so a request started once this
    // returns finds the channel already claimed. This is EXPECT rather than ASSERT because ASSERT
    // cannot be used in a function that returns a value.
    EXPECT_TRUE(eventually([&] { return leader.output().find("ready ") != std::string::npos; })) << leader.output();
    return leader;
  }

  // Runs a driver request to its end: (exit status, output).
  std::pair<int, std::string> request(const std::string& json) {
    Child c = Child::start({CORE_DRIVER_PATH, data.string(), "request", json}, next_out());
    // The driver exits with 0 when it got a response, even one whose JSON is an "Error"; with 1
    // when coordination or the transport failed; and with 2 when the request text could not be
    // read. Tests of refused commands must therefore look at the output, not at the status.
    const int status = c.wait();
    return {status, c.output()};
  }

  std::string socket_path() {
    std::error_code ec;
    fs::create_directories(data, ec);
    return channel_socket_path(*ipc_channel_name(data), data).string();
  }

  std::string logs() {
    std::string all;
    // Directory order is unspecified, so callers may search the joined text for a line but must
    // not rely on the order of lines from different processes. The driver flushes its log at every
    // level, which lets a running process be inspected too.
    for (const auto& e : fs::directory_iterator(data)) {
      if (e.path().filename().string().rfind("driver-", 0) == 0) all += read_all(e.path());
    }
    return all;
  }

  // Runs a python3 script with the socket path as its argument; returns its output.
  std::string python(const std::string& script, const std::vector<std::string>& prefix = {},
                     const std::string& interpreter = "python3") {
    // The script goes to a file with mode 0644 so that an interpreter running as another user can
    // read it; the caller must still open up the temporary directory. The prefix comes before the
    // interpreter, so kAsNobody turns the command into "setpriv ... -- /usr/bin/python3
    // script-N.py <socket>".
    const fs::path file = tmp.path() / ("script-" + std::to_string(++outputs) + ".py");
    write_all(file, script);
    ::chmod(file.c_str(), 0644);
    std::vector<std::string> args = prefix;
    args.insert(args.end(), {interpreter, file.string(), socket_path()});
    Child c = Child::start(args, next_out());
    c.wait();
    return c.output();
  }
};

TEST_F(Processes, OneLeaderOneFollower) {
  Child leader = start_leader();
  EXPECT_NE(leader.output().find("role=leader"), std::string::npos);
  const std::string owner = read_all(data / "instance-owner.txt");
  // The owner file holds two lines, the leader's process id and its channel name.
  // OwnerFile::hold() forges the same format.
  EXPECT_EQ(owner, std::to_string(leader.pid) + "\n" + *ipc_channel_name(data) + "\n");
  auto [status, out] = request(R"({"LaunchCoreApp":{"app":"ms","path":"a b"}})");
  EXPECT_EQ(status, 0);
  EXPECT_NE(out.find("role=follower"), std::string::npos) << out;
  EXPECT_NE(out.find(R"({"Success":{"message":"vorn://ms/?path=a%20b"}})"), std::string::npos) << out;
  auto [s2, out2] = request(R"({"ReadFile":{"path":"x"}})");
  EXPECT_NE(out2.find(R"({"Error":{"message":"Workspace error: No current space. Run 'use <space-path>' first."}})"),
            std::string::npos)
      << out2;
  // The leader has to be gone before the next request starts, or that process would join it and
  // print role=follower.
  EXPECT_EQ(leader.wait(), 0);
  // The next process leads at once; the stale socket file is replaced.
  auto [s3, out3] = request(R"("GetSyncStatus")");
  EXPECT_NE(out3.find("role=leader"), std::string::npos) << out3;
  EXPECT_NE(out3.find(R"({"SyncStatus":{"status":"not started","peers":0}})"), std::string::npos) << out3;
}

TEST_F(Processes, RawSocketFromPython) {
  if (!have_python()) VORN_SKIP_WITHOUT_PEER("python3 is not available");
  Child leader = start_leader();
  // Frames are a 4-byte big-endian length followed by JSON. The log checks below count connections
  // in the order they are opened: a is 1, b is 2, c is 3. A conn() added before them would shift
  // those numbers. The b connection sends a bare header, so it has to be turned away on the
  // declared length alone.
  const std::string out = python(R"PY(
import socket, struct, sys, os, signal
path = sys.argv[1]
def conn():
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(20)
    s.connect(path)
    return s
def frame(body):
    return struct.pack(">I", len(body)) + body
def read_frame(s):
    head = b""
    while len(head) < 4:
        chunk = s.recv(4 - len(head))
        if not chunk:
            return None
        head += chunk
    n = struct.unpack(">I", head)[0]
    body = b""
    while len(body) < n:
        chunk = s.recv(n - len(body))
        if not chunk:
            break
        body += chunk
    return head, body
def closed(s):
    try:
        return s.recv(1) == b""
    except ConnectionResetError:
        return True
a = conn()
a.sendall(frame(b'{"id":7,"message":"Ping","sent_at_ms":1}'))
head, body = read_frame(a)
print("pong", head.hex(), body.decode())
a.sendall(frame(b'{"id":8,"message":"Ping"}'))
print("again", read_frame(a)[1].decode())
a.sendall(frame(b'{"id":9,"message":"Pong"}') + frame(b'{"id":3,"message":{"Command":"ListSpaces"},"sent_at_ms":5}'))
print("command", read_frame(a)[1].decode())
b = conn()
b.sendall(struct.pack(">I", 16777217))
print("too large closed", closed(b))
c = conn()
c.sendall(frame(b'garbage'))
print("garbage closed", closed(c))
d = conn()
d.sendall(frame(b'"Shutdown"'.replace(b'"Shutdown"', b'{"id":1,"message":"Shutdown"}')))
print("shutdown closed", closed(d))
a.sendall(frame(b'{"id":10,"message":{"Command":{"ConnectToPeer":{"peer_id":"abc"}}}}'))
print("connect", read_frame(a)[1].decode())
pid = os.fork()
if pid == 0:
    k = conn()
    k.sendall(struct.pack(">I", 100) + b"0123456789")
    os.kill(os.getpid(), signal.SIGKILL)
os.waitpid(pid, 0)
e = conn()
e.sendall(frame(b'{"id":1,"message":"Ping"}'))
print("after kill", read_frame(e)[1].decode())
a.sendall(frame(b'{"id":11,"message":"Ping"}'))
print("first still", read_frame(a)[1].decode())
)PY");
  // The header 0000002b is 43, the byte length of the JSON that follows it.
  EXPECT_NE(out.find(R"(pong 0000002b {"id":7,"message":"Pong","sent_at_ms":null})"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(again {"id":8,"message":"Pong","sent_at_ms":null})"), std::string::npos) << out;
  // The Pong with id 9 was sent in the same write, ahead of this command. That the next frame read
  // carries id 3 shows that a Pong draws no reply and that two frames arriving together are split
  // correctly.
  EXPECT_NE(out.find(R"(command {"id":3,"message":{"Response":{"SpacesList":{"spaces":[]}}},"sent_at_ms":null})"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("too large closed True"), std::string::npos) << out;
  EXPECT_NE(out.find("garbage closed True"), std::string::npos) << out;
  EXPECT_NE(out.find("shutdown closed True"), std::string::npos) << out;
  EXPECT_NE(
      out.find(
          R"(connect {"id":10,"message":{"Response":{"Error":{"message":"Sync error: Sync not started. Run 'use <space-path>' first."}}},"sent_at_ms":null})"),
      std::string::npos)
      << out;
  EXPECT_NE(out.find(R"(after kill {"id":1,"message":"Pong","sent_at_ms":null})"), std::string::npos) << out;
  // The killed child had inherited a copy of this socket through fork. Its death closes just that
  // copy, so the first connection must still answer.
  EXPECT_NE(out.find(R"(first still {"id":11,"message":"Pong","sent_at_ms":null})"), std::string::npos) << out;
  const std::string log = logs();
  EXPECT_NE(log.find("[warning] IPC connection 2 error: Protocol error: Message too large: 16777217 bytes"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("IPC connection 3 error: Serialization error: "), std::string::npos) << log;
  EXPECT_NE(log.find("error: Protocol error: Truncated message: declared 100 bytes, received 10"), std::string::npos)
      << log;
  EXPECT_NE(log.find("op=ipc_escalating_command connection=1 command=Discriminant(12)"), std::string::npos) << log;
  EXPECT_EQ(log.find("command=Discriminant(5)"), std::string::npos);
  EXPECT_EQ(leader.wait(), 0);
}

// Makes the test process itself the owner of the data directory: it holds the instance lock and
// publishes an owner file of its choosing, so a driver started meanwhile cannot lead and has to
// act on what that file says.
class OwnerFile : public Processes {
 protected:
  std::optional<platform::FileLock> held;
  void hold(const std::string& owner) {
    fs::create_directories(data);
    held.emplace(*platform::FileLock::acquire(data / "instance.lock", platform::LockMode::Exclusive,
                                              platform::LockWait::NoWait, true));
    write_all(data / "instance-owner.txt", owner);
  }
};

TEST_F(OwnerFile, RefusalsAsTheProcessPrintsThem) {
  struct Case {
    std::string owner;
    std::string error;
  };
  // The second line of the owner file decides the outcome: absent, there is no address to dial;
  // naming a pipe on another machine, it is refused outright; local in form but served by nobody,
  // it is retried until the attempts run out. Backslashes in the second message appear doubled
  // because the driver prints the error in its debug form.
  const Case cases[] = {
      {"42\n",
       "Error: Io(Custom { kind: TimedOut, error: \"the data directory is locked but its owner published no IPC "
       "address\" })"},
      {"42\n\\\\server\\pipe\\x\n", "Error: Io(Custom { kind: InvalidData, error: \"" + data.string() +
                                        " published a channel we will not dial (\\\\\\\\server\\\\pipe\\\\x); "
                                        "refusing to connect\" })"},
      {"42\n\\\\.\\pipe\\vorn-0000000000000000\n",
       "Error: Io(Custom { kind: TimedOut, error: \"" + data.string() +
           " is owned by a process that never answered (40 attempts). Stop any stale vorn process using it.\" })"},
  };
  for (const auto& c : cases) {
    hold(c.owner);
    auto [status, out] = request(R"("ListSpaces")");
    EXPECT_EQ(status, 1) << out;
    EXPECT_NE(out.find(c.error), std::string::npos) << out;
    // Release before the next hold(): emplace() evaluates acquire() while the old lock would still
    // be held, and NoWait does not wait for it.
    held.reset();
  }
}

// Runs as "nobody" under setpriv; skipped unless the test runs as root and setpriv exists.
// The other user needs a python3 it may run (not one under root's home).
const char* kSystemPython = "/usr/bin/python3";
bool can_switch_user() {
  return ::geteuid() == 0 && std::system("command -v setpriv >/dev/null 2>&1") == 0 &&
         ::access(kSystemPython, X_OK) == 0;
}
// The closing "--" ends setpriv's own options, so whatever is appended is taken as the command.
// Clearing the groups drops root's supplementary groups, which could otherwise still grant access.
const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--"};

TEST_F(Processes, AnotherUserIsRefusedEvenWithLooseModes) {
  if (!can_switch_user()) VORN_SKIP_WITHOUT_PEER("needs root, setpriv and /usr/bin/python3 to act as another user");
  // The leader must be up first, since the socket whose mode is loosened below exists once it
  // listens. With every mode open, file permissions no longer stop the stranger and the refusal
  // has to come from the leader.
  Child leader = start_leader();
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(run_dir.c_str(), 0777);
  ::chmod((run_dir / "vorn").c_str(), 0777);
  ::chmod(socket_path().c_str(), 0777);
  const std::string out = python(R"PY(
import socket, struct, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.settimeout(20)
s.connect(sys.argv[1])
try:
    s.sendall(struct.pack(">I", 25) + b'{"id":7,"message":"Ping"}')
    print("answer", s.recv(100))
except (ConnectionResetError, BrokenPipeError):
    print("answer reset")
)PY",
                                 kAsNobody, kSystemPython);
  // Either ending is a refusal: an orderly close reads as b'', while a close with the request
  // still unread can show as a reset. connect() stands outside the try, so failing to reach the
  // socket prints neither and fails the test.
  EXPECT_TRUE(out.find("answer b''") != std::string::npos || out.find("answer reset") != std::string::npos) << out;
  EXPECT_TRUE(eventually([&] { return logs().find("op=ipc_client_refused") != std::string::npos; }, 20s)) << logs();
  // The leader goes on serving its own user.
  auto [status, answer] = request(R"("GetSyncStatus")");
  EXPECT_NE(answer.find("role=follower"), std::string::npos) << answer;
  EXPECT_EQ(leader.wait(), 0);
}

TEST_F(OwnerFile, AServerOfAnotherUserIsNotFollowed) {
  if (!can_switch_user()) VORN_SKIP_WITHOUT_PEER("needs root, setpriv and /usr/bin/python3 to act as another user");
  // A process of another user serves the published name.
  ::chmod(tmp.path().c_str(), 0755);
  ::chmod(run_dir.c_str(), 0777);
  // No leader has run here to create this directory, and the other user needs write access to it
  // to bind a socket.
  fs::create_directories(run_dir / "vorn");
  ::chmod((run_dir / "vorn").c_str(), 0777);
  const std::string name = "\\\\.\\pipe\\vorn-stranger";
  hold("42\n" + name + "\n");
  const fs::path sock = channel_socket_path(name, data);
  const fs::path script = tmp.path() / "serve.py";
  // Accepts connections but never answers. "listening" is printed after listen(), so once the test
  // sees it a client can connect. The loop ends after 30 seconds without a new client.
  write_all(script, R"PY(
import socket, sys, time
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1])
s.listen(64)
print("listening", flush=True)
s.settimeout(30)
try:
    while True:
        c, _ = s.accept()
except Exception:
    pass
)PY");
  std::vector<std::string> args = kAsNobody;
  ::chmod(script.c_str(), 0644);
  args.insert(args.end(), {kSystemPython, script.string(), sock.string()});
  Child stranger = Child::start(args, next_out());
  ASSERT_TRUE(eventually([&] { return stranger.output().find("listening") != std::string::npos; }))
      << stranger.output();
  auto [status, out] = request(R"("ListSpaces")");
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("never answered (40 attempts)"), std::string::npos) << out;
  // The printed error is the same as for a channel nobody serves; this log line proves that the
  // stranger was reached and rejected for its user.
  EXPECT_NE(logs().find("is served by a process of another user"), std::string::npos);
}

}  // namespace
}  // namespace vorn::core

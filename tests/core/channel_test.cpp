// The control channel inside one process: names, frames, the listener and the client, the
// coordination's outcomes and the follower's transport.

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/codec.hpp"
#include "core/instance_lock.hpp"
#include "core/ipc_channel.hpp"
#include "core/ipc_server.hpp"
#include "core/ipc_transport.hpp"
#include "core/process_coordinator.hpp"
#include "platform/file_lock.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"

namespace vorn::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::TempDir;
using test::write_all;

runtime::RuntimeOptions options() {
  runtime::RuntimeOptions o;
  o.worker_threads = 2;
  o.blocking_threads = 4;
  return o;
}

// Gives a test its own socket folder and data directory, so channels from separate tests cannot
// meet. Members are destroyed in reverse order, so the runtime goes before the two directories
// that its coroutines may still use.
class Channel : public ::testing::Test {
 protected:
  TempDir run_dir{"vorn-core-run"};
  TempDir data{"vorn-core-data"};
  test::EnvGuard env;
  std::unique_ptr<runtime::Runtime> rt = runtime::Runtime::create(options()).value();

  Channel() {
    ::chmod(run_dir.path().c_str(), 0700);
    // Channel code looks for its socket folder through this variable, so it has to be set before a
    // test body creates a listener, a coordinator or a client.
    env.set("XDG_RUNTIME_DIR", run_dir.str().c_str());
  }
  ~Channel() override { rt->shutdown(); }

  // Blocks the test thread until the coroutine has finished on the runtime. The result checked
  // here is the one from block_on; an error carried inside T is left for the caller to check.
  template <class T>
  T run(asio::awaitable<T> aw) {
    auto r = rt->block_on(std::move(aw));
    EXPECT_TRUE(r.has_value());
    return std::move(*r);
  }
};

// Needs a file system that tells "Data" from "data", since the two folders must be different
// directories for their names to differ.
TEST(ChannelName, DerivedFromTheCanonicalPathWithCaseKept) {
  TempDir root{"vorn-core-name"};
  fs::create_directories(root.path() / "Data");
  fs::create_directories(root.path() / "data");
  auto a = ipc_channel_name(root.path() / "Data");
  auto b = ipc_channel_name(root.path() / "data");
  // Spells the first folder by way of its sibling. Both spellings must give one name, or two
  // processes opening the same directory differently would miss each other.
  auto a2 = ipc_channel_name(root.path() / "data" / ".." / "Data");
  ASSERT_TRUE(a && b && a2);
  // The fixed prefix takes 14 characters and 16 lowercase hex digits follow, which makes 30; the
  // search below therefore starts at index 14.
  EXPECT_EQ(a->size(), 30u);
  EXPECT_EQ(a->rfind("\\\\.\\pipe\\vorn-", 0), 0u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef", 14), std::string::npos);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*a, *a2);
  auto missing = ipc_channel_name(root.path() / "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, IpcError::Kind::Io);
}

// The prefix is matched without regard to case and must name the local machine. What follows has
// to be a single non-empty component: separators, spaces and the special names "." and ".." are
// refused.
TEST(ChannelName, DialableNames) {
  const std::pair<const char*, bool> cases[] = {
      {"\\\\.\\pipe\\vorn-0123456789abcdef", true},
      {"\\\\.\\PIPE\\x", true},
      {"\\\\.\\pipe\\a.b_c-D", true},
      {"\\\\.\\pipe\\", false},
      {"\\\\.\\pipe\\a\\b", false},
      {"\\\\server\\pipe\\x", false},
      {"\\\\.\\pipe\\.", false},
      {"\\\\.\\pipe\\..", false},
      {"\\\\.\\pipe\\a/b", false},
      {"\\\\.\\pipe\\a b", false},
      {"/tmp/x.sock", false},
  };
  for (const auto& [name, dialable] : cases) EXPECT_EQ(is_dialable_pipe_name(name), dialable) << name;
}

TEST(ChannelErrors, DisplayAndDebugForms) {
  EXPECT_EQ(IpcError::protocol("Message too large: 16777217 bytes").display(),
            "Protocol error: Message too large: 16777217 bytes");
  // The debug form quotes its text and escapes quotes and newlines, so the message stays on one
  // line in a log.
  EXPECT_EQ(IpcError::protocol("a \"b\"\n").debug(), "ProtocolError(\"a \\\"b\\\"\\n\")");
  EXPECT_EQ(IpcError::from_io(IoFailure::custom(IoKind::TimedOut, "t")).debug(),
            "Io(Custom { kind: TimedOut, error: \"t\" })");
  EXPECT_EQ(IpcError::from_io(IoFailure::os(2)).debug(),
            "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })");
  EXPECT_EQ(IpcError::from_io(IoFailure::os(2)).display(), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(CoreError::sync("x").debug(), "SyncError(\"x\")");
  EXPECT_EQ(CoreError::path_strip().display(), "Path strip error: prefix not found");
  EXPECT_EQ(CoreError::ipc("y").display(), "IPC error: y");
}

// Frames read from raw bytes written on the other end of a socket pair.
class Frames : public Channel {
 protected:
  // Sends the bytes through a socket pair and reads one frame from the other end. An error fills
  // the outer layer of the result, while an empty inner optional means the stream ended without a
  // frame. Writing happens on its own thread because a large body does not fit in the socket
  // buffer, and send would block before any reading began.
  std::expected<std::optional<IpcEnvelope>, IpcError> read_after(std::string bytes) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    std::thread writer([fd = fds[1], bytes] {
      std::size_t off = 0;
      while (off < bytes.size()) {
        // send may accept part of the data, hence the loop. The reader can close early, as when it
        // refuses a length; MSG_NOSIGNAL turns that into a failed send instead of a SIGPIPE that
        // would kill the test process.
        const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });
    // The descriptor is passed as a parameter so that it is copied into the coroutine frame; a
    // capture would stay in the lambda object.
    auto result = run([](int fd) -> asio::awaitable<std::expected<std::optional<IpcEnvelope>, IpcError>> {
      auto connection = IpcConnection::adopt(fd);
      co_return co_await connection->read_frame();
    }(fds[0]));
    // Joining comes after the read, since joining first could wait forever on a writer whose
    // buffer is full. Leaving without a join would terminate the process.
    writer.join();
    return result;
  }
  // Builds the four-byte length, highest byte first: 300 becomes 00 00 01 2C.
  static std::string header(std::uint32_t n) {
    return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                       static_cast<char>(n)};
  }
};

TEST_F(Frames, ReadingRules) {
  const std::string ping = R"({"id":7,"message":"Ping"})";
  auto ok = read_after(header(static_cast<std::uint32_t>(ping.size())) + ping);
  ASSERT_TRUE(ok && *ok);
  EXPECT_EQ((*ok)->id, 7u);

  // A stream that ends inside the header counts as a plain end, not an error. The explicit length
  // 2 keeps the zero bytes, which would otherwise end the string at once.
  auto ended = read_after(std::string("\0\0", 2));
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->has_value());

  // One byte over the limit of 16 * 1024 * 1024 = 16777216. No body is sent, so the refusal has to
  // come from the header alone, before any attempt to read the body.
  auto too_large = read_after(header(16777217));
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().display(), "Protocol error: Message too large: 16777217 bytes");

  // Once the header is complete, a missing part of the body is an error, unlike the cut header
  // above.
  auto truncated = read_after(header(100) + std::string(10, 'x'));
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().display(), "Protocol error: Truncated message: declared 100 bytes, received 10");

  // Zero is an acceptable length for the frame; the failure comes later, because an empty body is
  // not JSON.
  auto empty = read_after(header(0));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, IpcError::Kind::Serialization);

  // The largest body is read (and then refused only as JSON).
  auto largest = read_after(header(16777216) + std::string(16777216, ' '));
  ASSERT_FALSE(largest);
  EXPECT_EQ(largest.error().kind, IpcError::Kind::Serialization);
}

TEST(ReplyBody, AnswersTooLargeForAFrameBecomeAnError) {
  // The content alone fills the largest body, so the JSON around it pushes the answer over the
  // limit. The replacement error keeps id 5, which lets the reply still be matched to its request.
  const std::string big(kMaxFrameBody, 'x');
  const std::string body = reply_body(5, CommandResponse::FileContent{big});
  EXPECT_EQ(
      body,
      R"J({"id":5,"message":{"Response":{"Error":{"message":"the answer is larger than the control channel carries (16 MiB)"}}},"sent_at_ms":null})J");
  EXPECT_EQ(reply_body(5, CommandResponse::Success{"ok"}),
            R"({"id":5,"message":{"Response":{"Success":{"message":"ok"}}},"sent_at_ms":null})");
}

TEST_F(Channel, ListenerRefusesUnsafeFoldersAndStrangers) {
  const std::string name = *ipc_channel_name(data.path());
  // A folder open to others is refused.
  fs::create_directories(run_dir.path() / "vorn");
  ::chmod((run_dir.path() / "vorn").c_str(), 0755);
  auto open = run([](std::string n, fs::path d) -> asio::awaitable<bool> {
    co_return PipeListener::create_first_instance(n, d).has_value();
  }(name, data.path()));
  EXPECT_FALSE(open);
  ::chmod((run_dir.path() / "vorn").c_str(), 0700);

  // A stale file is replaced; a served name is refused.
  const fs::path sock = channel_socket_path(name, data.path());
  write_all(sock, "");
  // The path must be free again, because bind fails on a name that already exists, whatever kind
  // of file it is.
  fs::remove(sock);
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // bound, never listening: a stale file
  }
  // The three findings are joined into one string so a single comparison covers them. The first
  // listener stays alive while the second is tried, and the mode is read before close because
  // close removes the socket file.
  auto outcome = run([](std::string n, fs::path d) -> asio::awaitable<std::string> {
    auto first = PipeListener::create_first_instance(n, d);
    if (!first) co_return "first failed: " + first.error().display();
    auto second = PipeListener::create_first_instance(n, d);
    std::string out = second ? std::string("second bound") : second.error().display();
    struct stat st {};
    ::stat((*first)->socket_path().c_str(), &st);
    out += (st.st_mode & 0777) == 0600 ? " mode=0600" : " mode=other";
    (*first)->close();
    out += fs::exists((*first)->socket_path()) ? " left" : " removed";
    co_return out;
  }(name, data.path()));
  EXPECT_EQ(outcome, "IO error: Address already in use (os error 98) mode=0600 removed");

  // A client finds nothing there at once.
  auto dial = run([](std::string n, fs::path d) -> asio::awaitable<std::string> {
    auto c = co_await connect_pipe_client(n, d);
    co_return c ? std::string("connected") : c.error().display();
  }(name, data.path()));
  EXPECT_EQ(dial, "IO error: No such file or directory (os error 2)");
}

TEST_F(Channel, TooLongASocketPathIsAClearError) {
  // A Unix socket path has room for 108 bytes on Linux, so a folder name of 120 characters is too
  // long by itself. The folder is created with owner-only rights so that length remains the reason
  // for the refusal.
  env.set("XDG_RUNTIME_DIR", (run_dir.path() / std::string(120, 'r')).c_str());
  fs::create_directories(run_dir.path() / std::string(120, 'r'));
  ::chmod((run_dir.path() / std::string(120, 'r')).c_str(), 0700);
  auto text = run([](fs::path d) -> asio::awaitable<std::string> {
    auto l = PipeListener::create_first_instance(*ipc_channel_name(d), d);
    co_return l ? std::string("bound") : l.error().display();
  }(data.path()));
  EXPECT_NE(text.find("is longer than a local socket name may be"), std::string::npos) << text;
}

// Two coordinators share one data directory. The first to coordinate takes the lock and serves;
// the second finds the lock held and connects to it, so the order of the two calls decides the
// roles.
TEST_F(Channel, LeaderAndFollowerInOneProcess) {
  log::Capture capture;
  auto leader_core = make_vorn_core(data.path(), {}, nullptr);
  auto follower_core = make_vorn_core(data.path(), {}, nullptr);
  auto leader = std::make_unique<ProcessCoordinator>(leader_core);
  auto follower = std::make_unique<ProcessCoordinator>(follower_core);
  ASSERT_TRUE(run(leader->coordinate()));
  EXPECT_TRUE(leader->is_leader());
  // The owner file holds the process id on its first line and the channel name on its second,
  // which is where a follower learns what to dial.
  const std::string owner = test::read_all(data.path() / "instance-owner.txt");
  EXPECT_EQ(owner, std::to_string(::getpid()) + "\n" + *leader->pipe_name() + "\n");
  ASSERT_TRUE(run(follower->coordinate()));
  EXPECT_FALSE(follower->is_leader());
  EXPECT_TRUE(capture.has_code("instance_lock_acquired"));
  EXPECT_TRUE(capture.has_code("instance_lock_held"));

  auto transport = follower->transport();
  auto answer = run(transport->execute(CommandRequest::LaunchCoreApp{"ms", "a b"}));
  ASSERT_TRUE(answer);
  EXPECT_EQ(std::get<CommandResponse::Success>(answer->value).message, "vorn://ms/?path=a%20b");
  // A command that fails is still a delivered answer: the transport reports success and the error
  // sits inside the response.
  auto failed = run(transport->execute(CommandRequest::ReadFile{"x"}));
  ASSERT_TRUE(failed);
  EXPECT_EQ(std::get<CommandResponse::Error>(failed->value).message,
            "Workspace error: No current space. Run 'use <space-path>' first.");
  // A relative path travels as an absolute one.
  TempDir space{"vorn-core-space"};
  write_all(space.path() / ".vorn" / "workspace.json",
            R"({"id":"s-1","name":"demo","icon":"x","created_at":"2026-01-01T00:00:00Z"})");
  // The working directory belongs to the whole process. It is restored before the assertion,
  // because a failing ASSERT returns from the test and would leave later tests in the wrong
  // folder.
  const fs::path old_cwd = fs::current_path();
  fs::current_path(space.path().parent_path());
  auto set = run(transport->execute(CommandRequest::SetCurrentSpace{space.path().filename().string()}));
  fs::current_path(old_cwd);
  ASSERT_TRUE(set);
  EXPECT_EQ(std::get<CommandResponse::Success>(set->value).message, "Space context set to '" + space.str() + "'");

  // Shutdown drains the connected follower: it is answered until it idles, then closed.
  run([](ProcessCoordinator* c) -> asio::awaitable<bool> {
    co_await c->shutdown();
    co_return true;
  }(leader.get()));
  EXPECT_FALSE(fs::exists(channel_socket_path(*leader->pipe_name(), data.path())));
  // The first call after shutdown may meet the closed connection while writing or while reading,
  // so either text is accepted. By the second call the transport knows the connection is gone and
  // the message is fixed.
  auto after = run(transport->execute(CommandRequest::ListSpaces{}));
  ASSERT_FALSE(after);
  const std::string text = after.error().display();
  EXPECT_TRUE(text == "IPC error: Connection closed by leader" || text.rfind("IPC error: IO error: ", 0) == 0) << text;
  auto again = run(transport->execute(CommandRequest::ListSpaces{}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().display(), "IPC error: Connection closed by leader");
}

TEST_F(Channel, NotConnectedTransport) {
  log::Capture capture;
  // Built from the path alone, with no coordinator to connect it, so execute reports an error and
  // logs it.
  IpcTransport transport(data.path());
  auto r = run(transport.execute(CommandRequest::ListSpaces{}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "IPC error: not connected to the process that owns this data directory");
  EXPECT_TRUE(capture.has_code("ipc_transport_not_connected"));
}

// Plays the owning process: the test holds the lock itself and writes the owner file by hand,
// which forces coordinate onto the follower's path with whatever text a case needs.
class Owner : public Channel {
 protected:
  // Keeps the lock for the life of the fixture. As a member of the derived class it is destroyed
  // before the data directory, so the lock is released while its file still exists.
  std::optional<platform::FileLock> held;
  void hold_lock_with_owner(const std::string& owner_text) {
    held.emplace(*platform::FileLock::acquire(data.path() / "instance.lock", platform::LockMode::Exclusive,
                                              platform::LockWait::NoWait, true));
    write_all(data.path() / "instance-owner.txt", owner_text);
  }
  // Returns the debug form of the failure. An unexpected success gives an empty string, so the
  // caller's comparison fails as well.
  std::string coordinate_error(CoordinatorSettings settings = {}) {
    auto core = make_vorn_core(data.path(), {}, nullptr);
    ProcessCoordinator c(core, settings);
    auto r = run(c.coordinate());
    EXPECT_FALSE(r);
    return r ? std::string() : r.error().debug();
  }
};

TEST_F(Owner, OnlyThePidLine) {
  hold_lock_with_owner("123\n");
  EXPECT_EQ(coordinate_error(),
            "Io(Custom { kind: TimedOut, error: \"the data directory is locked but its owner published no IPC "
            "address\" })");
}

TEST_F(Owner, AChannelOnAnotherMachine) {
  log::Capture capture;
  hold_lock_with_owner("123\n\\\\server\\pipe\\x\n");
  // The debug form doubles each backslash and the C++ literal doubles it again, so the two leading
  // backslashes of the name appear as eight here.
  EXPECT_EQ(coordinate_error(), "Io(Custom { kind: InvalidData, error: \"" + data.str() +
                                    " published a channel we will not dial (\\\\\\\\server\\\\pipe\\\\x); refusing "
                                    "to connect\" })");
  EXPECT_TRUE(capture.has_code("instance_owner_name_rejected"));
}

TEST_F(Owner, AnUnservedNameIsAskedFortyTimes) {
  log::Capture capture;
  // The spaces and the carriage return around the name must be trimmed before it is checked, as a
  // name containing a space is not dialable. What remains is well formed, but nothing listens on
  // it.
  hold_lock_with_owner("123\n  \\\\.\\pipe\\vorn-00000000deadbeef \r\n");
  CoordinatorSettings fast;
  // Shortens the wait between attempts, so forty of them add about 200 ms of pauses.
  fast.dial_pause = 5ms;
  EXPECT_EQ(coordinate_error(fast), "Io(Custom { kind: TimedOut, error: \"" + data.str() +
                                        " is owned by a process that never answered (40 attempts). Stop any stale "
                                        "vorn process using it.\" })");
  EXPECT_EQ(capture.count_code("instance_owner_unreachable"), 40u);
}

}  // namespace
}  // namespace vorn::core

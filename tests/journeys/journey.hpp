#pragma once

// What the journeys share: devices that are real `vorn_cli` processes, each with a data
// directory, a home and a runtime folder of its own, listening on 127.0.0.1 and told where the
// devices it knows listen (VORN_DATA_DIR, VORN_LISTEN, VORN_PEERS); one-shot commands sent to a
// device's daemon; waits for a condition; and the oracle every journey ends with: the same
// sha256 for every file outside ".vorn" on every device, and `doctor --compare` reporting that
// each pair of devices agrees.
//
// A journey is a TEST_F of `Journey`:
//
//   Device& a = add_device("a");
//   Device& b = add_device("b");
//   knows(a, b);                      // each gets the other's address
//   create_space(a, "demo");           // `create demo --path <a's space>`
//   serve(a, a.space);                 // `serve --space ...`, waits for the banner
//   serve(b);                          // `serve` without a space
//   pair(b, a);                        // b connects to a, both accept the same PIN
//   accept_offer(b, a, b.space);       // b accepts a's space and serves it
//   write(a, "x.txt", "x");            // ... changes ...
//   oracle({&a, &b});
//
// Waits poll; `kPatience` bounds each. Nothing here depends on how fast a machine is, only on
// things happening within that bound.

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "crdt/endpoint_key.hpp"
#include "peernet/peernet.hpp"
#include "support/build_paths.hpp"
#include "support/free_port.hpp"
#include "support/test_support.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"

extern char** environ;

namespace vorn::journey {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The longest any one wait lasts.
inline constexpr std::chrono::seconds kPatience{60};

inline bool in_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

struct Outcome {
  int status = -1;
  std::string out, err;
  std::string text() const { return out + err; }
};

// One `vorn_cli` process: its standard output and error in files, its standard input a pipe
// (closed at once unless kept), or all three on a pseudo-terminal. Killed and reaped when the
// handle goes.
class Program {
 public:
  struct Options {
    std::map<std::string, std::string> env;  // set on top of this process's (VORN_* removed first)
    fs::path out, err;                       // where the streams go (a terminal: `out` gets a copy)
    bool keep_stdin = false;
    bool terminal = false;
    std::vector<std::string> prefix;  // run under this command line ("ip netns exec <ns>")
  };

  Program(const std::vector<std::string>& args, Options options) : options_(std::move(options)) {
    std::vector<std::string> argv_text = options_.prefix;
    argv_text.push_back(VORN_CLI_PATH);
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      if (entry.starts_with("VORN_") || entry.starts_with("HOME=") || entry.starts_with("XDG_")) continue;
      env_text.emplace_back(entry);
    }
    for (const auto& [k, v] : options_.env) env_text.push_back(k + "=" + v);
    std::vector<char*> argv, envp;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);

    if (options_.terminal) {
      int master = -1;
      pid_ = ::forkpty(&master, nullptr, nullptr, nullptr);
      if (pid_ == 0) {
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
      }
      terminal_ = master;
      reader_ = std::thread([this] { read_terminal(); });
      return;
    }
    int in_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in_pipe[0], 0);
      const int o = ::open(options_.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(options_.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(o, 1);
      ::dup2(e, 2);
      ::execvpe(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in_pipe[0]);
    stdin_ = in_pipe[1];
    if (!options_.keep_stdin) close_stdin();
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (pid_ > 0 && !done_) {
      ::kill(pid_, SIGKILL);
      (void)wait(5s);
    }
    close_stdin();
    if (reader_.joinable()) reader_.join();
    if (terminal_ >= 0) ::close(terminal_);
  }

  pid_t pid() const { return pid_; }
  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void signal(int sig) const {
    if (pid_ > 0 && !done_) ::kill(pid_, sig);
  }
  bool running() {
    if (done_) return false;
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      done_ = true;
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return false;
    }
    return true;
  }
  // Waits for the end (killing the process after `limit`) and reads its streams.
  Outcome wait(std::chrono::seconds limit = kPatience) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (running()) {
      if (std::chrono::steady_clock::now() > end) {
        ::kill(pid_, SIGKILL);
        int st = 0;
        ::waitpid(pid_, &st, 0);
        done_ = true;
        status_ = 128 + SIGKILL;
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    Outcome o;
    o.status = status_;
    o.out = out();
    o.err = options_.terminal ? std::string() : test::read_all(options_.err);
    return o;
  }
  std::string out() const {
    if (options_.terminal) {
      std::lock_guard lock(mutex_);
      return screen_;
    }
    return test::read_all(options_.out);
  }
  std::string err() const { return options_.terminal ? std::string() : test::read_all(options_.err); }
  // Types one line on the terminal, or writes it to the standard input pipe.
  bool type(std::string_view line) {
    std::string text(line);
    text.push_back(options_.terminal ? '\r' : '\n');
    const int fd = options_.terminal ? terminal_ : stdin_;
    return fd >= 0 && ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  }

 private:
  void read_terminal() {
    char buffer[4096];
    for (;;) {
      const ssize_t got = ::read(terminal_, buffer, sizeof buffer);
      if (got <= 0) return;
      std::lock_guard lock(mutex_);
      screen_.append(buffer, static_cast<std::size_t>(got));
      if (!options_.out.empty()) {
        std::ofstream copy(options_.out, std::ios::binary | std::ios::app);
        copy.write(buffer, got);
      }
    }
  }

  Options options_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int terminal_ = -1;
  bool done_ = false;
  int status_ = -1;
  std::thread reader_;
  mutable std::mutex mutex_;
  std::string screen_;
};

// One device: everything of it lives under `home`.
struct Device {
  std::string name;
  fs::path home;
  fs::path data;                    // VORN_DATA_DIR
  fs::path space;                   // the folder it serves (a journey may choose another)
  std::string listen;               // VORN_LISTEN ("127.0.0.1:<port>"; empty: any address, any port)
  std::string id;                   // its endpoint id, known before it first starts
  std::vector<std::string> peers;   // VORN_PEERS entries
  std::vector<std::string> prefix;  // the command line it runs under (a network namespace)
  std::unique_ptr<Program> daemon;
  int runs = 0;
  std::size_t offers = 0;  // space offers answered so far by this daemon

  std::string short_id() const { return id.substr(0, 8); }
  fs::path at(const fs::path& relative) const { return space / relative; }
  std::string log() const { return test::read_all(data / "vorn.log"); }
  std::string daemon_output() const { return daemon ? daemon->out() + daemon->err() : std::string(); }
  bool daemon_said(std::string_view text) const { return daemon_output().find(text) != std::string::npos; }
  bool logged(std::string_view text) const { return log().find(text) != std::string::npos; }

  std::map<std::string, std::string> env() const {
    std::string peer_list;
    for (const auto& p : peers) peer_list += (peer_list.empty() ? "" : ",") + p;
    return {{"VORN_DATA_DIR", data.string()},
            {"HOME", (home / "home").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()},
            {"XDG_RUNTIME_DIR", (home / "run").string()},
            {"VORN_LISTEN", listen},
            {"VORN_PEERS", peer_list}};
  }
};

// The sha256 of every file of a space outside ".vorn", by relative path; a folder is "<path>/"
// with an empty digest (so that empty folders count too).
inline std::map<std::string, std::string> space_digests(const fs::path& space) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(space, fs::directory_options::none, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path relative = fs::relative(it->path(), space, ec);
    if (relative.begin() != relative.end() && *relative.begin() == ".vorn") {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_directory()) {
      out[relative.generic_string() + "/"] = "";
    } else if (it->is_regular_file()) {
      const util::Digest32 digest = util::sha256(test::read_all(it->path()));
      out[relative.generic_string()] = util::to_hex(std::span<const std::uint8_t>(digest));
    }
  }
  return out;
}

inline std::string describe(const std::map<std::string, std::string>& digests) {
  std::string out;
  for (const auto& [path, digest] : digests)
    out += "  " + path + (digest.empty() ? "" : "  " + digest.substr(0, 12)) + "\n";
  return out.empty() ? "  (nothing)\n" : out;
}

class Journey : public ::testing::Test {
 protected:
  test::TempDir root_{"vorn-journey"};
  std::deque<Device> devices_;
  int commands_ = 0;

  void TearDown() override {
    for (auto& d : devices_) {
      if (HasFailure()) {
        std::cerr << "---- device " << d.name << " (" << d.short_id() << ") daemon output, last part:\n"
                  << tail(d.daemon_output(), 3000) << "\n---- its log, last part:\n"
                  << tail(d.log(), 6000) << "\n";
      }
    }
    for (auto& d : devices_) stop(d, false);
    // VORN_JOURNEY_KEEP=<folder>: the devices' logs, outputs and spaces of a failed journey are kept
    // there.
    if (const char* keep = std::getenv("VORN_JOURNEY_KEEP"); keep && HasFailure()) {
      const fs::path to = fs::path(keep) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
      std::error_code ec;
      for (auto& d : devices_) {
        fs::create_directories(to / d.name, ec);
        fs::copy_file(d.data / "vorn.log", to / d.name / "vorn.log", fs::copy_options::overwrite_existing, ec);
        fs::copy(d.home / "io", to / d.name / "io", fs::copy_options::recursive | fs::copy_options::overwrite_existing,
                 ec);
        ec.clear();
        fs::copy(d.space, to / d.name / "space", fs::copy_options::recursive | fs::copy_options::overwrite_existing,
                 ec);
      }
    }
  }

  static std::string tail(const std::string& text, std::size_t n) {
    return text.size() <= n ? text : "…" + text.substr(text.size() - n);
  }

  // A new device on 127.0.0.1 with a port and an endpoint key of its own.
  Device& add_device(const std::string& name) {
    Device& d = devices_.emplace_back();
    d.name = name;
    d.home = root_.path() / name;
    d.data = d.home / "data";
    d.space = d.home / "space";
    for (const char* sub : {"data", "home", "config", "run", "io"}) fs::create_directories(d.home / sub);
    fs::permissions(d.home / "run", fs::perms::owner_all, fs::perm_options::replace);
    d.listen = "127.0.0.1:" + std::to_string(test::free_udp_port());
    const crdt::EndpointKey key = crdt::load_or_create_endpoint_key(d.data);
    d.id = peernet::EndpointKey(key.public_key).to_hex();
    return d;
  }

  // Each of the two is told where the other listens.
  void knows(Device& a, Device& b) {
    a.peers.push_back(b.id + "@" + b.listen);
    b.peers.push_back(a.id + "@" + a.listen);
  }

  Program::Options options_for(Device& d, const std::string& tag) {
    Program::Options o;
    o.env = d.env();
    o.out = d.home / "io" / (tag + ".out");
    o.err = d.home / "io" / (tag + ".err");
    o.prefix = d.prefix;
    return o;
  }

  // A one-shot command on the device (through its daemon when one runs).
  Outcome run(Device& d, const std::vector<std::string>& args, std::chrono::seconds limit = kPatience) {
    Program p(args, options_for(d, "cmd-" + std::to_string(commands_++)));
    return p.wait(limit);
  }
  // The same, expected to succeed; its standard output.
  std::string run_ok(Device& d, const std::vector<std::string>& args) {
    Outcome o = run(d, args);
    EXPECT_EQ(o.status, 0) << d.name << ": vorn_cli " << join(args) << "\n" << o.out << o.err;
    return o.out;
  }
  static std::string join(const std::vector<std::string>& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
  }

  void create_space(Device& d, const std::string& name) {
    fs::create_directories(d.space);
    run_ok(d, {"-o", "json", "create", name, "--path", d.space.string()});
  }

  // `serve` (with `--space` when a folder is given); waits for its banner.
  void serve(Device& d, std::optional<fs::path> space = std::nullopt) {
    std::vector<std::string> args;
    if (space) args = {"--space", space->string()};
    args.push_back("serve");
    d.daemon = std::make_unique<Program>(args, options_for(d, "daemon-" + std::to_string(d.runs++)));
    d.offers = 0;
    const bool up = eventually([&] { return d.daemon_said("Vorn daemon running.") || !d.daemon->running(); });
    ASSERT_TRUE(up && d.daemon->running()) << d.name << " did not start serving:\n" << d.daemon_output();
  }

  // Ctrl+C to the daemon and the wait for its end.
  void stop(Device& d, bool expect_clean = true) {
    if (!d.daemon) return;
    d.daemon->signal(SIGINT);
    Outcome o = d.daemon->wait(30s);
    if (expect_clean) {
      EXPECT_EQ(o.status, 0) << d.name << "'s daemon:\n" << o.out << o.err;
    }
    d.daemon.reset();
  }

  template <class Condition>
  static bool eventually(Condition condition, std::chrono::seconds limit = kPatience) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // Every PIN the device's daemon showed for pairing, in order.
  static std::vector<std::string> shown_pins(const Device& d) {
    static const std::regex pin("PIN Code: ([0-9]+)");
    std::vector<std::string> out;
    const std::string text = d.daemon_output();
    for (std::sregex_iterator it(text.begin(), text.end(), pin), end; it != end; ++it) out.push_back((*it)[1].str());
    return out;
  }
  static std::size_t count_of(const std::string& text, std::string_view what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size()) ++n;
    return n;
  }

  // `dialler` connects to `host`; both show the same PIN and both accept it.
  void pair(Device& dialler, Device& host) {
    const std::size_t dialler_before = shown_pins(dialler).size(), host_before = shown_pins(host).size();
    run_ok(dialler, {"-o", "json", "connect", host.id});
    ASSERT_TRUE(eventually([&] {
      return shown_pins(dialler).size() > dialler_before && shown_pins(host).size() > host_before;
    })) << "no PIN on "
        << dialler.name << " or " << host.name;
    ASSERT_EQ(shown_pins(dialler).back(), shown_pins(host).back()) << "the two devices show different PINs";
    run_ok(host, {"-o", "json", "pin", dialler.short_id(), "accept"});
    run_ok(dialler, {"-o", "json", "pin", host.short_id(), "accept"});
  }

  // `guest` is offered `host`'s space, accepts it into `target`, and then serves it.
  void accept_offer(Device& guest, Device& host, const fs::path& target) {
    ASSERT_TRUE(eventually([&] { return count_of(guest.daemon_output(), "Space Offer Received") > guest.offers; }))
        << guest.name << " was offered no space by " << host.name;
    ++guest.offers;
    run_ok(guest, {"-o", "json", "offer", host.short_id(), "accept", target.string()});
    guest.space = target;
    ASSERT_TRUE(eventually([&] { return guest.daemon_said("Now serving the space in " + target.string()); }))
        << guest.name << " does not serve the space it accepted";
  }

  // Waits until the device's log has been still for a moment: the sync writes of a change that
  // arrived are over. (An edit made to a file right after a peer's change to it was written there
  // can still be written over by the sync layer and never sent; a person's edit comes later than
  // that, and the journeys wait for it.)
  void settle(Device& d) {
    std::uintmax_t size = 0;
    auto still_since = std::chrono::steady_clock::now();
    (void)eventually([&] {
      std::error_code ec;
      const std::uintmax_t now_size = fs::file_size(d.data / "vorn.log", ec);
      const auto now = std::chrono::steady_clock::now();
      if (now_size != size) {
        size = now_size;
        still_since = now;
        return false;
      }
      return now - still_since >= 1500ms;
    });
  }

  // Writes (replaces) a file of the device's space.
  static void write(Device& d, const fs::path& relative, std::string_view bytes) {
    test::write_all(d.at(relative), bytes);
  }
  static std::string read(Device& d, const fs::path& relative) { return test::read_all(d.at(relative)); }

  // Waits until the device's file holds these bytes.
  bool arrives(Device& d, const fs::path& relative, std::string_view bytes) {
    return eventually([&] {
      std::error_code ec;
      return fs::is_regular_file(d.at(relative), ec) && read(d, relative) == bytes;
    });
  }
  bool gone(Device& d, const fs::path& relative) {
    return eventually([&] {
      std::error_code ec;
      return !fs::exists(d.at(relative), ec);
    });
  }

  // The trash records of the device's space that name `original` (a path relative to the space).
  static int trash_records_for(const Device& d, const std::string& original) {
    int n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(d.space / ".vorn" / "trash", ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".json") continue;
      const std::string record = test::read_all(it->path());
      if (record.find("\"" + original + "\"") != std::string::npos) ++n;
    }
    return n;
  }

  // The oracle: every device holds the same files with the same bytes (waited for), and
  // `doctor --compare` says that each device agrees with the first, byte for byte and history
  // for history. No device dropped a peer's edit.
  void oracle(const std::vector<Device*>& all) {
    ASSERT_FALSE(all.empty());
    Device& first = *all.front();
    for (Device* d : all) {
      const bool same = eventually([&] { return space_digests(d->space) == space_digests(first.space); });
      ASSERT_TRUE(same) << d->name << " and " << first.name << " hold different files.\n"
                        << first.name << ":\n"
                        << describe(space_digests(first.space)) << d->name << ":\n"
                        << describe(space_digests(d->space));
    }
    const fs::path first_report = first.home / "io" / "doctor.txt";
    test::write_all(first_report, run_ok(first, {"-o", "md", "--space", first.space.string(), "doctor"}));
    for (Device* d : all) {
      if (d == &first) continue;
      std::string verdict;
      const bool agrees = eventually(
          [&] {
            verdict =
                run_ok(*d, {"-o", "md", "--space", d->space.string(), "doctor", "--compare", first_report.string()});
            if (verdict.find("OK — the two devices agree") != std::string::npos) return true;
            test::write_all(first_report, run_ok(first, {"-o", "md", "--space", first.space.string(), "doctor"}));
            return false;
          },
          30s);
      EXPECT_TRUE(agrees) << d->name << " vs " << first.name << ":\n" << verdict;
    }
    for (Device* d : all) {
      EXPECT_FALSE(d->logged("peer_edit_discarded")) << d->name << " dropped an edit of a peer";
    }
  }
};

// A test that needs network namespaces: skipped where they cannot be made, failed under CI.
#define VORN_JOURNEY_SKIP_WITHOUT(why)             \
  do {                                             \
    if (::vorn::journey::in_ci()) FAIL() << (why); \
    GTEST_SKIP() << (why);                         \
  } while (0)

}  // namespace vorn::journey

// The console program driving extensions: an installed extension's command line and the `ext`
// store commands against the local Store program, run as a person runs them.

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include <nlohmann/json.hpp>

#include "support/build_paths.hpp"
#include "support/test_support.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"
#include "workspace/registry.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::HasSubstr;
using vorn::test::read_all;
using vorn::test::write_all;

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs `program args…` in `cwd` with `env` added, standard input empty, both outputs captured.
Outcome run_program(const char* program, const std::vector<std::string>& args, const fs::path& cwd,
                    const std::map<std::string, std::string>& env, const fs::path& io) {
  const fs::path out = io / "out", err = io / "err";
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv{const_cast<char*>(program)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program, argv.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return {WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st), read_all(out), read_all(err)};
}

// The Store program on a free port of 127.0.0.1; it stops when its standard input closes.
class StoreProgram {
 public:
  StoreProgram(const fs::path& catalogue, const fs::path& files) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      ::execl(VORN_STORE_FIXTURE_PATH, VORN_STORE_FIXTURE_PATH, catalogue.c_str(), files.c_str(), nullptr);
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    stdin_ = to_child[1];
    std::FILE* out = ::fdopen(from_child[0], "r");
    char line[256] = {};
    if (std::fgets(line, sizeof line, out)) address_ = line;
    std::fclose(out);
    while (!address_.empty() && (address_.back() == '\n' || address_.back() == '\r')) address_.pop_back();
  }
  ~StoreProgram() {
    ::close(stdin_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  const std::string& address() const { return address_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string address_;
};

fs::path guest(const char* name) { return fs::path(VORN_GUEST_DIR) / name; }

std::string sha(std::string_view bytes) {
  auto d = vorn::util::sha256(bytes);
  return vorn::util::to_hex(std::span<const std::uint8_t>(d.data(), d.size()));
}

// A console data folder with one registered space and the test guest installed as "demo".
class ConsoleExtensions : public testing::Test {
 protected:
  void SetUp() override {
    for (const fs::path& p : {space, outside, tmp, io, home}) fs::create_directories(p);
    fs::create_directories(data / "extensions/demo");
    fs::copy_file(guest("ext_guest.wasm"), data / "extensions/demo/backend.wasm");
    write_all(data / "extensions/demo/manifest.json", R"({"id":"demo","version":"1.2"})");
    ASSERT_TRUE(vorn::workspace::SpacesRegistry::save(data, {{space.string(), "2026-01-01T00:00:00Z"}}));
    env = {{"VORN_DATA_DIR", data.string()},
           {"HOME", home.string()},
           {"TMPDIR", tmp.string()},
           {"XDG_RUNTIME_DIR", (dir.path() / "run").string()},
           {"VORN_PEERS", ""},
           {"VORN_LISTEN", "127.0.0.1:0"},
           {"VORN_EXT_TIME_LIMIT_MS", "2000"}};
    fs::create_directories(dir.path() / "run");
    fs::permissions(dir.path() / "run", fs::perms::owner_all, fs::perm_options::replace);
  }
  Outcome cli(const std::vector<std::string>& args, const fs::path& cwd) {
    return run_program(VORN_CLI_PATH, args, cwd, env, io);
  }
  Outcome cli(const std::vector<std::string>& args) { return cli(args, space); }

  // Packages by Python's zipfile: output name → entries.
  void make_packages(const json& layout) {
    json full = json::object();
    for (const auto& [name, entries] : layout.items()) full[(files / name).string()] = entries;
    write_all(dir.path() / "layout.json", full.dump());
    fs::create_directories(files);
    const std::string cmd = std::string("python3 ") + VORN_SOURCE_DIR + "/tests/extensions/make_package.py '" +
                            (dir.path() / "layout.json").string() + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }

  vorn::test::TempDir dir{"vorn-ext-console"};
  fs::path data = dir.path() / "data";
  fs::path space = dir.path() / "space";
  fs::path outside = dir.path() / "outside";
  fs::path tmp = dir.path() / "tmp";
  fs::path io = dir.path() / "io";
  fs::path home = dir.path() / "home";
  fs::path files = dir.path() / "files";
  std::map<std::string, std::string> env;
};

TEST_F(ConsoleExtensions, CommandLineRunsTheExtensionInTheCurrentSpace) {
  Outcome wrote = cli({"-o", "md", "demo", "write", "notes/a.txt", "hello"});
  EXPECT_EQ(wrote.status, 0) << wrote.err;
  EXPECT_EQ(wrote.out, "ok\n");
  EXPECT_EQ(read_all(space / "notes/a.txt"), "hello");
  Outcome back = cli({"-o", "md", "demo", "read", "notes/a.txt"});
  EXPECT_EQ(back.out, "hello\n");
  EXPECT_EQ(cli({"-o", "json", "demo", "echo", "a\"b"}).out, "[\"echo\",\"a\\\"b\"]\n");
  // No action given: the request still runs, with the empty text as its action.
  EXPECT_EQ(cli({"-o", "md", "demo"}).out, "unknown action\n");

  // Relative paths follow the current folder; outside the spaces nothing is written.
  Outcome refused = cli({"-o", "md", "demo", "write-joined", "../outside/", "x.txt", "no"});
  EXPECT_EQ(refused.out, "this extension may not touch " + (space / "../outside/x.txt").string() +
                             ": it is outside your spaces, the extension's own data folder and the files this "
                             "request named\n");
  EXPECT_FALSE(fs::exists(outside / "x.txt"));

  // With JSON output the extension's log lines keep off standard output.
  Outcome logged = cli({"-o", "json", "demo", "log", "2", "careful"});
  EXPECT_EQ(logged.out, "logged\n");
  EXPECT_THAT(logged.err, HasSubstr("careful"));

  Outcome looping = cli({"-o", "md", "demo", "loop"});
  EXPECT_EQ(looping.status, 1);
  EXPECT_THAT(looping.err, HasSubstr("Error: WASM Execution Failed: ext_execute failed: the extension ran longer "
                                     "than its time limit of 2 s"));

  Outcome missing = cli({"-o", "json", "nosuchext", "go"});
  EXPECT_EQ(missing.status, 2);
  EXPECT_EQ(missing.out,
            "{\"error\":\"unknown command 'nosuchext'. It is neither a command nor an installed extension. Run "
            "'vorn_cli --help' for the commands, 'vorn_cli ext list' for the installed extensions.\"}\n");
}

TEST_F(ConsoleExtensions, StoreCommandsInstallThroughTheLeader) {
  make_packages({
      {"demo2.vne", {{{"name", "manifest.json"}, {"data", R"({"id":"demo2","version":"1.0.0"})"}}}},
      {"demo.vne",
       {{{"name", "manifest.json"}, {"data", R"({"id":"demo","version":"1.2.0"})"}},
        {{"name", "backend.wasm"}, {"file", guest("ext_guest.wasm").string()}}}},
      {"other.vne", {{{"name", "manifest.json"}, {"data", R"({"id":"other","version":"1.0.0"})"}}}},
      {"local.vne", {{{"name", "manifest.json"}, {"data", R"({"id":"local","version":"0.1.0"})"}}}},
  });
  auto entry = [&](const std::string& id, const std::string& version, const std::string& file,
                   std::optional<std::string> digest) {
    json e = {{"id", id},
              {"name", id + " name"},
              {"description", "About " + id},
              {"version", version},
              {"download_url", "/files/" + file},
              {"downloads", 7},
              {"rating", 4.5},
              {"tags", json::array({"sheets"})}};
    if (digest) e["sha256"] = *digest;
    return e;
  };
  const json catalogue = json::array({
      entry("demo2", "1.0.0", "demo2.vne", " " + sha(read_all(files / "demo2.vne")) + " "),
      entry("demo", "1.2.0", "demo.vne", sha(read_all(files / "demo.vne"))),
      entry("badsha", "1.0.0", "demo2.vne", std::string(64, '0')),
      entry("nosha", "1.0.0", "demo2.vne", std::nullopt),
      entry("mismatch", "1.0.0", "other.vne", sha(read_all(files / "other.vne"))),
  });
  write_all(dir.path() / "catalogue.json", catalogue.dump());
  StoreProgram store(dir.path() / "catalogue.json", files);
  ASSERT_THAT(store.address(), testing::StartsWith("http://127.0.0.1:"));
  env["VORN_API_URL"] = store.address();

  Outcome search = cli({"-o", "md", "ext", "search", "DEMO2"});
  EXPECT_EQ(search.status, 0) << search.err;
  EXPECT_EQ(search.out,
            "Found 1 extensions:\n\n- demo2 name (demo2 v1.0.0)\n  About demo2\n  Downloads: 7 | Rating: 4.5\n\n");
  Outcome info = cli({"-o", "md", "ext", "info", "demo"});
  EXPECT_THAT(info.out, HasSubstr("URL: " + store.address() + "/files/demo.vne\n"));
  // An installed id: its package first, then the Store's entry.
  EXPECT_THAT(info.out, testing::StartsWith("Extension: demo (demo)\nVersion: 1.2\n"));
  EXPECT_THAT(info.out, HasSubstr("\nIn the Store:\n  Extension: demo name (demo)\n  Version: 1.2.0\n"));
  Outcome absent = cli({"-o", "md", "ext", "info", "zz"});
  EXPECT_EQ(absent.status, 0);
  EXPECT_EQ(absent.err, "Error: Extension 'zz' not found\n");

  Outcome installed = cli({"-o", "md", "ext", "install", "demo2"});
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out, "Downloading 'demo2 name' (v1.0.0) from " + store.address() +
                               "...\nInstalling...\nSuccessfully installed 'demo2 name' v1.0.0!\n");
  EXPECT_TRUE(fs::exists(data / "extensions/demo2/manifest.json"));

  // 1.2 installed, 1.2.0 in the Store: the longer version is newer.
  Outcome updated = cli({"-o", "json", "ext", "update"});
  EXPECT_EQ(updated.status, 0) << updated.err;
  EXPECT_EQ(updated.out, "{\"status\":\"success\",\"message\":\"Installed demo 1.2.0\"}\n");
  EXPECT_THAT(read_all(data / "extensions/demo/manifest.json"), HasSubstr("1.2.0"));
  EXPECT_EQ(cli({"-o", "md", "ext", "update", "demo"}).out, "Everything is up to date.\n");
  EXPECT_EQ(cli({"-o", "md", "demo", "answer", "still runs"}).out, "still runs\n");

  Outcome from_file = cli({"-o", "md", "ext", "install-file", (files / "local.vne").string()});
  EXPECT_EQ(from_file.status, 0) << from_file.err;
  EXPECT_TRUE(fs::exists(data / "extensions/local/manifest.json"));
  EXPECT_EQ(cli({"-o", "json", "ext", "list"}).out, "[\n  \"demo\",\n  \"demo2\",\n  \"local\"\n]\n");
  Outcome no_file = cli({"-o", "md", "ext", "install-file", "missing.vne"});
  EXPECT_EQ(no_file.status, 1);
  EXPECT_THAT(no_file.err, HasSubstr("Error: "));

  // Refused packages: nothing installed, no temporary file left.
  const std::string mismatch_text = "the Store's package for mismatch is other; nothing was installed";
  for (const auto& [id, text] : std::vector<std::pair<std::string, std::string>>{
           {"badsha", "the package for badsha does not match the Store's fingerprint; nothing was installed"},
           {"nosha", "the package for nosha does not match the Store's fingerprint; nothing was installed"},
           {"mismatch", mismatch_text}}) {
    SCOPED_TRACE(id);
    Outcome refused = cli({"-o", "json", "ext", "install", id});
    EXPECT_EQ(refused.status, 1);
    EXPECT_THAT(refused.out, HasSubstr("{\"error\":\"" + text + "\"}"));
    EXPECT_FALSE(fs::exists(data / "extensions" / id));
  }
  EXPECT_FALSE(fs::exists(data / "extensions/other"));
  EXPECT_TRUE(fs::is_empty(tmp));

  // A bad address ends every subcommand, `ext list` too.
  env["VORN_API_URL"] = " ";
  Outcome bad = cli({"-o", "md", "ext", "list"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "Error: A Store address cannot be empty\n");
}

}  // namespace

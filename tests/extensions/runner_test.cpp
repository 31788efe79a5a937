// Running an extension request: the WebAssembly route with its file policy, locks and limits,
// the answer shapes, broken modules and the native route.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "extensions/file_access.hpp"
#include "extensions/manager.hpp"
#include "extensions/run.hpp"
#include "support/build_paths.hpp"
#include "support/test_support.hpp"
#include "workspace/registry.hpp"

namespace std {
// gtest finds PrintTo by argument-dependent lookup, so it has to be in the namespace of
// std::expected. With it a failed comparison shows the text and which side it is on.
inline void PrintTo(const expected<string, string>& v, ostream* os) {
  *os << (v ? "value \"" + *v + "\"" : "error \"" + v.error() + "\"");
}
}  // namespace std

namespace vorn::extensions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_all;
using test::write_all;

fs::path guest(const char* name) { return fs::path(VORN_GUEST_DIR) / name; }

// A data folder with one registered space and the guest installed as "demo".
struct Fixture {
  test::TempDir dir{"vorn-ext"};
  // The data folder, the space and the outside folder are siblings, so none lies within another
  // and "../outside/" leads from the space straight to the outside folder.
  fs::path data = dir.path() / "data";
  fs::path extensions = data / "extensions";
  fs::path space = dir.path() / "space";
  fs::path outside = dir.path() / "outside";
  RunOptions options;

  Fixture() {
    fs::create_directories(space);
    fs::create_directories(outside);
    install("demo", "ext_guest.wasm");
    EXPECT_TRUE(workspace::SpacesRegistry::save(data, {{space.string(), "2026-01-01T00:00:00Z"}}));
    // Endless guests run into this limit, and the expected texts quote it as 0.3 s. The short lock
    // wait likewise lets the tests of busy files finish quickly.
    options.limits.time = 300ms;
    options.lock_wait = 100ms;
  }
  // Overwriting allows an id to be installed again with another module. The module is always named
  // backend.wasm, whatever the guest file is called.
  void install(const std::string& id, const char* module) {
    fs::create_directories(extensions / id);
    fs::copy_file(guest(module), extensions / id / "backend.wasm", fs::copy_options::overwrite_existing);
  }
  // A value is the guest's answer, and that includes refusals by the host, because the guest
  // answers with the host's error text. An error means that the run itself failed.
  std::expected<std::string, std::string> run(std::string action, std::vector<std::string> args,
                                              const std::string& id = "demo") {
    // The options are read at each call, so a test can change a limit between two runs.
    return execute_extension(extensions, id, space, action, args, options);
  }
};

// The path is printed as it was joined and not tidied, so a test that goes through "../outside"
// has to pass it with the dots still in it.
std::string outside_text(const fs::path& p) {
  return "this extension may not touch " + p.string() +
         ": it is outside your spaces, the extension's own data folder and the files this request named";
}

// "echo" answers the request document itself, which shows the action and its arguments as one JSON
// array, with the quote in a"b escaped.
TEST(ExtensionRunner, WritesAndReadsInASpaceAndSendsTheExactRequest) {
  Fixture f;
  // The relative path is taken from the space, and the folder "notes" does not exist yet, so the
  // write has to create it.
  EXPECT_EQ(f.run("write", {"notes/a.txt", "hello"}), "ok");
  EXPECT_EQ(read_all(f.space / "notes/a.txt"), "hello");
  EXPECT_EQ(f.run("read", {"notes/a.txt"}), "hello");
  EXPECT_EQ(f.run("echo", {"a\"b"}), R"(["echo","a\"b"])");
  EXPECT_EQ(f.run("echo", {}), R"(["echo"])");
  // The extension's own data folder is a root too.
  EXPECT_EQ(f.run("write", {(f.data / "extension-data/demo/state.json").string(), "{}"}), "ok");
}

TEST(ExtensionRunner, RefusesPathsOutsideThePolicy) {
  Fixture f;
  const fs::path target = f.outside / "x.txt";
  // The guest joins the two parts itself, so the request does not name the resulting file. Were
  // the whole path an argument, it would count as a file the request named.
  EXPECT_EQ(f.run("write-joined", {"../outside/", "x.txt", "no"}), outside_text(f.space / "../outside/x.txt"));
  EXPECT_FALSE(fs::exists(target));

  // "link/.." is taken lexically, so it stays in the space; a link inside the space that points
  // out is followed by the check and refused.
  fs::create_directory_symlink(f.outside, f.space / "link");
  EXPECT_EQ(f.run("write", {"link/../f", "in"}), "ok");
  EXPECT_EQ(read_all(f.space / "f"), "in");
  EXPECT_FALSE(fs::exists(f.outside / "f"));
  // Joined again, so that the refusal is about where the link leads and no named file comes into
  // play.
  EXPECT_EQ(f.run("write-joined", {"link/", "f", "no"}), outside_text(f.space / "link/f"));
  EXPECT_FALSE(fs::exists(f.outside / "f"));

  const std::string hidden =
      ": it lies in a space's .vorn folder or in Vorn's data folder, which extensions never reach";
  write_all(f.space / ".vorn/workspace.json", "{}");
  // The file is inside the space and the request names it, and it is refused all the same: the
  // hidden folders take precedence over both grounds for access.
  EXPECT_EQ(f.run("read", {".vorn/workspace.json"}),
            "this extension may not touch " + (f.space / ".vorn/workspace.json").string() + hidden);
  // Naming a file of the data folder does not open it either.
  const fs::path registry = f.data / "spaces-registry.json";
  EXPECT_EQ(f.run("read", {registry.string()}), "this extension may not touch " + registry.string() + hidden);
}

// Naming a file opens that one file and not the folder it is in.
TEST(ExtensionRunner, NamedFileIsReachableButNotItsNeighbour) {
  Fixture f;
  write_all(f.outside / "named.txt", "named");
  write_all(f.outside / "other.txt", "other");
  const std::string named = (f.outside / "named.txt").string();
  EXPECT_EQ(f.run("read", {named}), "named");
  // The guest reads the first two arguments joined, outside/other.txt. The third is there only so
  // that the request names a neighbour in the same folder.
  EXPECT_EQ(f.run("read-joined", {(f.outside / "other").string(), ".txt", named}),
            outside_text(f.outside / "other.txt"));
  // The system's error and not the policy's text shows that a named path passes the check even
  // when no file is there.
  EXPECT_EQ(f.run("read", {(f.outside / "missing.txt").string()}), "No such file or directory");
}

// Calls the file functions directly with hand-made grants, as if a path had been checked first and
// a link put in its place afterwards. The functions must notice the link on their own.
TEST(ExtensionRunner, SwappedLinkBelowTheRootIsNotFollowed) {
  Fixture f;
  fs::create_directory_symlink(f.outside, f.space / "sub");
  AccessGrant grant{f.space / "sub/f", f.space / "sub/f", f.space};
  EXPECT_FALSE(write_granted_file(grant, "x"));
  EXPECT_FALSE(read_granted_file(grant, 1 << 20));
  EXPECT_FALSE(fs::exists(f.outside / "f"));
  fs::create_symlink(f.outside / "t", f.space / "file-link");
  // The target exists and can be read, so the failing read below is due to the link and not to a
  // missing file.
  write_all(f.outside / "t", "secret");
  AccessGrant file_link{f.space / "file-link", f.space / "file-link", f.space};
  EXPECT_FALSE(read_granted_file(file_link, 1 << 20));
  // A write replaces the link itself, never the file it points at.
  EXPECT_TRUE(write_granted_file(file_link, "mine"));
  // The target keeps its text, and the name in the space is now an ordinary file.
  EXPECT_EQ(read_all(f.outside / "t"), "secret");
  EXPECT_FALSE(fs::is_symlink(f.space / "file-link"));
}

// The two guests hang in different places: "loop" in ext_execute itself, "alloc-loop" in
// ext_allocate, called by the host while it hands over file bytes. The second is nested in the
// first, so both give the same text.
TEST(ExtensionRunner, TimeLimitEndsLoopsAndTheNextRequestRuns) {
  Fixture f;
  const std::string text =
      "WASM Execution Failed: ext_execute failed: the extension ran longer than its time "
      "limit of 0.3 s";
  EXPECT_EQ(f.run("loop", {}), std::unexpected(text));
  write_all(f.space / "a.txt", "a");
  EXPECT_EQ(f.run("alloc-loop", {"a.txt"}), std::unexpected(text));
  // The guest's spin flag is a static variable in its own memory, so this answer also shows that
  // nothing of the stopped run carries over.
  EXPECT_EQ(f.run("answer", {"next"}), "next");
}

TEST(ExtensionRunner, MemoryGrowthStopsAtTheCap) {
  Fixture f;
  // 4 MiB is 64 WebAssembly pages of 64 KiB. Growing by 1000 pages would need 62.5 MiB more and is
  // refused, while one more page still fits.
  f.options.limits.memory_bytes = 4u << 20;
  EXPECT_EQ(f.run("grow", {"1000"}), "-1");
  auto grown = f.run("grow", {"1"});
  ASSERT_TRUE(grown);
  // memory.grow answers the previous size in pages, which depends on how the guest was built, so
  // only the failure value is ruled out.
  EXPECT_NE(*grown, "-1");
  EXPECT_EQ(f.run("random", {"0"}), "0:0");
  EXPECT_EQ(f.run("random", {"32"}), "0:32");
  // 1048577 is 1 MiB plus one byte. Status 1 comes with a buffer too, and 56 is the length of the
  // text in it.
  EXPECT_EQ(f.run("random", {"1048577"}), "1:56");  // the refusal text was handed over
}

// Two spellings that differ only in case give the same lock name, so on a file system that ignores
// case they cannot lock one file twice.
TEST(ExtensionRunner, LockNamesAndBusyFiles) {
  EXPECT_EQ(lock_file_name("/home/u/space/a.txt"), "b5b5d82bc7ce476981adc05a29864922.lock");
  EXPECT_EQ(lock_file_name("/HOME/U/Space/A.txt"), "b5b5d82bc7ce476981adc05a29864922.lock");
  Fixture f;
  const fs::path file = f.space / "a.txt";
  // Another holder of the lock (an open-file-description lock, as another process would take).
  auto held = platform::FileLock::acquire(f.data / "locks" / lock_file_name(file), platform::LockMode::Exclusive,
                                          platform::LockWait::NoWait);
  fs::create_directories(f.data / "locks");
  held = platform::FileLock::acquire(f.data / "locks" / lock_file_name(file), platform::LockMode::Exclusive,
                                     platform::LockWait::NoWait);
  ASSERT_TRUE(held);
  // The lock is asked for before anything is written: when the wait runs out the guest gets the
  // busy text, and the file has not even been created.
  EXPECT_EQ(f.run("write", {"a.txt", "x"}),
            file.string() + " is busy: another command is still changing it. Try again.");
  EXPECT_FALSE(fs::exists(file));
  held->release();
  EXPECT_EQ(f.run("write", {"a.txt", "x"}), "ok");
}

// Only an object whose status is exactly "error" becomes a failure, and a message that is missing
// or not a string reads "no message". Everything else, "Error" and plain text with its spaces
// included, is passed on unchanged.
TEST(ExtensionRunner, AnswerShapes) {
  Fixture f;
  const std::vector<std::pair<std::string, std::expected<std::string, std::string>>> cases = {
      {R"({"status":"error"})", std::unexpected("Extension exited with error: no message")},
      {R"({"status":"error","message":7})", std::unexpected("Extension exited with error: no message")},
      {R"({"status":"error","message":"boom"})", std::unexpected("Extension exited with error: boom")},
      {R"({"status":"Error"})", R"({"status":"Error"})"},
      {R"({"status":"ok","data":1})", R"({"status":"ok","data":1})"},
      {"[1,2]", "[1,2]"},
      {"null", "null"},
      {"  spaced text \n", "  spaced text \n"},
  };
  for (const auto& [answer, expected] : cases) EXPECT_EQ(f.run("answer", {answer}), expected) << answer;
}

TEST(ExtensionRunner, AReactorModuleIsInitialisedBeforeItsFirstCall) {
  Fixture f;
  // The variable is set by a constructor that runs only through "_initialize", so "yes" means the
  // host called that before ext_execute.
  EXPECT_EQ(f.run("constructed", {}), "yes");
}

TEST(ExtensionRunner, ModuleLimitsAndEarlyImports) {
  Fixture f;
  // A host call from the start function, before the exports are bound, fails and touches nothing.
  f.install("early", "early_import.wasm");
  EXPECT_EQ(f.run("x", {}, "early"), "1");
  EXPECT_FALSE(fs::exists(f.space / "a.txt"));

  f.options.limits.memory_bytes = 64 << 10;  // one page; the guest starts with more
  auto big = f.run("answer", {"x"});
  ASSERT_FALSE(big);
  EXPECT_THAT(big.error(), testing::StartsWith("WASM Execution Failed: the module asks for "));
  // Puts the memory limit back to its default, so that the module's size of more than 1000 bytes
  // is the one reason left to refuse it.
  f.options.limits = RunOptions::default_limits();
  f.options.limits.module_bytes = 1000;
  auto large = f.run("answer", {"x"});
  ASSERT_FALSE(large);
  EXPECT_THAT(large.error(), testing::StartsWith("WASM Execution Failed: Failed to parse WASM module: the module is "));
}

TEST(ExtensionRunner, AnAllocatorThatCallsTheHostEndsWithAnError) {
  // Each allocation reads a file through the host, whose answer goes back through the
  // allocator: the nesting is cut off with an error instead of overflowing the stack.
  Fixture f;
  write_all(f.space / "a.txt", "x");
  f.install("again", "reentry.wasm");
  // The second round would show a nesting depth left over from the first: it must fail with the
  // same text, and the ordinary guest must still run afterwards.
  for (int i = 0; i < 2; ++i) {
    auto r = f.run("x", {}, "again");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error(),
                testing::HasSubstr("the extension calls itself again from inside host calls more than 8 deep"));
  }
  EXPECT_EQ(f.run("answer", {"still here"}), "still here");
}

TEST(ExtensionRunner, TwoProcessesOneFile) {
  Fixture f;
  const fs::path file = f.space / "a.txt";
  // The child works on a copy of the fixture. It leaves through _exit, which runs no destructors,
  // so the temporary folder is not removed while the parent still uses it.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    RunOptions slow;
    // The fixture's limit of 300 ms would end the child before its wait of 1500 ms is over.
    slow.limits.time = 10s;
    // The guest's "hold" uses its second argument twice, as the data to write and as the time to
    // wait, so the file then contains "1500".
    auto held = execute_extension(f.extensions, "demo", f.space, "hold", {"a.txt", "1500"}, slow);
    ::_exit(held && *held == "ok" ? 0 : 1);
  }
  // The other process has written the file and still holds its lock.
  for (int i = 0; i < 2000 && !fs::exists(file); ++i) std::this_thread::sleep_for(5ms);
  // The loop above polls 2000 times at 5 ms, so the child has at least 10 seconds to start and
  // write.
  ASSERT_TRUE(fs::exists(file));
  // The lock lasts for the whole run and not just for the write. This side waits 100 ms, far less
  // than the child's 1500, and gives up.
  EXPECT_EQ(f.run("write", {"a.txt", "mine"}),
            file.string() + " is busy: another command is still changing it. Try again.");
  int status = 0;
  // Waiting for the child comes before the last write, which can succeed only once the child's
  // lock is gone.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(read_all(file), "1500");
  EXPECT_EQ(f.run("write", {"a.txt", "mine"}), "ok");
}

TEST(ExtensionRunner, BrokenModulesAndIds) {
  Fixture f;
  // The id becomes part of a path, so "../x" is turned down before any folder is looked at.
  EXPECT_EQ(f.run("x", {}, "../x"), std::unexpected("Invalid extension id: ../x"));
  f.install("nomem", "no_memory.wasm");
  EXPECT_EQ(f.run("x", {}, "nomem"), std::unexpected("WASM Execution Failed: Failed to find `memory` export"));
  f.install("baddealloc", "bad_deallocate.wasm");
  // Only the start of these messages is compared; the rest comes from further down and may be
  // worded differently.
  auto bad = f.run("x", {}, "baddealloc");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), testing::StartsWith("WASM Execution Failed: Failed to find `ext_deallocate`: "));
  f.install("far", "answer_out_of_range.wasm");
  auto far = f.run("x", {}, "far");
  ASSERT_FALSE(far);
  EXPECT_THAT(far.error(), testing::StartsWith("WASM Execution Failed: Failed to read response: "));
  write_all(f.extensions / "junk/backend.wasm", "not a module");
  auto junk = f.run("x", {}, "junk");
  ASSERT_FALSE(junk);
  EXPECT_THAT(junk.error(), testing::StartsWith("WASM Execution Failed: Failed to parse WASM module: "));
}

TEST(ExtensionRunner, NativeRoute) {
  Fixture f;
  // With neither a module nor a program in the folder, the run falls back to a program named after
  // the id, "vorn-ext-none", which does not exist.
  fs::create_directories(f.extensions / "none");
  EXPECT_EQ(f.run("x", {}, "none"),
            std::unexpected("Failed to execute extension 'vorn-ext-none': No such file or directory"));
  // The file has to be executable as well as present, since the native route starts it as a
  // program.
  auto script = [&](const std::string& id, const std::string& body) {
    write_all(f.extensions / id / "backend", "#!/bin/sh\n" + body + "\n");
    fs::permissions(f.extensions / id / "backend", fs::perms::owner_all);
  };
  // The action arrives as the first argument and the request's arguments follow. The script prints
  // "  act|arg " and a newline; unlike a module's answer, this one is trimmed.
  script("native", R"(printf '  %s|%s \n' "$1" "$2")");
  EXPECT_EQ(f.run("act", {"arg"}, "native"), "act|arg");
  // A status other than 0 turns what the script printed, trimmed, into the error text.
  script("failing", "printf ' broken \\n'; exit 2");
  EXPECT_EQ(f.run("x", {}, "failing"), std::unexpected("Extension exited with error: broken"));
  // The time limit set for modules holds for programs too: 5 seconds of sleep against 0.3.
  script("slow", "sleep 5");
  const fs::path program = f.extensions / "slow/backend";
  EXPECT_EQ(f.run("x", {}, "slow"),
            std::unexpected("Failed to execute extension '" + program.string() + "': it ran longer than 0.3 s"));
}

TEST(ExtensionManager, IdsAndVersions) {
  for (const char* id : {"a", "vorn--sheets", "A_b-9"}) EXPECT_TRUE(is_valid_extension_id(id)) << id;
  for (const char* id : {"", "a.b", "a b", "a/b", "a\\b", "..", "é"}) EXPECT_FALSE(is_valid_extension_id(id)) << id;
  // 128 characters is the longest id allowed, and one more is refused.
  EXPECT_TRUE(is_valid_extension_id(std::string(128, 'x')));
  EXPECT_FALSE(is_valid_extension_id(std::string(129, 'x')));

  struct Case {
    const char* a;
    const char* b;
    bool newer;
  };
  // Parts are compared as numbers, so 1.10 is above 1.9, and with equal parts the longer version
  // is newer. If either side has a part that is not a plain number the answer is false both ways,
  // as for 1.0.0 and 1.0.0-beta. 18446744073709551616 is 2 to the power of 64, one more than 64
  // bits can hold, and counts as unreadable.
  for (const auto& c : std::vector<Case>{{"1.10", "1.9", true},
                                         {"1.2.0", "1.2", true},
                                         {"1.2", "1.2.0", false},
                                         {"2", "1.9.9", true},
                                         {"1.0.0-beta", "1.0.0", false},
                                         {"1.0.0", "1.0.0-beta", false},
                                         {"v2", "1", false},
                                         {"2..0", "1", false},
                                         {" 2", "1", false},
                                         {"18446744073709551616", "1", false},
                                         {"", "1", false}}) {
    EXPECT_EQ(version_is_newer(c.a, c.b), c.newer) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(manifest_version(R"({"version":"1.2"})"), "1.2");
  // A version counts only as a string in an object; a number or an array gives no version and no
  // error.
  EXPECT_EQ(manifest_version(R"({"version":1})"), std::nullopt);
  EXPECT_EQ(manifest_version("[1]"), std::nullopt);
}

}  // namespace
}  // namespace vorn::extensions

// The plug-in runner: WASI files beneath "/workspace", blocks in and out, log records, failures.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "extensions/plugin_runner.hpp"
#include "support/build_paths.hpp"
#include "support/test_support.hpp"
#include "util/log.hpp"

namespace vorn::extensions {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_all;
using test::write_all;

const fs::path kPlugin = fs::path(VORN_GUEST_DIR) / "plugin_guest.wasm";

// The space is a subfolder of the temporary folder, so files put directly in that folder lie
// outside the workspace yet are still part of the test's own tree.
struct Plugin {
  test::TempDir dir{"vorn-plugin"};
  fs::path space = dir.path() / "space";
  wasm::Limits limits;
  // The time limit stays far above what a run takes on a loaded machine under the sanitizers;
  // the test of the limit itself sets a short one.
  Plugin() {
    fs::create_directories(space);
    limits.time = 30s;
  }
  // The result has two layers. An error means the run itself failed; a refusal the guest notices,
  // such as a failed fopen, comes back as a value that starts with "error: ".
  std::expected<std::string, std::string> run(const char* name, std::string_view input, bool with_space = true) {
    return run_wasm_backend(kPlugin, name, input, with_space ? std::optional(space) : std::nullopt, limits);
  }
};

TEST(PluginRunner, ReadsAndWritesBeneathTheWorkspace) {
  Plugin p;
  write_all(p.space / "in.txt", "hello");
  EXPECT_EQ(p.run("read_file", "/workspace/in.txt"), "got: hello");
  // The guest splits its input at the first newline: the path before it, the data after it.
  EXPECT_EQ(p.run("write_file", "/workspace/new.txt\nwritten text"), "written");
  EXPECT_EQ(read_all(p.space / "new.txt"), "written text");

  // This file sits beside the space, so both "/workspace/../x" and "/workspace/link/x" would reach
  // it if the dots or the link were followed.
  write_all(p.dir.path() / "x", "secret");
  fs::create_directory_symlink(p.dir.path(), p.space / "link");
  write_all(p.space / ".vorn/workspace.json", "{}");
  for (const char* path :
       {"/workspace/../x", "/workspace/link/x", "/workspace/.vorn/workspace.json", "/etc/hostname"}) {
    auto got = p.run("read_file", path);
    // The run has to succeed even though the file is refused: the guest gets an errno and answers
    // with its text.
    ASSERT_TRUE(got) << path;
    EXPECT_THAT(*got, testing::StartsWith("error: ")) << path;
  }
  // "Capabilities insufficient" is the WASI C library's text for ENOTCAPABLE.
  EXPECT_EQ(p.run("write_file", "/workspace/link/x\nno"), "error: Capabilities insufficient");
  // The content is checked as well, since opening with "wb" would empty the file before a single
  // byte is written.
  EXPECT_EQ(read_all(p.dir.path() / "x"), "secret");
  // Folder calls and file status take the same road beneath the workspace.
  EXPECT_EQ(p.run("stat_path", "/workspace/in.txt"), "file 5");
  EXPECT_EQ(p.run("make_dir", "/workspace/sub"), "made");
  EXPECT_TRUE(fs::is_directory(p.space / "sub"));
  EXPECT_EQ(p.run("stat_path", "/workspace/sub"), "dir");
  for (const char* path : {"/workspace/../x", "/workspace/link/x", "/workspace/.vorn/workspace.json"}) {
    auto got = p.run("stat_path", path);
    ASSERT_TRUE(got) << path;
    EXPECT_THAT(*got, testing::StartsWith("error: ")) << path;
  }
  // A run that failed outright turns into an empty string here, which does not match the prefix,
  // so it fails the test too.
  EXPECT_THAT(p.run("make_dir", "/workspace/link/made").value_or(""), testing::StartsWith("error: "));
  EXPECT_FALSE(fs::exists(p.dir.path() / "made"));
  // Without a space nothing is preopened.
  auto none = p.run("read_file", "/workspace/in.txt", false);
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, testing::StartsWith("error: "));
}

// Each log_record run calls ext_host_log twice, first with its input and then with a handle that
// names nothing. Three runs make six calls, but only the two with a JSON record leave an entry.
TEST(PluginRunner, LogRecordsAndOutput) {
  Plugin p;
  log::Capture capture;
  EXPECT_EQ(p.run("log_record", R"({"level":"warn","message":"m"})"), "logged");
  EXPECT_EQ(p.run("log_record", R"({"level":"Warning","message":7,"trace_id":"t-1"})"), "logged");
  EXPECT_EQ(p.run("log_record", "not json"), "logged");
  EXPECT_EQ(p.run("shout", "echoed"), "echoed");
  std::vector<log::Entry> records;
  bool printed = false;
  for (const auto& e : capture.entries()) {
    if (e.code == "wasm_ext_log") records.push_back(e);
    if (e.code == "wasm_plugin_stdout" && e.message == "hello from the plug-in") printed = true;
  }
  EXPECT_TRUE(printed);
  ASSERT_EQ(records.size(), 2u);
  auto field = [](const log::Entry& e, const std::string& key) {
    for (const auto& [k, v] : e.fields) {
      if (k == key) return v;
    }
    return std::string("<none>");
  };
  EXPECT_EQ(records[0].level, log::Level::Warn);
  EXPECT_EQ(records[0].message, "m");
  EXPECT_EQ(field(records[0], "span"), "wasm_ext");
  EXPECT_EQ(field(records[0], "trace_id"), "unknown");
  // "Warning" is not taken as a name for the warn level, so the record falls back to Info; a
  // message that is not a string becomes empty.
  EXPECT_EQ(records[1].level, log::Level::Info);
  EXPECT_EQ(records[1].message, "");
  EXPECT_EQ(field(records[1], "trace_id"), "t-1");
}

TEST(PluginRunner, Failures) {
  Plugin p;
  EXPECT_EQ(p.run("fail", ""), std::unexpected(std::string("Plugin execution failed: the plug-in returned 3")));
  auto missing = p.run("nope", "");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), testing::StartsWith("Plugin execution failed: "));
  // Shortened only now, after the runs that should end by themselves; the guest's spin can end in
  // no other way.
  p.limits.time = 300ms;
  EXPECT_EQ(p.run("spin", ""), std::unexpected(std::string("Plugin execution failed: the extension ran longer than its "
                                                           "time limit of 0.3 s")));
  // A module that cannot be loaded has a different prefix from one that fails while it runs.
  write_all(p.dir.path() / "bad.wasm", "nope");
  auto bad = run_wasm_backend(p.dir.path() / "bad.wasm", "x", "", std::nullopt, p.limits);
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error(), testing::StartsWith("Failed to instantiate the plug-in: "));
}

}  // namespace
}  // namespace vorn::extensions

/*
 * Drives the desktop log from both ends: a DesktopLog is installed with options on a temporary
 * folder, records are emitted through the free log functions, and the daily file is read back as
 * JSON lines beside the text the writer callback collected. The drain call comes before a test
 * reads what was emitted, as records may still be on their way to the outputs. Filter parsing,
 * pruning, the folder choice and a full queue are checked on their own. The two CoreEvents tests
 * look at the event log and the console banners instead; both replace the console writer and put
 * it back with nullptr.
 */
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <thread>

#include "core/events.hpp"
#include "desktop_log.hpp"
#include "support/test_support.hpp"
#include "util/json.hpp"

namespace vorn::test {
namespace {

using desktop::DesktopLog;
using util::Json;

// Hands every line to the parser on its own, so a record that was spread over two lines would not
// come back as one value. The number of results is therefore the number of records written.
std::vector<Json> json_lines(const std::filesystem::path& file) {
  std::vector<Json> out;
  std::istringstream in(read_all(file));
  for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
  return out;
}

// A directive covers the targets that begin with its text, without needing a "::" boundary:
// "vorn=debug" reaches "vorn_lib::sync", while "gtk" falls back to the bare "info". In the row
// with three directives, "vorn_lib::core" begins with "vorn" but not with "vorn_lib::sync", so
// trace is let through.
TEST(DesktopLog, FilterTexts) {
  struct Row {
    const char* filter;
    log::Level level;
    const char* target;
    bool enabled;
  };
  const std::vector<Row> rows = {
      {"info,vorn=debug", log::Level::Debug, "vorn_lib::sync", true},
      {"info,vorn=debug", log::Level::Debug, "gtk", false},
      {"info,vorn=debug", log::Level::Info, "gtk", true},
      {"warn", log::Level::Info, "vorn_lib::sync", false},
      {"warn", log::Level::Warn, "vorn_lib::sync", true},
      {"debug,vorn_lib::sync=error", log::Level::Warn, "vorn_lib::sync::crdt_actor", false},
      {"debug,vorn=trace,vorn_lib::sync=error", log::Level::Trace, "vorn_lib::core", true},
      {"vorn=info", log::Level::Warn, "other", false},  // no default level: errors only
      {"vorn=info", log::Level::Error, "other", true},
      {"off", log::Level::Error, "vorn", false},
  };
  for (const auto& r : rows) {
    auto f = log::Filter::parse(r.filter);
    ASSERT_TRUE(f) << r.filter;
    EXPECT_EQ(f->enabled(r.level, r.target), r.enabled) << r.filter << " " << r.target;
  }
  // One bad directive refuses the whole text, and so does a text that holds no directive, such as
  // the empty one or ",,".
  for (const char* bad : {"", "loud", "vorn=loud", "a b=info", ",,"}) EXPECT_FALSE(log::Filter::parse(bad)) << bad;

  // A filter text in the environment that cannot be parsed gives way to a built-in default, which
  // shows debug for the program's own targets but not for others.
  ScopedEnv env("VORN_LOG", "nonsense=");
  EXPECT_TRUE(desktop::filter_from_env().enabled(log::Level::Debug, "vorn_lib::x"));
  EXPECT_FALSE(desktop::filter_from_env().enabled(log::Level::Debug, "gtk"));
}

TEST(DesktopLog, FileRecordKeysInOrderWithSpansAndSourceLine) {
  TempDir dir("vorn-log");
  // Stands outside the block because the text writer appends to it by reference and the log must
  // be gone first.
  std::string text;
  {
    desktop::DesktopLogOptions options;
    options.folder = dir.path();
    options.filter = log::Filter::parse("trace");
    options.colour = false;
    options.text_writer = [&](std::string_view l) { text += l; };
    auto dl = DesktopLog::install(options);
    ASSERT_TRUE(dl) << dl.error();
    log::info("SYNC", "first_code", "plain", {{"path", "a.md"}});
    {
      // Both spans stay open until the end of this block, so the warning below is recorded inside
      // "pass", which is itself inside "watch". The first record was made outside them.
      log::Span outer("watch", {{"space", "s1"}});
      log::Span inner("pass");
      log::warn("WATCHER", "in_span", "inside");
    }
    (*dl)->drain();
  }
  const auto file = dir.path() / desktop::log_file_name(std::chrono::system_clock::now());
  auto lines = json_lines(file);
  ASSERT_EQ(lines.size(), 2u);
  // Collecting the keys by iteration checks their order as well as their presence. The first
  // record had no open span, so "span" and "spans" must be missing from the list.
  std::vector<std::string> keys;
  for (auto it = lines[0].begin(); it != lines[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "fields", "target", "filename", "line_number",
                                            "threadId"}));
  EXPECT_EQ(lines[0]["level"], "INFO");
  // The subsystem goes in front of the message in brackets, the code becomes "op", and the extra
  // pairs stand beside them in the same object. The target on the next line is the subsystem in
  // lower case.
  EXPECT_EQ(lines[0]["fields"], (Json{{"message", "[SYNC] plain"}, {"op", "first_code"}, {"path", "a.md"}}));
  EXPECT_EQ(lines[0]["target"], "vorn_lib::sync");
  EXPECT_NE(lines[0]["filename"].get<std::string>().find("log_test.cpp"), std::string::npos);
  EXPECT_TRUE(lines[0]["line_number"].is_number_unsigned());
  EXPECT_EQ(lines[0]["timestamp"].get<std::string>().size(), 27u);
  EXPECT_TRUE(lines[0]["threadId"].get<std::string>().starts_with("ThreadId("));
  // "span" holds the innermost span alone, while "spans" lists them from the outside in and
  // repeats the innermost as its last entry.
  EXPECT_EQ(lines[1]["span"], (Json{{"name", "pass"}}));
  EXPECT_EQ(lines[1]["spans"], Json::parse(R"([{"name":"watch","space":"s1"},{"name":"pass"}])"));
  EXPECT_EQ(read_all(file).find('\x1b'), std::string::npos);
  // In the text form the spans run from outer to inner, with braces just where a span has fields;
  // then come the target, the message and the code.
  EXPECT_NE(text.find("watch{space=s1}: pass: vorn_lib::watcher: [WATCHER] inside op=in_span"), std::string::npos)
      << text;
}

TEST(DesktopLog, WarnFilterGovernsBothOutputsAndColourFollowsNoColor) {
  TempDir dir("vorn-log");
  // An empty NO_COLOR counts as not set, so the first pass must colour its text and the second
  // must not. Both passes write into the same folder.
  for (const char* no_color : {"", "1"}) {
    std::string text;
    ScopedEnv nc("NO_COLOR", no_color);
    ScopedEnv filter("VORN_LOG", "warn");
    {
      desktop::DesktopLogOptions options;
      options.folder = dir.path();
      // No filter and no colour are set in these options, so the two environment variables above
      // decide.
      options.text_writer = [&](std::string_view l) { text += l; };
      auto dl = DesktopLog::install(options);
      ASSERT_TRUE(dl);
      log::info("CORE", "quiet", "not shown");
      log::warn("CORE", "loud", "shown");
      log::error("CORE", "louder", "shown too");
      (*dl)->drain();
    }
    EXPECT_EQ(text.find("quiet"), std::string::npos);
    EXPECT_NE(text.find("op=loud"), std::string::npos);
    EXPECT_NE(text.find("op=louder"), std::string::npos);
    EXPECT_EQ(text.find('\x1b') != std::string::npos, std::string(no_color).empty()) << "NO_COLOR=" << no_color;
  }
  auto lines = json_lines(dir.path() / desktop::log_file_name(std::chrono::system_clock::now()));
  // Two passes with two records each: the second install appended to the day's file instead of
  // starting it again. The info record is missing from the file just as it is from the text.
  ASSERT_EQ(lines.size(), 4u);
  for (const auto& l : lines) EXPECT_TRUE(l["level"] == "WARN" || l["level"] == "ERROR") << l.dump();
}

TEST(DesktopLog, OpeningPrunesTheOldestDailyFilesOnly) {
  TempDir dir("vorn-log");
  // 14 older daily files, created in date order, and names the pruning leaves alone.
  for (int day = 1; day <= 14; ++day) {
    char name[32];
    std::snprintf(name, sizeof name, "debug.log.2020-01-%02d", day);
    write_all(dir.path() / name, "{}\n");
    // Creation order is what counts; keep the birth times apart.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  write_all(dir.path() / "other.txt", "x");
  std::filesystem::create_directory(dir.path() / "debug.log.folder");
  {
    desktop::DesktopLogOptions options;
    options.folder = dir.path();
    options.to_stdout = false;
    auto dl = DesktopLog::install(options);
    ASSERT_TRUE(dl);
  }
  // Fourteen old files and today's make fifteen, and one is removed, which leaves fourteen. With
  // "other.txt" and the "debug.log.folder" directory, which shares the prefix but is no file, the
  // folder ends with sixteen names.
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) names.insert(e.path().filename().string());
  EXPECT_FALSE(names.count("debug.log.2020-01-01"));
  EXPECT_TRUE(names.count("debug.log.2020-01-02"));
  EXPECT_TRUE(names.count("debug.log.2020-01-14"));
  EXPECT_TRUE(names.count(desktop::log_file_name(std::chrono::system_clock::now())));
  EXPECT_TRUE(names.count("other.txt"));
  EXPECT_TRUE(names.count("debug.log.folder"));
  EXPECT_EQ(names.size(), 14u + 2u);
}

TEST(DesktopLog, LogFolderIsUnderTheRoamingFolder) {
  TempDir home("vorn-home");
  ScopedEnv h("HOME", home.str());
  // Without this variable the folder is derived from HOME, which points at the temporary folder.
  ScopedEnv x("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(desktop::log_folder(), home.path() / ".config" / "vorn" / "logs");
}

TEST(DesktopLog, QueueDropsLinesWhenFull) {
  TempDir dir("vorn-log");
  auto writer = desktop::DailyFileWriter::open(dir.path(), std::nullopt);
  ASSERT_TRUE(writer);
  // With a capacity of 0 the queue is full from the start, so the push below must report the loss
  // by returning false rather than wait for room.
  auto thread = desktop::LogWriterThread::start(std::move(*writer), 0);
  ASSERT_TRUE(thread);
  EXPECT_FALSE((*thread)->push("dropped"));
}

TEST(CoreEvents, EventLogCarriesNoSecrets) {
  log::Capture capture;
  // Swallows the banners. The capture takes the log entries, which is where the PIN must not show
  // although the banner prints it.
  core::set_console_writer([](core::ConsoleStream, std::string_view) {});
  core::print_core_event("sync-pin-verify", Json{{"peer_id", "0123456789abcdef"}, {"pin", "424242"}});
  core::print_core_event("sync-crdt-update", Json{{"update", {1, 2}}, {"content", "secret text"}});
  core::set_console_writer(nullptr);
  auto entries = capture.entries();
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& e : entries) {
    EXPECT_EQ(e.target, "vorn_lib::core::events");
    for (const auto& [k, v] : e.fields) {
      EXPECT_EQ(v.find("424242"), std::string::npos);
      EXPECT_EQ(v.find("secret text"), std::string::npos);
    }
  }
  // The PIN leaves a marker behind, so a reader of the log can still tell that a value was there.
  EXPECT_NE(entries[0].fields[1].second.find("<redacted>"), std::string::npos);
}

// Six events give three pieces of output. A peer id is cut to eight characters, so
// "0123456789abcdef" becomes "01234567" and "abcde" stays whole; 1280 bytes are 1.25 times 1024
// and appear as "1.2KB". A numeric PIN, a file count of -1 and the file deletion print nothing,
// and a null payload names the peer "unknown".
TEST(CoreEvents, GoldenBanners) {
  std::string out;
  core::set_console_writer([&](core::ConsoleStream, std::string_view t) { out += t; });
  core::print_core_event("sync-pin-verify", Json{{"peer_id", "0123456789abcdef"}, {"pin", "424242"}});
  core::print_core_event("sync-pin-verify", Json{{"peer_id", "abc"}, {"pin", 424242}});  // numeric pin: nothing
  core::print_core_event("sync-space-offer",
                         Json{{"peer_id", "abcde"}, {"space_name", "Notes"}, {"file_count", 3}, {"total_size", 1280}});
  core::print_core_event("sync-space-offer",
                         Json{{"peer_id", "abcde"}, {"space_name", "Notes"}, {"file_count", -1}, {"total_size", 1}});
  core::print_core_event("sync-peer-discovered", nullptr);
  core::print_core_event("sync-file-deleted", Json{{"relative_path", "a"}});
  // The writer holds a reference to `out`, so it has to be removed before this function returns.
  core::set_console_writer(nullptr);
  EXPECT_EQ(out,
            "\n"
            "╔════════════════════════════════════════╗\n"
            "║      PIN Verification Required         ║\n"
            "╚════════════════════════════════════════╝\n"
            "\n"
            "  PIN Code: 424242\n"
            "\n"
            "  Peer: 01234567\n"
            "\n"
            "  Type to accept or reject:\n"
            "    pin 01234567 accept\n"
            "    pin 01234567 reject\n"
            "\n"
            "vorn> \n"
            "\n"
            "╔════════════════════════════════════════╗\n"
            "║         Space Offer Received           ║\n"
            "╚════════════════════════════════════════╝\n"
            "\n"
            "  Peer   : abcde\n"
            "  Space  : Notes\n"
            "  Files  : 3  (1.2KB)\n"
            "\n"
            "  Accept into your current space:\n"
            "    offer abcde accept\n"
            "\n"
            "  Accept into a specific path:\n"
            "    offer abcde accept <path>\n"
            "\n"
            "  Reject:\n"
            "    offer abcde reject\n"
            "\n"
            "vorn> \n"
            "\n◉ Peer discovered: unknown\nvorn> \n");
}

}  // namespace
}  // namespace vorn::test

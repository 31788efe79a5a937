// The console's output forms: sizes, response texts, the JSON and error lines, event rendering.

#include <gtest/gtest.h>

#include <mutex>

#include "core/events.hpp"
#include "core/sync_service.hpp"
#include "crdt/device.hpp"
#include "output.hpp"
#include "util/json.hpp"

using namespace vorn;
using namespace vorn::cli;
using Resp = core::CommandResponse;

namespace {

// Collects everything written through the console writer while it lives.
class Captured {
 public:
  // The writer is one setting for the whole process, so a newer Captured takes the output away
  // from an older one that is still alive. The lock keeps appends from different threads from
  // interleaving.
  Captured() {
    core::set_console_writer([this](core::ConsoleStream s, std::string_view text) {
      std::lock_guard lock(mutex_);
      (s == core::ConsoleStream::Out ? out_ : err_) += text;
    });
  }
  // Puts back no writer rather than the previous one: after an inner Captured ends, an outer one
  // receives nothing more.
  ~Captured() { core::set_console_writer(nullptr); }
  std::string out() const { return out_; }
  std::string err() const { return err_; }

 private:
  std::mutex mutex_;
  std::string out_, err_;
};

TEST(Output, ByteSizes) {
  // The unit is chosen before rounding, so 1048575 is still below one M and prints as 1024.0K
  // instead of 1.0M. G is the largest unit, which makes UINT64_MAX 2^64 / 2^30 = 17179869184.0G.
  // 1075 / 1024 is 1.0498 and rounds down to 1.0K; 1126 / 1024 is 1.0996 and rounds up to 1.1K.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0B"},
      {1023, "1023B"},
      {1024, "1.0K"},
      {1075, "1.0K"},
      {1536, "1.5K"},
      {1048575, "1024.0K"},
      {1048576, "1.0M"},
      {1073741823, "1024.0M"},
      {1073741824, "1.0G"},
      {UINT64_MAX, "17179869184.0G"},
      {1126, "1.1K"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(format_byte_size(n), text) << n;
  // Ties at the printed digit go to the even neighbour.
  EXPECT_EQ(two_decimals(0.125), "0.12");
  // 0.125 and 0.375 are exact in binary, so both are true ties: 0.12 keeps its even 2, while 0.37
  // would end in an odd digit and becomes 0.38.
  EXPECT_EQ(two_decimals(0.375), "0.38");
  EXPECT_EQ(two_decimals(0), "0.00");
  // 1280 / 1024 is exactly 1.25, again a tie, and goes to the even 2.
  EXPECT_EQ(core::console_size_text(1280), "1.2KB");
  // This form writes KB and MB and stops at MB, so five binary gigabytes print as 5120.0MB.
  const std::pair<std::uint64_t, const char*> console_cases[] = {
      {512, "512B"}, {1536, "1.5KB"}, {1048576, "1.0MB"}, {5368709120ULL, "5120.0MB"}};
  for (const auto& [n, text] : console_cases) EXPECT_EQ(core::console_size_text(n), text) << n;
}

TEST(Output, HumanTextOfEachResponse) {
  // The three records differ in who deleted the item: a peer with a name is shown as "by Ana", one
  // without a name by its id, and with no peer at all the "by" part is dropped. The folder kind
  // adds the slash in "docs/".
  core::TrashRecord folder;
  folder.id = "t1";
  folder.original = "docs";
  folder.kind = core::TrashKind::Folder;
  folder.size = 1536;
  folder.cause = core::TrashRecordCause::PeerDelete;
  folder.by = core::TrashBy{"peer-9", "Ana"};
  core::TrashRecord by_peer = folder;
  by_peer.kind = core::TrashKind::File;
  by_peer.by = core::TrashBy{"peer-9", std::nullopt};
  core::TrashRecord nobody = by_peer;
  nobody.by.reset();
  // File content gets a newline of its own even when it already ends in one, so "x\n" prints as
  // "x\n\n". Empty listings print a sentence or "(empty)" instead of nothing, and a trash row that
  // cannot be read still takes a line with its id.
  const std::pair<Resp, std::string> cases[] = {
      {Resp::FileContent{"x\n"}, "x\n\n"},
      {Resp::DirectoryListing{}, "(empty)\n"},
      {Resp::DirectoryListing{{{"sub", "sub", true, std::nullopt}, {"a.txt", "a.txt", false, 1536}}},
       "  sub/\n  a.txt  1.5K\n"},
      {Resp::SpacesList{}, "No spaces registered.\n"},
      {Resp::SpacesList{{{"id1", "Notes", "/n", true}}}, "  [id1]  Notes  —  /n\n"},
      {Resp::SpaceCreated{"id9"}, "Space created — id: id9\n"},
      {Resp::SyncStatus{"not started", 0}, "Status : not started\nPeers  : 0\n"},
      {Resp::PeersList{{{"abcdef12345", "abcdef12", true}}}, "  abcdef12 — abcdef12345\n"},
      {Resp::DiscoveredPeersList{{{"abcdef12345", "abcdef12", std::nullopt}}},
       "  abcdef12 (unknown)  —  abcdef12345\n"},
      {Resp::PerfStats{}, "CRDT apply_remote  : 0 ops  avg 0.00 ms\nCRDT encode_update : 0 ops  avg 0.00 ms\n"},
      {Resp::TrashEntries{}, "The trash is empty.\n"},
      {Resp::TrashEntries{{folder, by_peer, nobody, core::UnreadableRow{"t2"}}},
       "  t1  docs/  (1.5K, peer-delete by Ana)\n  t1  docs  (1.5K, peer-delete by peer-9)\n"
       "  t1  docs  (1.5K, peer-delete)\n  t2  (its record cannot be read; kept)\n"},
  };
  for (const auto& [response, text] : cases) EXPECT_EQ(response_text(response), text);
}

TEST(Output, ErrorLinesInBothFormsAndValidJson) {
  // Quotes, backslashes and a newline all need escaping in JSON, so text pasted in raw would fail
  // to parse below.
  const std::string message = "bad \"path\" C:\\x\n";
  {
    Captured c;
    print_error_line(message, OutputFormat::Json);
    print_response(Resp::Error{message}, OutputFormat::Json);
    // In JSON form errors go to standard output, where a program reading the results finds them;
    // the other form uses standard error.
    EXPECT_EQ(c.err(), "");
    auto lines = c.out();
    // The first raw newline must be the end of the first record. The newline inside the message
    // has to appear escaped, or the split would cut the record in two.
    const auto split = lines.find('\n');
    auto first = util::parse_json(lines.substr(0, split));
    auto second = util::parse_json(lines.substr(split + 1));
    // Has to be an ASSERT, because both values are dereferenced next.
    ASSERT_TRUE(first && second) << lines;
    // The two shapes differ: an error line is a flat "error" string, a response keeps its "Error"
    // record with a message inside.
    EXPECT_EQ((*first)["error"], message);
    EXPECT_EQ((*second)["Error"]["message"], message);
  }
  {
    Captured c;
    print_error_line("nope", OutputFormat::Md);
    // With no format chosen, an error response is printed in the same human form as with Md.
    print_response(Resp::Error{"nope"}, std::nullopt);
    EXPECT_EQ(c.out(), "");
    EXPECT_EQ(c.err(), "Error: nope\nError: nope\n");
  }
}

TEST(Output, EventLinesSortKeysAtEveryLevel) {
  util::Json payload = util::Json::object();
  payload["short_name"] = "abc";
  payload["peer_id"] = "abcdef";
  payload["pin"] = "123456";
  // Puts an object inside an array inside an object, so that sorting only the top level would not
  // pass.
  payload["nested"] = util::Json{{"z", 1}, {"a", util::Json::array({util::Json{{"y", 1}, {"b", 2}}})}};
  EXPECT_EQ(
      core::event_json_line("sync-pin-verify", payload),
      R"({"event":"sync-pin-verify","payload":{"nested":{"a":[{"b":2,"y":1}],"z":1},"peer_id":"abcdef","pin":"123456","short_name":"abc"}})");
}

TEST(Output, ConsoleRendererAndPinHook) {
  Captured c;
  // Prompt state belongs to the process, not to the sink, so each part of this test sets it before
  // sending events.
  core::set_prompt_active(true);
  auto sink = pin_prompt_hook(core::console_event_sink(), false);
  sink("sync-pin-verify", util::Json{{"peer_id", "0123456789abcdef"}, {"pin", "424242"}});
  // Copied now, since the later Captured objects replace this one as the writer.
  const std::string out = c.out();
  // One PIN box, not the hook's and the sink's both.
  EXPECT_EQ(out,
            "\n[ACTION REQUIRED] Peer wants to connect!\nPIN Code: 424242\n"
            "Type 'pin 0123456789abcdef accept' (or 'reject') to respond.\nvorn> \n");
  EXPECT_EQ(out.find("PIN Verification Required"), std::string::npos);
  // Without a prompt (a daemon, a one-shot command) no "vorn> " follows.
  core::set_prompt_active(false);
  {
    Captured daemon;
    sink("sync-file-updated", util::Json{{"relative_path", "x.txt"}});
    EXPECT_EQ(daemon.out(), "\n↓ Synced: x.txt\n");
  }
  core::set_prompt_active(true);

  // Must come after the daemon block, whose end leaves the console without a writer.
  Captured quiet;
  sink("sync-pin-verify", util::Json{{"peer_id", "p"}, {"pin", 424242}});  // numeric PIN: nothing
  // A negative file count makes the offer invalid, so it is dropped whole rather than shown in
  // part.
  sink("sync-space-offer", util::Json{{"peer_id", "abc"}, {"space_name", "S"}, {"file_count", -1}, {"total_size", 5}});
  sink("sync-file-deleted", util::Json{{"relative_path", "a"}});
  EXPECT_EQ(quiet.out(), "");
  // A null payload is accepted, and the missing peer is named "unknown".
  sink("sync-peer-discovered", nullptr);
  sink("sync-file-updated", util::Json{{"relative_path", "a/b.txt"}});
  // The buffer holds everything since quiet was created, so this also shows that the three events
  // before printed nothing.
  EXPECT_EQ(quiet.out(), "\n◉ Peer discovered: unknown\nvorn> \n\n↓ Synced: a/b.txt\nvorn> \n");
  sink("sync-space-offer",
       util::Json{{"peer_id", "abcdefghij"}, {"space_name", "Demo"}, {"file_count", 3}, {"total_size", 1536}});
  EXPECT_NE(quiet.out().find("  Files  : 3  (1.5KB)\n"), std::string::npos);
  // The offer command uses the first eight characters of the peer id, abcdefghij becoming
  // abcdefgh, whereas the PIN command above prints the id in full.
  EXPECT_NE(quiet.out().find("    offer abcdefgh accept <path>\n"), std::string::npos);
  core::set_prompt_active(true);  // the default of a process
}

// An arriving file is told once though it comes as an update and a creation; a conflict copy is
// told as a conflict, this device's or another's; a peer is shown with the device name learnt.
TEST(Output, ConsoleRendererNamesFilesOnceAndConflicts) {
  core::set_prompt_active(false);
  // This name decides whose copy a conflict file is: "Desk one" in the file name means this
  // device, any other name is shown as the other device's.
  crdt::set_device_name_override("Desk: one");  // cleaned for file names as "Desk one"
  // One sink serves all cases, so what it remembers carries over. The first case's update and
  // creation of notes/a.md give one line, yet the update that opens the second case is told again:
  // a finished pair does not silence later edits.
  auto sink = core::console_event_sink();
  const util::Json file{{"space_id", "s1"}, {"relative_path", "notes/a.md"}};
  struct Case {
    std::vector<std::pair<std::string, util::Json>> events;
    std::string out;
  };
  // For a conflict copy the original name is rebuilt by removing the bracketed part, and a counter
  // is not taken as part of the device name: "plan (conflict from vm, 2).md" gives plan.md and vm.
  // The sync-peer-updated event prints nothing itself but supplies "laptop" for the connection
  // line; a peer with no known name shows only eight characters of its id.
  const std::vector<Case> cases = {
      {{{"sync-file-updated", file}, {"sync-file-created", file}}, "\n↓ Synced: notes/a.md\n"},
      // An edit of a file held already, then a local creation of another: one line each.
      {{{"sync-file-updated", file}, {"sync-file-created", util::Json{{"space_id", "s1"}, {"relative_path", "b.md"}}}},
       "\n↓ Synced: notes/a.md\n\n↓ Synced: b.md\n"},
      {{{"sync-file-created", util::Json{{"space_id", "s1"}, {"relative_path", "d/plan (conflict from Desk one).md"}}}},
       "\n⚠ Conflict: d/plan.md was changed on two devices; this device's copy is kept as d/plan (conflict from "
       "Desk one).md\n"},
      {{{"sync-file-updated", util::Json{{"space_id", "s1"}, {"relative_path", "plan (conflict from vm, 2).md"}}},
        {"sync-file-created", util::Json{{"space_id", "s1"}, {"relative_path", "plan (conflict from vm, 2).md"}}}},
       "\n⚠ Conflict: plan.md was changed on two devices; the copy from vm is kept as plan (conflict from vm, 2).md\n"},
      {{{"sync-peer-updated", util::Json{{"peer_id", "0123456789ab"}, {"device_name", "laptop"}}},
        {"sync-peer-connected", util::Json{{"peer_id", "0123456789ab"}}},
        {"sync-peer-disconnected", util::Json{{"peer_id", "fedcba987654"}}}},
       "\n✓ Peer connected: 01234567 (laptop)\n\n✗ Peer disconnected: fedcba98\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    // A fresh capture for each case keeps the texts apart while the sink stays the same.
    Captured captured;
    for (const auto& [name, payload] : c.events) sink(name, payload);
    EXPECT_EQ(captured.out(), c.out);
  }
  // Both settings outlive the test, so they are put back for tests that run later in the same
  // process.
  crdt::set_device_name_override(std::nullopt);
  core::set_prompt_active(true);
}

TEST(Output, StaticPeerSettings) {
  const std::string id(64, 'a');
  // Entries are separated by commas with optional space around them, and an IPv6 address needs
  // brackets to keep its colons apart from the port's.
  auto ok = core::parse_static_peers(id + "@127.0.0.1:4000, " + id + "@[::1]:5");
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ(ok->at(0).address.port(), 4000);
  EXPECT_TRUE(ok->at(1).address.address().is_v6());
  // Each entry breaks one rule: no port, an id that is too short, a host name instead of an
  // address, no @ sign, and a port above 65535.
  for (const std::string& bad : std::vector<std::string>{id + "@127.0.0.1", "short@127.0.0.1:1", id + "@host:1",
                                                         id + "127.0.0.1:1", id + "@127.0.0.1:70000"}) {
    auto refused = core::parse_static_peers(bad);
    ASSERT_FALSE(refused) << bad;
    // The message quotes the refused entry in full, so a user can find it in a longer list.
    EXPECT_EQ(refused.error(), "'" + bad + "' is not <endpoint id>@<address>:<port>");
  }
}

}  // namespace

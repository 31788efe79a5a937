// Journeys through the real console program, as a person with two or three devices takes them:
// pairing by PIN, a space offered and accepted by a daemon or a prompt that has no space yet,
// every kind of change in both directions, three devices in a line, a restarted device that finds
// its peer again, and a device that starts with no network. Each ends with the oracle of
// journey.hpp over every device.

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <set>

#include "crdt/bridge.hpp"
#include "crdt/content_hash.hpp"
#include "journey.hpp"
#include "workspace/manifest.hpp"

namespace vorn::journey {
namespace {

class Journeys : public Journey {
 protected:
  // A small space on `host`, served; `guest` serves without a space, pairs with `host` by PIN,
  // accepts the offer into its own folder and serves it; the first files have arrived.
  void share(Device& host, Device& guest) {
    create_space(host, "demo");
    write(host, "README.md", "# Demo\n\nShared by " + host.name + ".\n");
    write(host, "notes/today.md", "first line\n");
    // Boards, one ending in a line break and one without: each arrives with its bytes.
    const std::string page = R"({"type":"page","id":"p","order":1})";
    const std::string shape = R"({"type":"shape","pageId":"p","shape":{"id":"s1","order":1,"x":1,"y":2}})";
    write(host, "board.tvwb", page + "\n" + shape + "\n");
    write(host, "plan.tvdc", page + "\n" + shape);
    serve(host, host.space);
    serve(guest);
    pair(guest, host);
    accept_offer(guest, host, guest.home / "space");
    ASSERT_TRUE(arrives(guest, "README.md", read(host, "README.md")));
    ASSERT_TRUE(arrives(guest, "notes/today.md", "first line\n"));
    ASSERT_TRUE(arrives(guest, "board.tvwb", page + "\n" + shape + "\n"));
    ASSERT_TRUE(arrives(guest, "plan.tvdc", page + "\n" + shape));
  }
  // A — B — C: A knows only B and C only B; a's space shared with b as `share` does, then
  // accepted by c from b; the first file has reached c.
  void line_up(Device& a, Device& b, Device& c) {
    knows(a, b);
    knows(b, c);
    share(a, b);
    serve(c);
    pair(c, b);
    accept_offer(c, b, c.home / "space");
    ASSERT_TRUE(arrives(c, "README.md", read(a, "README.md")));
  }
  // Devices "a" and "b" that know each other, a's space shared with b as `share` does.
  std::pair<Device&, Device&> two_sharing() {
    Device& a = add_device("a");
    Device& b = add_device("b");
    knows(a, b);
    share(a, b);
    return {a, b};
  }

  // `arrives` for a large file: its bytes are read again only when its size and time say it
  // changed, not at every look.
  bool arrives_large(Device& d, const fs::path& relative, const std::string& bytes) {
    fs::file_time_type checked{};
    return eventually([&] {
      std::error_code ec;
      const auto size = fs::file_size(d.at(relative), ec);
      if (ec || size != bytes.size()) return false;
      const auto time = fs::last_write_time(d.at(relative), ec);
      if (ec || time == checked) return false;
      checked = time;
      return read(d, relative) == bytes;
    });
  }

  // The device's `status` answer.
  std::string status(Device& d) { return run_ok(d, {"status"}); }
};

// Device B's daemon starts with no space: it pairs, accepts A's offer, and from then on serves
// the space as `serve --space` would: its own edits reach A, and its status tells the truth.
TEST_F(Journeys, ADaemonWithoutASpaceAcceptsAndServesIt) {
  auto [a, b] = two_sharing();
  EXPECT_TRUE(eventually([&] { return b.logged("op=watcher_started"); })) << "no watcher on the accepting device";

  write(b, "from-b.txt", "written on B\n");
  ASSERT_TRUE(arrives(a, "from-b.txt", "written on B\n")) << "B's new file never reached A";
  write(b, "notes/today.md", "first line\nsecond line, on B\n");
  ASSERT_TRUE(arrives(a, "notes/today.md", "first line\nsecond line, on B\n")) << "B's edit never reached A";
  settle(a);
  write(a, "notes/today.md", "first line\nsecond line, on B\nthird line, on A\n");
  ASSERT_TRUE(arrives(b, "notes/today.md", "first line\nsecond line, on B\nthird line, on A\n"));

  // Status and the peer list come from the sessions that run.
  for (Device* d : {&a, &b}) {
    EXPECT_TRUE(eventually([&] { return status(*d).find("Peers  : 1") != std::string::npos; })) << d->name << ":\n"
                                                                                                << status(*d);
    EXPECT_NE(status(*d).find("active — space: demo"), std::string::npos) << status(*d);
    const Device& other = d == &a ? b : a;
    EXPECT_NE(run_ok(*d, {"peers"}).find(other.id), std::string::npos);
  }
  // The perf counters count the CRDT work of an edit made on B and one that came from A.
  settle(b);
  write(b, "notes/today.md", "first line\nsecond line, on B\nthird line, on A\nfourth, on B\n");
  ASSERT_TRUE(arrives(a, "notes/today.md", "first line\nsecond line, on B\nthird line, on A\nfourth, on B\n"));
  const std::string perf = run_ok(b, {"perf"});
  EXPECT_EQ(perf.find("CRDT apply_remote  : 0 ops"), std::string::npos) << perf;
  EXPECT_EQ(perf.find("CRDT encode_update : 0 ops"), std::string::npos) << perf;
  // The space is in B's registry, for its chunk collector.
  EXPECT_NE(test::read_all(b.data / "spaces-registry.json").find(b.space.string()), std::string::npos);

  oracle({&a, &b});
}

// Every kind of change, made on disk as a person would, from A to B and then from B to A.
TEST_F(Journeys, EveryKindOfChangeReachesTheOtherDeviceBothWays) {
  auto [a, b] = two_sharing();
  for (auto [from, to] : {std::pair<Device*, Device*>{&a, &b}, std::pair<Device*, Device*>{&b, &a}}) {
    const std::string t = from->name;
    SCOPED_TRACE("changes made on " + t);
    settle(*from);  // the other device's changes have landed here
    // Create, edit.
    write(*from, t + "-new.txt", "new on " + t + "\n");
    ASSERT_TRUE(arrives(*to, t + "-new.txt", "new on " + t + "\n")) << "create";
    const std::string readme = read(*from, "README.md") + "a line from " + t + "\n";
    write(*from, "README.md", readme);
    ASSERT_TRUE(arrives(*to, "README.md", readme)) << "edit";
    // Line ends as they are, and a file of no bytes.
    write(*from, t + "-crlf.txt", "one\r\ntwo\r\n");
    ASSERT_TRUE(arrives(*to, t + "-crlf.txt", "one\r\ntwo\r\n")) << "CRLF";
    write(*from, t + "-empty.txt", "");
    ASSERT_TRUE(arrives(*to, t + "-empty.txt", "")) << "empty file";
    // Rename, then delete: the other device keeps the deleted file in its trash.
    fs::rename(from->at(t + "-new.txt"), from->at(t + "-renamed.txt"));
    ASSERT_TRUE(arrives(*to, t + "-renamed.txt", "new on " + t + "\n")) << "rename";
    ASSERT_TRUE(gone(*to, t + "-new.txt")) << "rename left the old name";
    fs::remove(from->at(t + "-renamed.txt"));
    ASSERT_TRUE(gone(*to, t + "-renamed.txt")) << "delete";
    EXPECT_TRUE(eventually([&] { return trash_records_for(*to, t + "-renamed.txt") > 0; }))
        << "the deleted file is not in " << to->name << "'s trash";
    // Folders: create (with a file), rename, delete.
    write(*from, t + "-folder/inner/f.txt", "in a folder\n");
    ASSERT_TRUE(arrives(*to, t + "-folder/inner/f.txt", "in a folder\n")) << "folder create";
    fs::rename(from->at(t + "-folder"), from->at(t + "-moved"));
    ASSERT_TRUE(arrives(*to, t + "-moved/inner/f.txt", "in a folder\n")) << "folder rename";
    ASSERT_TRUE(gone(*to, t + "-folder")) << "folder rename left the old folder";
    fs::remove_all(from->at(t + "-moved"));
    ASSERT_TRUE(gone(*to, t + "-moved")) << "folder delete";
    oracle({&a, &b});
  }
}

// A person who edits a file the moment a peer's change to it shows on screen: the edit is
// neither written over by the sync layer nor kept back from the peer. Each round B appends a line;
// as soon as A's disk holds it (watched closely, without waiting for the sync writes to be over),
// A appends its own; both lines end up on both devices.
TEST_F(Journeys, AnEditRightAfterAPeersChangeLandsIsKeptAndSent) {
  auto [a, b] = two_sharing();
  std::string text = "first line\n";
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    text += "from b " + std::to_string(round) + "\n";
    write(b, "notes/today.md", text);
    // Watched closer than `arrives` does: the edit follows the peer's write at once.
    bool landed = false;
    for (auto end = std::chrono::steady_clock::now() + kPatience; !landed && std::chrono::steady_clock::now() < end;) {
      landed = read(a, "notes/today.md") == text;
      if (!landed) std::this_thread::sleep_for(1ms);
    }
    ASSERT_TRUE(landed) << "B's line never reached A";
    text += "from a " + std::to_string(round) + "\n";
    write(a, "notes/today.md", text);
    ASSERT_TRUE(arrives(b, "notes/today.md", text)) << "A's edit, made right after B's landed, never reached B:\n"
                                                    << read(b, "notes/today.md") << "A holds:\n"
                                                    << read(a, "notes/today.md");
    ASSERT_EQ(read(a, "notes/today.md"), text) << "A's own edit was written over";
  }
  oracle({&a, &b});
}

// Conflict copies in a space, by relative path ("… (conflict from …)…").
std::vector<std::string> conflict_copies(const Device& d) {
  std::vector<std::string> out;
  for (const auto& [path, digest] : space_digests(d.space))
    if (path.find(" (conflict from ") != std::string::npos) out.push_back(path);
  return out;
}

// Both devices edit one text file while B's daemon is stopped; once B serves again the two texts
// merge on both devices: every line of both edits is there, and no conflict copy is made.
TEST_F(Journeys, BothEditWhileOneIsStoppedAndTheTextsMerge) {
  auto [a, b] = two_sharing();
  write(a, "notes/today.md", "first line\nsecond line\n");
  ASSERT_TRUE(arrives(b, "notes/today.md", "first line\nsecond line\n"));
  settle(b);
  stop(b);
  write(a, "notes/today.md", "from a, on top\nfirst line\nsecond line\n");
  write(b, "notes/today.md", "first line\nsecond line\nfrom b, at the end\n");
  serve(b, b.space);
  const std::string merged = "from a, on top\nfirst line\nsecond line\nfrom b, at the end\n";
  EXPECT_TRUE(arrives(a, "notes/today.md", merged)) << "A holds:\n" << read(a, "notes/today.md");
  EXPECT_TRUE(arrives(b, "notes/today.md", merged)) << "B holds:\n" << read(b, "notes/today.md");
  oracle({&a, &b});
  EXPECT_TRUE(conflict_copies(a).empty()) << conflict_copies(a).front();
  EXPECT_TRUE(conflict_copies(b).empty()) << conflict_copies(b).front();
}

// Both devices make a new file of the same path with different bytes while B's daemon is
// stopped: one text keeps the name and the other becomes a conflict copy, the same on both.
TEST_F(Journeys, OnePathCreatedOnBothWithDifferentBytesGivesAConflictCopy) {
  auto [a, b] = two_sharing();
  settle(b);
  stop(b);
  write(a, "plan.md", "plan made on a\n");
  write(b, "plan.md", "plan made on b\n");
  serve(b, b.space);
  for (Device* d : {&a, &b}) {
    EXPECT_TRUE(eventually([&] { return conflict_copies(*d).size() == 1; })) << d->name << " has no conflict copy:\n"
                                                                             << describe(space_digests(d->space));
  }
  oracle({&a, &b});
  // Both texts are kept: one under the name, the other in the copy.
  const auto copies = conflict_copies(a);
  ASSERT_EQ(copies.size(), 1u);
  std::set<std::string> texts{read(a, "plan.md"), read(a, copies.front())};
  EXPECT_EQ(texts, (std::set<std::string>{"plan made on a\n", "plan made on b\n"}));
}

// A CRLF file edited on both devices stays CRLF on both, byte for byte; when a person turns its
// line ends into LF on one device, the other device follows, and back again.
TEST_F(Journeys, LineEndsTravelWithTheFile) {
  auto [a, b] = two_sharing();
  std::string text = "one\r\ntwo\r\n";
  write(a, "windows.txt", text);
  ASSERT_TRUE(arrives(b, "windows.txt", text));
  settle(b);
  text += "three, on b\r\n";
  write(b, "windows.txt", text);
  ASSERT_TRUE(arrives(a, "windows.txt", text)) << "A holds: " << read(a, "windows.txt");
  settle(a);
  text = "zero, on a\r\n" + text;
  write(a, "windows.txt", text);
  ASSERT_TRUE(arrives(b, "windows.txt", text)) << "B holds: " << read(b, "windows.txt");
  oracle({&a, &b});

  // The same text with other line ends is a change of its own.
  settle(a);
  const std::string lf = crdt::crlf_to_lf(text);
  write(a, "windows.txt", lf);
  ASSERT_TRUE(arrives(b, "windows.txt", lf)) << "B kept: " << read(b, "windows.txt");
  settle(b);
  write(b, "windows.txt", text);
  ASSERT_TRUE(arrives(a, "windows.txt", text)) << "A kept: " << read(a, "windows.txt");
  oracle({&a, &b});
}

// Bytes that no compressor or chunker finds a pattern in, the same for the same seed.
std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::string out(n, '\0');
  std::uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (std::size_t i = 0; i < n; i += 8) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    std::memcpy(out.data() + i, &x, std::min<std::size_t>(8, n - i));
  }
  return out;
}

// Overwrites `bytes.size()` bytes at `offset` in place, as `dd conv=notrunc` does: the size stays.
void overwrite_in_place(const fs::path& file, std::uint64_t offset, std::string_view bytes) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << file;
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

// The chunks in the device's blob store, by key, with their sizes.
std::map<std::string, std::uintmax_t> stored_chunks(const Device& d) {
  std::map<std::string, std::uintmax_t> out;
  std::error_code ec;
  for (fs::directory_iterator it(d.data / ".vorn" / "blobs", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() == 64 && name.front() != '.') out[name] = it->file_size(ec);
  }
  return out;
}

// Files that are not text a document can hold (binary, Latin-1, a NUL byte) travel by content,
// live, both ways: created, overwritten in the middle, renamed and deleted, each byte-identical on
// the other device, with its chunks in both blob stores.
TEST_F(Journeys, FilesOfAnyBytesTravelByContentBothWays) {
  auto [a, b] = two_sharing();
  std::uint64_t seed = 1;
  for (auto [from, to] : {std::pair<Device*, Device*>{&a, &b}, std::pair<Device*, Device*>{&b, &a}}) {
    const std::string t = from->name;
    SCOPED_TRACE("changes made on " + t);
    settle(*from);
    const std::map<std::string, std::string> files = {
        {t + "-random.bin", random_bytes(20u << 20, seed++)},
        {t + "-latin1.txt",
         "caf\xE9 cr\xE8me br\xFBl\xE9"
         "e\n"},
        {t + "-nul.dat", std::string("before\0after\n", 13)},
    };
    for (const auto& [path, bytes] : files) write(*from, path, bytes);
    for (const auto& [path, bytes] : files) ASSERT_TRUE(arrives(*to, path, bytes)) << "create " << path;
    EXPECT_FALSE(from->logged("create_failed")) << "a creation was refused";
    EXPECT_GE(stored_chunks(*from).size(), 3u) << "no chunks in " << t << "'s store";
    EXPECT_GE(stored_chunks(*to).size(), 3u) << "no chunks in " << to->name << "'s store";
    // Overwritten in the middle: the size stays, so only the content tells.
    settle(*from);
    const std::string random = t + "-random.bin";
    const std::string patch = random_bytes(1u << 20, seed++);
    overwrite_in_place(from->at(random), 10u << 20, patch);
    std::string changed = files.at(random);
    changed.replace(10u << 20, patch.size(), patch);
    ASSERT_TRUE(arrives(*to, random, changed)) << "overwrite in the middle";
    settle(*from);
    overwrite_in_place(from->at(t + "-nul.dat"), 2, "FO");
    ASSERT_TRUE(arrives(*to, t + "-nul.dat", std::string("beFOre\0after\n", 13))) << "overwrite of a small file";
    // Renamed, then deleted: the other device keeps the deleted file in its trash.
    settle(*to);
    fs::rename(from->at(random), from->at(t + "-moved.bin"));
    ASSERT_TRUE(arrives(*to, t + "-moved.bin", changed)) << "rename";
    ASSERT_TRUE(gone(*to, random)) << "rename left the old name";
    settle(*to);
    fs::remove(from->at(t + "-moved.bin"));
    ASSERT_TRUE(gone(*to, t + "-moved.bin")) << "delete";
    EXPECT_TRUE(eventually([&] { return trash_records_for(*to, t + "-moved.bin") > 0; }))
        << "the deleted file is not in " << to->name << "'s trash";
    oracle({&a, &b});
  }
}

// A large file changed in one place: the other device fetches the changed chunks, not the file.
TEST_F(Journeys, ALargeFileChangedInOnePlaceFetchesOnlyItsChangedChunks) {
  auto [a, b] = two_sharing();
  constexpr std::size_t kSize = 200u << 20;
  std::string big = random_bytes(kSize, 7);
  write(a, "big.bin", big);
  ASSERT_TRUE(arrives_large(b, "big.bin", big)) << "the large file never arrived";
  settle(a);
  settle(b);
  const auto before = stored_chunks(b);
  const std::string patch = random_bytes(4096, 8);
  overwrite_in_place(a.at("big.bin"), 123456789, patch);
  big.replace(123456789, patch.size(), patch);
  ASSERT_TRUE(arrives_large(b, "big.bin", big)) << "the change never arrived";
  std::uintmax_t fetched = 0;
  for (const auto& [key, size] : stored_chunks(b))
    if (!before.contains(key)) fetched += size;
  EXPECT_GT(fetched, 0u);
  EXPECT_LT(fetched, kSize / 50) << "fetched " << fetched << " bytes of a " << kSize << "-byte file";
  oracle({&a, &b});
}

// Opaque files created or changed while the other device was away arrive through the handshake:
// announced by their chunk manifests and pulled once it is over, never sent whole or skipped.
TEST_F(Journeys, OpaqueFilesChangedWhileAwayArriveThroughTheHandshake) {
  auto [a, b] = two_sharing();
  const std::string kept = random_bytes(3u << 20, 11);
  write(a, "kept.bin", kept);
  ASSERT_TRUE(arrives(b, "kept.bin", kept));
  settle(a);
  settle(b);
  for (Device* away : {&b, &a}) {
    Device& here = away == &a ? b : a;
    SCOPED_TRACE(away->name + " was away");
    stop(*away);
    const std::string fresh = random_bytes(12u << 20, 20 + away->runs);
    write(here, "while-away-" + away->name + ".bin", fresh);
    write(here, "while-away-" + away->name + ".txt",
          "na\xEFve"
          "\n");
    std::string changed = read(here, "kept.bin");
    const std::string patch = random_bytes(8192, 30 + away->runs);
    overwrite_in_place(here.at("kept.bin"), 1u << 20, patch);
    changed.replace(1u << 20, patch.size(), patch);
    settle(here);
    serve(*away, away->space);
    ASSERT_TRUE(arrives(*away, "while-away-" + away->name + ".bin", fresh)) << "new opaque file";
    ASSERT_TRUE(arrives(*away, "while-away-" + away->name + ".txt",
                        "na\xEFve"
                        "\n"))
        << "new Latin-1 file";
    ASSERT_TRUE(arrives(*away, "kept.bin", changed)) << "changed opaque file";
    settle(*away);
  }
  for (Device* d : {&a, &b}) {
    EXPECT_FALSE(d->logged("handshake_file_skipped")) << d->name << " skipped a file in the handshake";
    EXPECT_FALSE(d->logged("tier2_kept_ours")) << d->name << " kept its own copy of a file";
  }
  oracle({&a, &b});
}

// A — B — C: an opaque file created on one end reaches the other end through the middle
// device's blob store.
TEST_F(Journeys, AnOpaqueFileCrossesThreeDevicesInALine) {
  Device& a = add_device("a");
  Device& b = add_device("b");
  Device& c = add_device("c");
  ASSERT_NO_FATAL_FAILURE(line_up(a, b, c));
  const std::string from_a = random_bytes(6u << 20, 41);
  write(a, "from-a.bin", from_a);
  ASSERT_TRUE(arrives(c, "from-a.bin", from_a)) << "A's file did not reach C through B";
  const std::string from_c = random_bytes(6u << 20, 42);
  write(c, "from-c.bin", from_c);
  ASSERT_TRUE(arrives(a, "from-c.bin", from_c)) << "C's file did not reach A through B";
  EXPECT_FALSE(stored_chunks(b).empty()) << "the middle device's store holds no chunks";
  oracle({&a, &b, &c});
}

// A — B — C: A knows only B, C knows only B. A change on one end reaches the other end.
TEST_F(Journeys, ThreeDevicesInALine) {
  Device& a = add_device("a");
  Device& b = add_device("b");
  Device& c = add_device("c");
  ASSERT_NO_FATAL_FAILURE(line_up(a, b, c));
  write(a, "from-a.txt", "A's end\n");
  ASSERT_TRUE(arrives(c, "from-a.txt", "A's end\n")) << "A's change did not reach C through B";
  write(c, "from-c.txt", "C's end\n");
  ASSERT_TRUE(arrives(a, "from-c.txt", "C's end\n")) << "C's change did not reach A through B";
  settle(c);
  write(c, "notes/today.md", "first line\nedited on C\n");
  ASSERT_TRUE(arrives(a, "notes/today.md", "first line\nedited on C\n"));
  oracle({&a, &b, &c});
}

// A device that was stopped and started again dials its known peer itself, with no discovery and
// no `connect`; whichever of the two restarts.
TEST_F(Journeys, ARestartedDeviceRedialsItsPeer) {
  auto [a, b] = two_sharing();
  for (Device* restarted : {&b, &a}) {
    Device& other = restarted == &a ? b : a;
    SCOPED_TRACE(restarted->name + " restarted");
    stop(*restarted);
    write(other, "while-" + restarted->name + "-was-away.txt", "kept\n");
    serve(*restarted, restarted->space);
    ASSERT_TRUE(arrives(*restarted, "while-" + restarted->name + "-was-away.txt", "kept\n"))
        << "the restarted device did not sync again";
    write(*restarted, "back-" + restarted->name + ".txt", "back\n");
    ASSERT_TRUE(arrives(other, "back-" + restarted->name + ".txt", "back\n"));
  }
  EXPECT_FALSE(b.daemon_said("PIN Code: ")) << "a restart asked for a new PIN";
  oracle({&a, &b});
}

// The prompt, on a terminal, with no space: it discovers A, pairs, accepts A's space and serves it.
TEST_F(Journeys, APromptWithoutASpaceDiscoversPairsAndAccepts) {
  Device& a = add_device("a");
  Device& b = add_device("b");
  knows(a, b);
  create_space(a, "demo");
  write(a, "README.md", "# Demo\n");
  serve(a, a.space);
  Program::Options options = options_for(b, "prompt");
  options.terminal = true;
  Program prompt({}, options);
  auto screen = [&] { return prompt.out(); };
  auto shows = [&](const std::string& text) {
    return eventually([&] { return screen().find(text) != std::string::npos; });
  };
  ASSERT_TRUE(shows("vorn> ")) << screen();
  prompt.type("discover");
  ASSERT_TRUE(shows(a.id)) << "the prompt did not list A:\n" << screen();
  prompt.type("connect " + a.id);
  ASSERT_TRUE(eventually([&] { return !shown_pins(a).empty() && screen().find("PIN Code: ") != std::string::npos; }))
      << screen();
  prompt.type("pin " + a.short_id() + " accept");
  run_ok(a, {"-o", "json", "pin", b.short_id(), "accept"});
  ASSERT_TRUE(shows("Space Offer Received")) << screen();
  const fs::path target = b.home / "space";
  prompt.type("offer " + a.short_id() + " accept " + target.string());
  b.space = target;
  ASSERT_TRUE(shows("Now serving the space in " + target.string())) << screen();
  ASSERT_TRUE(arrives(b, "README.md", "# Demo\n"));
  write(b, "typed-at-the-prompt.txt", "from the prompt's device\n");
  ASSERT_TRUE(arrives(a, "typed-at-the-prompt.txt", "from the prompt's device\n"));
  prompt.type("status");
  EXPECT_TRUE(shows("active — space: demo")) << screen();
  oracle({&a, &b});
  prompt.type("quit");
  EXPECT_EQ(prompt.wait(30s).status, 0);
}

// Network namespaces, made here: one with only loopback, then a veth pair to another.
class NetworkNamespaces : public Journeys {
 protected:
  std::vector<std::string> made_;
  static bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }
  void TearDown() override {
    Journeys::TearDown();
    for (const auto& n : made_) sh("ip netns del " + n);
  }
  std::string make_namespace(const std::string& suffix) {
    const std::string name = "vj" + std::to_string(::getpid()) + suffix;
    if (!sh("ip netns add " + name)) return {};
    made_.push_back(name);
    if (!sh("ip -n " + name + " link set lo up")) return {};
    return name;
  }
};

// With only loopback, sync starts without LAN discovery (one warning) and keeps running; when an
// interface appears, discovery comes up and the device finds a peer on that link.
TEST_F(NetworkNamespaces, NoNetworkIsNoReasonToStop) {
  const std::string lonely = make_namespace("l");
  const std::string other = make_namespace("o");
  if (lonely.empty() || other.empty()) VORN_JOURNEY_SKIP_WITHOUT("network namespaces cannot be made here");
  Device& d = add_device("offline");
  Device& e = add_device("neighbour");
  d.prefix = {"ip", "netns", "exec", lonely};
  e.prefix = {"ip", "netns", "exec", other};
  d.listen.clear();  // every address: the LAN side is wanted
  e.listen.clear();
  serve(d);
  ASSERT_TRUE(eventually([&] { return d.logged("endpoint ready"); })) << d.log();
  EXPECT_FALSE(d.daemon_said("Failed to create mDNS")) << d.daemon_output();
  EXPECT_TRUE(eventually([&] { return d.logged("lan_discovery_unavailable"); })) << "no warning:\n" << d.log();
  EXPECT_NE(run_ok(d, {"status"}).find("Status : active"), std::string::npos);

  // The link: both ends up and routed for multicast before the addresses, so that the address
  // change the offline device hears comes with a working interface.
  const std::string subnet = "10.203." + std::to_string(::getpid() % 250);
  const std::vector<std::string> steps = {
      "ip link add vjl netns " + lonely + " type veth peer name vjo netns " + other,
      "ip -n " + lonely + " link set vjl up",
      "ip -n " + other + " link set vjo up",
      "ip -n " + lonely + " route add 224.0.0.0/4 dev vjl",
      "ip -n " + other + " route add 224.0.0.0/4 dev vjo",
  };
  for (const auto& step : steps) ASSERT_TRUE(sh(step)) << step;
  for (int i = 0; i < 100 && !sh("ip -n " + lonely + " link show vjl | grep -q LOWER_UP"); ++i) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(sh("ip -n " + other + " addr add " + subnet + ".2/24 dev vjo"));
  ASSERT_TRUE(sh("ip -n " + lonely + " addr add " + subnet + ".1/24 dev vjl"));
  serve(e);
  EXPECT_TRUE(eventually([&] { return d.logged("lan_discovery_started"); })) << d.log();
  const bool found = eventually([&] { return run_ok(d, {"discover"}).find(e.id) != std::string::npos; });
  EXPECT_TRUE(found) << "the offline device never found its new neighbour:\n" << run_ok(d, {"discover"});
  int warnings = 0;
  const std::string log = d.log();
  for (std::size_t at = 0; (at = log.find("lan_discovery_unavailable", at)) != std::string::npos; ++at) ++warnings;
  EXPECT_EQ(warnings, 1);
}

// The bytes a daemon has read through read(2) and its kin so far (/proc/<pid>/io "rchar": files,
// not the datagrams of its QUIC sockets).
std::uint64_t bytes_read_by(const Device& d) {
  const std::string io = test::read_all("/proc/" + std::to_string(d.daemon->pid()) + "/io");
  const auto at = io.find("rchar:");
  return at == std::string::npos ? 0 : std::stoull(io.substr(at + 6));
}

// A peer's rename or deletion of a large opaque file is checked by what was recorded when it last
// synced: the receiving daemon does not read the file again for it.
TEST_F(Journeys, ARenameOrDeletionOfALargeOpaqueFileDoesNotReadItOnThePeer) {
  auto [a, b] = two_sharing();
  constexpr std::size_t kSize = 96u << 20;
  const std::string big = random_bytes(kSize, 71);
  write(a, "large.bin", big);
  ASSERT_TRUE(arrives_large(b, "large.bin", big)) << "the large file never arrived";
  settle(a);
  settle(b);
  const std::uint64_t before = bytes_read_by(b);
  ASSERT_GT(before, 0u) << "no read count for " << b.name << "'s daemon";
  fs::rename(a.at("large.bin"), a.at("moved.bin"));
  ASSERT_TRUE(arrives_large(b, "moved.bin", big)) << "rename";
  ASSERT_TRUE(gone(b, "large.bin")) << "the rename left the old name";
  settle(b);
  const std::uint64_t after_rename = bytes_read_by(b);
  EXPECT_LT(after_rename - before, kSize / 4) << "the peer read the renamed file";
  fs::remove(a.at("moved.bin"));
  ASSERT_TRUE(gone(b, "moved.bin")) << "delete";
  EXPECT_TRUE(eventually([&] { return trash_records_for(b, "moved.bin") > 0; })) << "not in the trash";
  settle(b);
  EXPECT_LT(bytes_read_by(b) - after_rename, kSize / 4) << "the peer read the deleted file";
  oracle({&a, &b});
}

// A large file renamed into the space is read once on its way out, by the cut that stores its
// chunks; its content hash in the space manifest is the one a whole-file look gives (line ends
// folded, as for any file), so deletions and comparisons by hash work as before.
TEST_F(Journeys, ANewLargeFileIsReadOnceOnItsWayOut) {
  auto [a, b] = two_sharing();
  constexpr std::size_t kSize = 96u << 20;
  std::string big = random_bytes(kSize, 73);
  // Line ends the hash folds, one of them split over a read or chunk boundary most likely.
  for (std::size_t at : {std::size_t{1000}, std::size_t{(4u << 20) - 1}, std::size_t{(40u << 20) + 7}})
    big.replace(at, 2, "\r\n");
  const fs::path staged = a.home / "staged.bin";  // same file system, outside the space
  test::write_all(staged, big);
  settle(a);
  const std::uint64_t before = bytes_read_by(a);
  ASSERT_GT(before, 0u) << "no read count for " << a.name << "'s daemon";
  fs::rename(staged, a.at("big.bin"));
  ASSERT_TRUE(arrives_large(b, "big.bin", big)) << "the large file never arrived";
  settle(a);
  settle(b);
  // The cut reads it once and the chunk server reads the stored chunks once for the peer.
  EXPECT_LT(bytes_read_by(a) - before, 2 * kSize + kSize / 2) << "the file was read more than once";
  const std::string expected = workspace::hex_lower(crdt::compute_content_hash(big));
  const auto content_hash = [&](Device& d) {
    auto manifest = workspace::SpaceManifest::load(d.space);
    if (!manifest || !*manifest) return std::string("no manifest");
    auto it = (*manifest)->files.find("big.bin");
    return it == (*manifest)->files.end() ? std::string("no entry") : it->second.content_hash;
  };
  EXPECT_TRUE(eventually([&] { return content_hash(a) == expected; })) << content_hash(a);
  EXPECT_TRUE(eventually([&] { return content_hash(b) == expected; })) << content_hash(b);
  oracle({&a, &b});
}

// One opaque file changed on both devices at once, and again while they are apart: both end
// with the same version under its name and the other one as a conflict copy beside it, the same
// on both; neither version is lost.
TEST_F(Journeys, AnOpaqueFileChangedOnBothDevicesEndsAlikeWithTheOtherVersionAsACopy) {
  auto [a, b] = two_sharing();
  std::uint64_t seed = 80;
  for (const bool apart : {false, true}) {
    const std::string name = apart ? "apart" : "live";
    SCOPED_TRACE(name);
    const std::string path = name + ".bin";
    const std::string base = random_bytes(3u << 20, seed++);
    write(a, path, base);
    ASSERT_TRUE(arrives(b, path, base));
    settle(a);
    settle(b);
    if (apart) stop(b);
    const std::string on_a = random_bytes(3u << 20, seed++), on_b = random_bytes(3u << 20, seed++);
    write(a, path, on_a);
    write(b, path, on_b);
    if (apart) {
      settle(a);
      serve(b, b.space);
    }
    const std::set<std::string> both{on_a, on_b};
    auto copies_of = [&](const Device& d) {
      std::vector<std::string> out;
      for (const auto& copy : conflict_copies(d))
        if (copy.starts_with(name + " (conflict from ")) out.push_back(copy);
      return out;
    };
    for (Device* d : {&a, &b}) {
      std::vector<std::string> copies;
      EXPECT_TRUE(eventually([&] {
        copies = copies_of(*d);
        return copies.size() == 1 && std::set<std::string>{read(*d, path), read(*d, copies[0])} == both;
      })) << d->name
          << " does not hold both versions, one as a copy:\n"
          << describe(space_digests(d->space));
    }
    oracle({&a, &b});
    EXPECT_EQ(read(a, path), read(b, path));
  }
}

}  // namespace
}  // namespace vorn::journey

// Devices whose managers run their own watch engines and watcher loops: plain file-system
// operations on the space folders, one device at a time and at once, reach the other devices,
// nothing a peer applied is announced back, and seeded random rounds converge with no bytes lost.

#include <fstream>
#include <functional>
#include <iostream>
#include <random>

#include "live_harness.hpp"

namespace vorn::live_test {
namespace {

void put(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

void append(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::app);
  out << bytes;
}

// Changes this device put on its broadcast by itself (no origin): its own announcements.
std::size_t own_announcements(LiveDevice& d) {
  std::lock_guard lock(d.m().delta_log->mutex);
  std::size_t n = 0;
  for (const auto& [key, origin] : d.m().delta_log->log.entries)
    if (!origin) ++n;
  return n;
}

std::uint64_t watcher_lines(LiveNet& net) {
  std::uint64_t n = 0;
  for (const auto& e : net.capture.entries())
    if (e.area == "WATCHER" || e.message.starts_with("Watcher generated")) ++n;
  return n;
}

// Quiet: no change recorded on any broadcast and no watcher line for two settle windows, then
// every device's state equal.
::testing::AssertionResult settle(LiveNet& net, std::chrono::seconds limit = 60s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto snapshot = [&] {
    std::vector<std::uint64_t> t{watcher_lines(net)};
    for (auto& d : net.devices) {
      std::lock_guard lock(d->m().delta_log->mutex);
      t.push_back(d->m().delta_log->log.total);
    }
    return t;
  };
  auto last = snapshot();
  auto since = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(50ms);
    auto now = snapshot();
    if (now != last) {
      last = now;
      since = std::chrono::steady_clock::now();
      continue;
    }
    if (std::chrono::steady_clock::now() - since >= 2 * watcher::kSettleWindow + 100ms) {
      auto remaining = std::chrono::duration_cast<std::chrono::seconds>(end - std::chrono::steady_clock::now());
      return net.converge(std::max(remaining, 5s));
    }
  }
  return ::testing::AssertionFailure() << "never went quiet";
}

std::string lines_naming(LiveNet& net, const std::set<std::string>& words);
std::set<std::string> disputed_files(LiveNet& net);

class Watched : public ::testing::TestWithParam<Transport> {
 protected:
  LiveNet net{GetParam()};
  LiveDevice& a = net.add_device();
  LiveDevice& b = net.add_device();
  void SetUp() override {
    net.real_watchers = true;
    net.start_all();
    net.connect(a, b);
    ASSERT_TRUE(settle(net));
  }
  // What each device did with the paths they still disagree on.
  void TearDown() override {
    if (HasFailure()) std::cerr << lines_naming(net, disputed_files(net));
  }
};

TEST_P(Watched, PlainFileOperationsOnEitherSideConverge) {
  const std::size_t b_before = own_announcements(b);
  // One device acts: its changes arrive, and the other announces nothing of its own.
  put(a.root() / "a.md", "first\n");
  put(a.root() / "crlf.md", "x\r\ny\r\n");
  ASSERT_TRUE(settle(net));
  append(a.root() / "a.md", "second\n");
  put(a.root() / "crlf.md", "x\r\ny\r\nz\r\n");
  ASSERT_TRUE(settle(net));
  EXPECT_EQ(test::read_all(b.root() / "crlf.md"), "x\r\ny\r\nz\r\n");
  fs::rename(a.root() / "a.md", a.root() / "b.md");
  ASSERT_TRUE(settle(net));
  fs::create_directories(a.root() / "sub");
  fs::rename(a.root() / "b.md", a.root() / "sub" / "b.md");
  put(a.root() / "docs" / "d.md", "in docs\n");
  ASSERT_TRUE(settle(net));
  fs::rename(a.root() / "docs", a.root() / "papers");
  ASSERT_TRUE(settle(net));
  EXPECT_EQ(test::read_all(b.root() / "papers" / "d.md"), "in docs\n");
  fs::remove_all(a.root() / "papers");
  fs::remove(a.root() / "crlf.md");
  ASSERT_TRUE(settle(net));
  EXPECT_FALSE(fs::exists(b.root() / "crlf.md"));
  EXPECT_EQ(test::read_all(b.root() / "sub" / "b.md"), "first\nsecond\n");
  EXPECT_EQ(own_announcements(b), b_before) << "the device that only received announced something back";

  // Both at once, on different files and on one file.
  put(a.root() / "both.md", "base\n");
  ASSERT_TRUE(settle(net));
  append(a.root() / "both.md", "from a\n");
  append(b.root() / "both.md", "from b\n");
  put(b.root() / "new-b.md", "b made this\n");
  ASSERT_TRUE(settle(net));
  for (LiveDevice* d : {&a, &b}) {
    const std::string merged = test::read_all(d->root() / "both.md");
    EXPECT_NE(merged.find("from a\n"), std::string::npos);
    EXPECT_NE(merged.find("from b\n"), std::string::npos);
  }
  EXPECT_TRUE(fs::exists(a.root() / "new-b.md"));
}

// One file renamed or deleted on both devices at once, each change seen by that device's own
// watcher: both end with the same files, the rename winning over the deletion and the name that
// sorts last over the other name, and every change applies (no "could not apply" line).
TEST_P(Watched, RenamesAndDeletionsOfOneFileAtOnceConverge) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& file_a, const fs::path& file_b)> act;
    const char* survivor;  // where the file's bytes end up on both devices
  };
  const std::vector<Case> cases{
      {"rename vs rename",
       [](const fs::path& fa, const fs::path& fb) {
         fs::rename(fa, fa.parent_path() / "c0-a.md");
         fs::rename(fb, fb.parent_path() / "c0-b.md");
       },
       "c0-b.md"},
      {"delete vs rename",
       [](const fs::path& fa, const fs::path& fb) {
         fs::remove(fa);
         fs::rename(fb, fb.parent_path() / "c1-moved.md");
       },
       "c1-moved.md"},
      {"rename vs delete",
       [](const fs::path& fa, const fs::path& fb) {
         fs::rename(fa, fa.parent_path() / "c2-moved.md");
         fs::remove(fb);
       },
       "c2-moved.md"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string file = "c" + std::to_string(i) + ".md";
    const std::string bytes = "case " + std::to_string(i) + "\n";
    put(a.root() / file, bytes);
    ASSERT_TRUE(settle(net));
    c.act(a.root() / file, b.root() / file);
    ASSERT_TRUE(settle(net));
    for (LiveDevice* d : {&a, &b}) {
      EXPECT_FALSE(fs::exists(d->root() / file));
      EXPECT_EQ(test::read_all(d->root() / c.survivor), bytes);
    }
  }
  EXPECT_EQ(net.capture.count_code("peer_change_not_applied"), 0u);
}

// A device deletes a folder right after a peer's rename of it reached it: the deletion reaches the
// peer (the credits of the applied rename that no watcher event used do not swallow it).
TEST_P(Watched, FolderDeletedRightAfterAPeersRenameOfIt) {
  put(a.root() / "docs" / "d.md", "in docs\n");
  ASSERT_TRUE(settle(net));
  fs::rename(a.root() / "docs", a.root() / "papers");
  ASSERT_TRUE(eventually([&] { return fs::exists(b.root() / "papers" / "d.md"); }));
  fs::remove_all(b.root() / "papers");
  ASSERT_TRUE(settle(net));
  EXPECT_FALSE(fs::exists(a.root() / "papers" / "d.md"));
  EXPECT_FALSE(fs::exists(a.root() / "docs" / "d.md"));
}

INSTANTIATE_TEST_SUITE_P(Transports, Watched, ::testing::Values(Transport::Memory, Transport::Quic),
                         [](const auto& info) { return std::string(transport_name(info.param)); });

// Files made while the session's handshake runs cross in it: both devices end with one id each.
TEST(WatchedHandshake, FilesMadeDuringTheHandshakeGetOneIdOnBothSides) {
  LiveNet net(Transport::Memory);
  net.real_watchers = true;
  LiveDevice& a = net.add_device();
  LiveDevice& b = net.add_device();
  net.start_all();
  for (int i = 0; i < 4; ++i) {
    put(a.root() / ("ha" + std::to_string(i) + ".md"), "made on a " + std::to_string(i) + "\n");
    put(b.root() / ("hb" + std::to_string(i) + ".md"), "made on b " + std::to_string(i) + "\n");
  }
  net.connect(a, b);
  ASSERT_TRUE(settle(net));
  const test::DeviceState sa = net.state(a), sb = net.state(b);
  EXPECT_EQ(sa.manifest_ids, sb.manifest_ids);
  EXPECT_EQ(sa.manifest_ids.size(), 8u);
}

// ---- seeded random rounds ----

// Every token a device wrote must end somewhere on that device (its space or its trash), unless
// that device itself deleted the file that held it.
struct TokenBook {
  std::map<LiveDevice*, std::set<std::string>> live;
  void wrote(LiveDevice* d, const std::string& token) { live[d].insert(token); }
  void deleted_locally(LiveDevice* d, const std::string& bytes) {
    for (auto& [device, tokens] : live) {
      if (device != d) continue;
      for (auto it = tokens.begin(); it != tokens.end();) {
        if (bytes.find(*it) != std::string::npos) it = tokens.erase(it);
        else ++it;
      }
    }
  }
  std::string missing(LiveDevice& d) const {
    std::string all;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(d.root(), ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (ec) break;
      if (it->is_regular_file()) all += test::read_all(it->path()) + "\n";
    }
    std::string out;
    auto found = live.find(&d);
    if (found == live.end()) return out;
    for (const auto& t : found->second)
      if (all.find(t) == std::string::npos) out += t + " ";
    return out;
  }
};

std::vector<std::string> md_files(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (ec) break;
    const fs::path rel = it->path().lexically_relative(root);
    if (rel.begin()->string().starts_with(".")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file() && rel.extension() == ".md") out.push_back(rel.generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The captured lines that name one of `words`, device ids shortened to "D<index>": what each
// device did with the files the devices disagree on.
std::string lines_naming(LiveNet& net, const std::set<std::string>& words) {
  auto shorten = [&](std::string text) {
    for (std::size_t i = 0; i < net.devices.size(); ++i) {
      const std::string& id = net.devices[i]->id;
      for (auto at = text.find(id); at != std::string::npos; at = text.find(id))
        text.replace(at, id.size(), "D" + std::to_string(i));
      const std::string root = net.devices[i]->root().string();
      for (auto at = text.find(root); at != std::string::npos; at = text.find(root))
        text.replace(at, root.size(), "<D" + std::to_string(i) + ">");
    }
    return text;
  };
  std::string out;
  for (const auto& e : net.capture.entries()) {
    std::string line = "[" + e.area + "] " + e.code + ": " + e.message;
    for (const auto& [k, v] : e.fields) line += " " + k + "=" + v;
    if (std::none_of(words.begin(), words.end(),
                     [&](const std::string& w) { return line.find(w) != std::string::npos; }))
      continue;
    out += shorten(line) + "\n";
  }
  return out;
}

// The paths the devices do not hold alike: bytes, manifest ids or deletion records.
std::set<std::string> disputed_files(LiveNet& net) {
  std::set<std::string> out;
  auto differ = [&out](const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
    for (const auto* m : {&a, &b}) {
      const auto* o = m == &a ? &b : &a;
      for (const auto& [k, v] : *m)
        if (auto it = o->find(k); it == o->end() || it->second != v) out.insert(k);
    }
  };
  const test::DeviceState first = net.state(*net.devices.front());
  for (std::size_t i = 1; i < net.devices.size(); ++i) {
    const test::DeviceState other = net.state(*net.devices[i]);
    differ(first.files, other.files);
    differ(first.manifest_ids, other.manifest_ids);
    differ(first.deletions, other.deletions);
  }
  return out;
}

// Seeded rounds of random file operations on every device, then quiescence and the oracle.
// The seed is fixed, so that a run is repeatable; VORN_CONVERGE_SEED replays another (a number)
// or draws one ("random"), VORN_CONVERGE_ROUNDS sets the rounds (4), and VORN_CONVERGE_TRACE=1
// prints the log lines about the paths the devices disagree on.
void random_rounds(int devices, Transport transport) {
  std::uint64_t seed = 11;
  if (const char* s = std::getenv("VORN_CONVERGE_SEED"))
    seed = std::string_view(s) == "random" ? std::random_device{}() : std::strtoull(s, nullptr, 10);
  int rounds = 4;
  if (const char* r = std::getenv("VORN_CONVERGE_ROUNDS")) rounds = std::atoi(r);
  SCOPED_TRACE("VORN_CONVERGE_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  LiveNet net(transport);
  net.real_watchers = true;
  for (int i = 0; i < devices; ++i) net.add_device();
  net.start_all();
  for (int i = 1; i < devices; ++i) net.connect(*net.devices[i - 1], *net.devices[i]);
  TokenBook book;
  int next = 0;
  auto token = [&](LiveDevice* d) {
    std::string t = "tok" + std::to_string(next++) + "-" + d->id.substr(0, 4);
    book.wrote(d, t);
    return t;
  };
  put(net.devices[0]->root() / "seed.md", "seed\n");
  ASSERT_TRUE(settle(net)) << "seed " << seed;
  for (int round = 0; round < rounds; ++round) {
    // Each device makes one or two changes, all before any is noticed: edits, creations,
    // deletions, renames and folder changes meet on one file or folder (an edit against a
    // deletion or a rename, a folder rename against an edit inside).
    for (auto& dev : net.devices) {
      LiveDevice* d = dev.get();
      const auto files = md_files(d->root());
      const int ops = 1 + static_cast<int>(rng() % 2);
      const std::string who = "D" + std::to_string(&dev - net.devices.data());
      auto note = [&](const std::string& what) { log::debug("TEST", "round_op", who + " " + what); };
      for (int k = 0; k < ops; ++k) {
        const int op = static_cast<int>(rng() % 13);
        if (op >= 10) {
          // Folders, as another program changes them: an empty one made, or one of the two
          // folders creations use renamed or deleted with what it holds.
          if (op == 10) {
            const std::string made = "e" + std::to_string(next++);
            fs::create_directories(d->root() / made);
            note("makes folder " + made);
            continue;
          }
          const std::string dir = "dir" + std::to_string(rng() % 2);
          if (!fs::is_directory(d->root() / dir)) continue;
          std::vector<std::string> held;
          for (const auto& f : files)
            if (f.starts_with(dir + "/") && fs::exists(d->root() / f)) held.push_back(f);
          if (op == 11) {
            const std::string to = "m" + std::to_string(next++);
            fs::rename(d->root() / dir, d->root() / to);
            note("renames folder " + dir + " to " + to);
          } else {
            for (const auto& f : held) book.deleted_locally(d, test::read_all(d->root() / f));
            fs::remove_all(d->root() / dir);
            note("deletes folder " + dir);
          }
          continue;
        }
        if (files.empty() || op < 2) {
          const std::string dir = rng() % 3 == 0 ? "dir" + std::to_string(rng() % 2) + "/" : "";
          const std::string made = dir + "n" + std::to_string(next) + ".md";
          put(d->root() / made, token(d) + "\n");
          note("creates " + made);
          continue;
        }
        const std::string f = files[rng() % files.size()];
        const fs::path p = d->root() / f;
        if (!fs::exists(p)) continue;
        if (op < 7) {
          append(p, token(d) + "\n");
          note("appends to " + f);
          continue;
        }
        if (op < 8) {
          book.deleted_locally(d, test::read_all(p));
          fs::remove(p);
          note("deletes " + f);
        } else {
          const std::string to = "r" + std::to_string(next++) + ".md";
          if (!fs::exists(d->root() / to)) fs::rename(p, d->root() / to);
          note("renames " + f + " to " + to);
        }
      }
    }
    const auto settled = settle(net, 90s);
    if (!settled && std::getenv("VORN_CONVERGE_TRACE")) std::cerr << lines_naming(net, disputed_files(net));
    ASSERT_TRUE(settled) << "round " << round << ", seed " << seed;
    // The folders too, the empty ones among them.
    auto folders_of = [](const fs::path& root) {
      std::set<std::string> out;
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (ec) break;
        const fs::path rel = it->path().lexically_relative(root);
        if (rel.begin()->string().starts_with(".")) {
          if (it->is_directory()) it.disable_recursion_pending();
          continue;
        }
        // Every folder that holds something, and the empty ones the rounds made ("e…"). A folder
        // left empty when its last file moved out or was deleted stays on the device that did it
        // and is pruned on the others, so those are not compared.
        const std::string name = rel.generic_string();
        if (it->is_directory() && (!fs::is_empty(it->path(), ec) || rel.filename().string().starts_with("e")))
          out.insert(name);
      }
      return out;
    };
    const bool same_folders = eventually([&] {
      const auto first = folders_of(net.devices.front()->root());
      return std::all_of(net.devices.begin(), net.devices.end(),
                         [&](const auto& d) { return folders_of(d->root()) == first; });
    });
    if (!same_folders) {
      std::string listing;
      for (const auto& d : net.devices) {
        listing += "\n  " + d->root().filename().string() + ":";
        for (const auto& f : folders_of(d->root())) listing += " " + f;
      }
      FAIL() << "folders differ after round " << round << ", seed " << seed << listing;
    }
  }
  for (auto& d : net.devices) EXPECT_EQ(book.missing(*d), "") << "bytes lost on a device, seed " << seed;
  EXPECT_EQ(net.capture.count_code("stream_deltas_ended"), 0u) << "a session ended, seed " << seed;
}

TEST(WatchedRandomRounds, TwoDevicesConverge) { random_rounds(2, Transport::Memory); }
TEST(WatchedRandomRounds, ThreeDevicesConverge) { random_rounds(3, Transport::Memory); }

}  // namespace
}  // namespace vorn::live_test

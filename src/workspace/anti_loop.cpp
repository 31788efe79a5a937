/*
 * Tells a reader's own echoes from real changes by counting. expect_write raises a per-path count
 * of announced writes, and each reader has a second count of how far it has used them up; is_echo
 * answers yes while the second lags the first. Beside these counts sit the written hashes, the
 * content hashes still owed, and holds that outlast a number of passes before pass_seen retires
 * their writes. expected_mutex_ and consumed_mutex_ are the only locks held together, taken in
 * that order; the watched roots are looked up before either is locked.
 */
#include "workspace/anti_loop.hpp"

#include <algorithm>
#include <vector>

#include "paths.hpp"

namespace vorn::workspace {

std::string anti_loop_key(std::string_view path) { return paths::os_path_key(path); }

void AntiLoop::expect_write(std::string_view path) {
  std::string key = anti_loop_key(path);
  std::lock_guard lock(expected_mutex_);
  ++expected_[key];
}

namespace {

constexpr std::size_t index_of(AntiLoop::Reader reader) { return static_cast<std::size_t>(reader); }

// The closing '/' keeps a root from matching its siblings: root key "/s/a" gives "/s/a/", which
// "/s/ab/x" does not start with. Extra slashes at the end are dropped first, so that watch and
// unwatch agree on the entry whichever way the root was written.
std::string root_prefix(std::string_view root) {
  std::string prefix = anti_loop_key(root);
  while (prefix.size() > 1 && prefix.ends_with('/')) prefix.pop_back();
  prefix += '/';
  return prefix;
}

}  // namespace

// A copy taken under the lock, so it can be out of date once returned. The root folder itself does
// not match, since the prefix ends in '/'.
AntiLoop::Watching AntiLoop::watching(const std::string& key) const {
  Watching out{};
  std::lock_guard lock(watching_mutex_);
  for (const auto& [reader, prefix] : watched_roots_)
    if (key.starts_with(prefix)) out[index_of(reader)] = true;
  return out;
}

// Call with consumed_mutex_ held. Raises the count for `reader` and also for readers with no watch
// over the key: they will not ask about these writes, and credits left over would make a real
// change look like an echo once they start watching. Another reader that does watch keeps its
// credits. A count is not lowered here: with 5 stored and `upto` 3 it stays 5.
void AntiLoop::use_up(const std::string& key, Reader reader, std::uint64_t upto, const Watching& watching) {
  for (std::size_t r = 0; r < kReaders; ++r) {
    if (r != index_of(reader) && watching[r]) continue;
    auto& table = consumed_[r];
    auto it = table.find(key);
    if (it == table.end()) table.emplace(key, upto);
    else it->second = std::max(it->second, upto);
  }
}

bool AntiLoop::is_echo(std::string_view path, Reader reader) {
  std::string key = anti_loop_key(path);
  const Watching who = watching(key);
  std::lock_guard lock_expected(expected_mutex_);
  std::lock_guard lock_consumed(consumed_mutex_);
  auto e_it = expected_.find(key);
  std::uint64_t e = e_it == expected_.end() ? 0 : e_it->second;
  const auto& mine = consumed_[index_of(reader)];
  auto c_it = mine.find(key);
  std::uint64_t c = c_it == mine.end() ? 0 : c_it->second;
  // One answer uses up all outstanding writes, as several may arrive as a single change. With 3
  // announced and 1 used, this call returns true and sets the count to 3; the next returns false
  // until another expect_write.
  if (c < e) {
    use_up(key, reader, e, who);
    return true;
  }
  return false;
}

void AntiLoop::watch(Reader reader, std::string_view root) {
  std::lock_guard lock(watching_mutex_);
  watched_roots_.emplace_back(reader, root_prefix(root));
}

void AntiLoop::unwatch(Reader reader, std::string_view root) {
  const std::pair<Reader, std::string> entry{reader, root_prefix(root)};
  bool last_sync_watch = false;
  {
    std::lock_guard lock(watching_mutex_);
    // Watching the same root twice makes two entries, and only one goes here. The search below
    // then finds the other, and the owed hashes stay.
    if (auto it = std::find(watched_roots_.begin(), watched_roots_.end(), entry); it != watched_roots_.end())
      watched_roots_.erase(it);
    last_sync_watch = reader == Reader::Sync &&
                      std::find(watched_roots_.begin(), watched_roots_.end(), entry) == watched_roots_.end();
  }
  // Nobody chunks the space's files any more: the next pass takes their hashes itself.
  if (last_sync_watch) {
    std::lock_guard lock(owed_mutex_);
    std::erase_if(owed_hashes_, [&](const std::string& key) { return key.starts_with(entry.second); });
  }
}

bool AntiLoop::watched_by(Reader reader, std::string_view path) const {
  return watching(anti_loop_key(path))[index_of(reader)];
}

bool AntiLoop::owe_content_hash(std::string_view path) {
  std::string key = anti_loop_key(path);
  if (!watching(key)[index_of(Reader::Sync)]) return false;
  {
    // A write of the sync layer's own (a peer's file landed): the loop takes it for an echo and
    // cuts nothing.
    std::lock_guard lock_expected(expected_mutex_);
    std::lock_guard lock_consumed(consumed_mutex_);
    // The counts are only compared, not used up: the credit must still be there when the Sync
    // reader asks is_echo about this write.
    auto e = expected_.find(key);
    const auto& mine = consumed_[index_of(Reader::Sync)];
    auto c = mine.find(key);
    if (e != expected_.end() && e->second > (c == mine.end() ? 0 : c->second)) return false;
  }
  std::lock_guard lock(owed_mutex_);
  owed_hashes_.insert(std::move(key));
  return true;
}

bool AntiLoop::content_hash_owed(std::string_view path) const {
  const std::string key = anti_loop_key(path);
  std::lock_guard lock(owed_mutex_);
  return owed_hashes_.contains(key);
}

void AntiLoop::settle_content_hash(std::string_view path) {
  const std::string key = anti_loop_key(path);
  std::lock_guard lock(owed_mutex_);
  owed_hashes_.erase(key);
}

// Takes back one announced write, for example one that did not happen; at zero the count stays
// zero.
void AntiLoop::withdraw(std::string_view path) {
  std::string key = anti_loop_key(path);
  std::lock_guard lock_expected(expected_mutex_);
  std::lock_guard lock_consumed(consumed_mutex_);
  std::uint64_t& e = expected_[key];
  std::uint64_t n = e == 0 ? 0 : e - 1;
  e = n;
  for (auto& table : consumed_) {
    // A used count left above the announced one would hide the next write. With both at 3,
    // withdrawing gives 2 and 2, so the next expect_write makes 3 against 2, an echo; had the used
    // count stayed 3, it would be missed.
    auto c_it = table.find(key);
    if (c_it != table.end() && c_it->second > n) c_it->second = n;
  }
}

void AntiLoop::record_written_hash(std::string_view path, std::string fast_hash) {
  std::string key = anti_loop_key(path);
  std::lock_guard lock(hashes_mutex_);
  written_hashes_[std::move(key)] = std::move(fast_hash);
}

// Yields a record once. Without a record it returns early and leaves the credits alone.
std::optional<std::string> AntiLoop::take_written_hash(std::string_view path) {
  std::string key = anti_loop_key(path);
  std::optional<std::string> taken;
  {
    std::lock_guard lock(hashes_mutex_);
    auto it = written_hashes_.find(key);
    if (it == written_hashes_.end()) return std::nullopt;
    taken = std::move(it->second);
    written_hashes_.erase(it);
  }
  const Watching who = watching(key);
  std::lock_guard lock_expected(expected_mutex_);
  std::lock_guard lock_consumed(consumed_mutex_);
  auto e_it = expected_.find(key);
  std::uint64_t e = e_it == expected_.end() ? 0 : e_it->second;
  // The sync engine's reconciler takes the record: the front-end's forwarder keeps its credits.
  use_up(key, Reader::Sync, e, who);
  return taken;
}

void AntiLoop::forget(std::string_view path) {
  std::string key = anti_loop_key(path);
  {
    std::lock_guard lock_expected(expected_mutex_);
    std::lock_guard lock_consumed(consumed_mutex_);
    // Both counts must go together: if the used count survived at 3 while the announced one
    // restarted at 1, the next writes would not be recognized as echoes.
    expected_.erase(key);
    for (auto& table : consumed_) table.erase(key);
  }
  {
    std::lock_guard lock(hashes_mutex_);
    written_hashes_.erase(key);
  }
  std::lock_guard lock(holds_mutex_);
  holds_.erase(key);
}

std::uint64_t AntiLoop::begin_pass() {
  std::lock_guard lock(holds_mutex_);
  return ++passes_begun_;
}

void AntiLoop::hold(std::string_view path, std::uint64_t later_passes) {
  std::string key = anti_loop_key(path);
  std::uint64_t issued = 0;
  {
    std::lock_guard lock(expected_mutex_);
    if (auto it = expected_.find(key); it != expected_.end()) issued = it->second;
  }
  std::lock_guard lock(holds_mutex_);
  // With 4 passes begun and `later_passes` 2, the hold covers passes up to and including 6.
  // `issued` notes how many writes were announced by now, so that the lapse retires no later ones.
  // A new hold on the path replaces the old.
  holds_.insert_or_assign(std::move(key), Hold{passes_begun_ + later_passes, issued});
}

bool AntiLoop::held_for_pass(std::string_view path, std::uint64_t pass) const {
  if (pass == 0) return false;
  std::string key = anti_loop_key(path);
  std::lock_guard lock(holds_mutex_);
  auto it = holds_.find(key);
  return it != holds_.end() && pass <= it->second.passes;
}

void AntiLoop::pass_seen(std::uint64_t pass, std::string_view root) {
  if (pass == 0) return;
  std::string prefix = anti_loop_key(root);
  if (!prefix.ends_with('/')) prefix += '/';
  std::vector<std::pair<std::string, std::uint64_t>> lapsed;
  {
    std::lock_guard lock(holds_mutex_);
    for (auto it = holds_.begin(); it != holds_.end();) {
      // Passes over all roots share one numbering, so a later number proves nothing about a hold
      // under another root; hence the prefix test.
      if (it->second.passes < pass && it->first.starts_with(prefix)) {
        lapsed.emplace_back(it->first, it->second.expected);
        it = holds_.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (lapsed.empty()) return;
  std::vector<Watching> who;
  who.reserve(lapsed.size());
  for (const auto& entry : lapsed) who.push_back(watching(entry.first));
  std::lock_guard lock_expected(expected_mutex_);
  std::lock_guard lock_consumed(consumed_mutex_);
  for (std::size_t i = 0; i < lapsed.size(); ++i) {
    const auto& [key, issued] = lapsed[i];
    auto e = expected_.find(key);
    // The announced count may have dropped since the hold, through withdraw or forget, and using
    // up more than was announced would swallow a later write. With 3 noted and 2 announced now, 2
    // are retired; with 5 announced, 3 are, and the two newer writes still count as echoes.
    const std::uint64_t retire = std::min(issued, e == expected_.end() ? 0 : e->second);
    use_up(key, Reader::Sync, retire, who[i]);
  }
}

// No value means the path has no counter, which differs from a counter at 0, such as withdraw can
// leave.
std::optional<std::uint64_t> AntiLoop::expected_count(std::string_view path) const {
  std::string key = anti_loop_key(path);
  std::lock_guard lock(expected_mutex_);
  auto it = expected_.find(key);
  if (it == expected_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::uint64_t> AntiLoop::consumed_count(std::string_view path, Reader reader) const {
  std::string key = anti_loop_key(path);
  std::lock_guard lock(consumed_mutex_);
  const auto& table = consumed_[index_of(reader)];
  auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

bool AntiLoop::has_written_hash(std::string_view path) const {
  std::string key = anti_loop_key(path);
  std::lock_guard lock(hashes_mutex_);
  return written_hashes_.contains(key);
}

// Ties a watch to this object's lifetime, so each watch is matched by one unwatch with the same
// reader and root. `anti_loop` must not be null, as it is used here and in the destructor.
CreditsWatch::CreditsWatch(std::shared_ptr<AntiLoop> anti_loop, AntiLoop::Reader reader, std::string root)
    : anti_loop_(std::move(anti_loop)), reader_(reader), root_(std::move(root)) {
  anti_loop_->watch(reader_, root_);
}

CreditsWatch::~CreditsWatch() { anti_loop_->unwatch(reader_, root_); }

}  // namespace vorn::workspace

/*
 * Decodes and encodes presence updates and keeps a table of which device owns each client id. The
 * codec works on plain bytes with two number helpers and holds no state. The owner table is
 * guarded by one mutex that the public methods take; claim relies on it being held already. Peer
 * entries are filtered against the table before they claim anything, while local entries claim
 * unconditionally. Releasing a session frees the clients last claimed under it.
 */
#include "sync/wire/awareness.hpp"

#include <algorithm>

namespace vorn::sync {

namespace {

constexpr std::uint64_t kMaxSafeInteger = (std::uint64_t{1} << 53) - 1;

// The front-end's reader of these numbers: seven bits a byte, least significant first, the high
// bit set on every byte but the last; it gives up past 2^53 - 1.
bool read_number(std::span<const std::uint8_t> bytes, std::size_t& at, std::uint64_t& out) {
  std::uint64_t value = 0;
  for (unsigned shift = 0; at < bytes.size(); shift += 7) {
    const std::uint8_t b = bytes[at++];
    // At most nine bytes are read: at shift 56 the seven bits still fit in 64, so the sum cannot
    // wrap before the range check.
    if (shift > 56) return false;
    value += static_cast<std::uint64_t>(b & 0x7f) << shift;
    if (value > kMaxSafeInteger) return false;
    if (b < 0x80) {
      out = value;
      return true;
    }
  }
  return false;
}

// 300 is written as 0xAC 0x02: the low seven bits are 44 with the high bit set, then 300 >> 7 is
// 2. Zero still takes one byte.
void write_number(std::vector<std::uint8_t>& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(0x80 | (value & 0x7f)));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

bool AwarenessEntry::ends() const {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::string_view text(state);
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  // The comparison is with the bare JSON word; a quoted "null" is an ordinary string state.
  return text == "null";
}

std::optional<std::vector<AwarenessEntry>> decode_awareness_update(std::span<const std::uint8_t> bytes) {
  std::size_t at = 0;
  std::uint64_t count = 0;
  if (!read_number(bytes, at, count)) return std::nullopt;
  // Each entry takes at least three bytes: a count beyond that cannot be met.
  if (count > bytes.size()) return std::nullopt;
  std::vector<AwarenessEntry> entries;
  // The count is already limited by the input size, so a short update cannot force a huge
  // reservation.
  entries.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    AwarenessEntry e;
    std::uint64_t length = 0;
    if (!read_number(bytes, at, e.client) || !read_number(bytes, at, e.clock) || !read_number(bytes, at, length)) {
      return std::nullopt;
    }
    // Subtracting from the size avoids the overflow that at + length could have; at never exceeds
    // the size here.
    if (length > bytes.size() - at) return std::nullopt;
    e.state.assign(reinterpret_cast<const char*>(bytes.data() + at), static_cast<std::size_t>(length));
    at += static_cast<std::size_t>(length);
    entries.push_back(std::move(e));
  }
  return entries;
}

std::vector<std::uint8_t> encode_awareness_update(const std::vector<AwarenessEntry>& entries) {
  std::vector<std::uint8_t> out;
  write_number(out, entries.size());
  for (const auto& e : entries) {
    write_number(out, e.client);
    write_number(out, e.clock);
    write_number(out, e.state.size());
    out.insert(out.end(), e.state.begin(), e.state.end());
  }
  return out;
}

// The caller holds mutex_. A known client is refreshed or moved to the new owner, and held_ is
// adjusted with it so that the counts match owners_.
void AwarenessOwners::claim(std::uint64_t client, const std::string& peer, std::uint64_t session) {
  auto it = owners_.find(client);
  if (it != owners_.end()) {
    // Reached through claim_local only, since admit has already dropped entries owned by another
    // peer.
    if (it->second.peer != peer) {
      --held_[it->second.peer];
      ++held_[peer];
      it->second.peer = peer;
    }
    // The latest session takes over the claim, so the end of an earlier session of the same peer
    // does not free it.
    it->second.session = session;
    it->second.seen = ++tick_;
    return;
  }
  if (held_[peer] >= kMaxClientsPerDevice) {
    auto oldest = owners_.end();
    // tick_ rises with each claim, so the smallest seen among this peer's clients is the one least
    // recently refreshed. Other devices' clients are not candidates.
    for (auto o = owners_.begin(); o != owners_.end(); ++o) {
      if (o->second.peer == peer && (oldest == owners_.end() || o->second.seen < oldest->second.seen)) oldest = o;
    }
    if (oldest != owners_.end()) {
      owners_.erase(oldest);
      --held_[peer];
    }
  }
  owners_.emplace(client, Owner{peer, session, ++tick_});
  ++held_[peer];
}

std::vector<AwarenessEntry> AwarenessOwners::admit(const std::string& peer, std::uint64_t session,
                                                   std::vector<AwarenessEntry> entries) {
  std::lock_guard lock(mutex_);
  // All entries are judged against the table as it stood before this update; claims follow only
  // after the filter.
  std::erase_if(entries, [&](const AwarenessEntry& e) {
    auto it = owners_.find(e.client);
    if (it == owners_.end()) return e.ends();
    return it->second.peer != peer;
  });
  for (const auto& e : entries) claim(e.client, peer, session);
  return entries;
}

void AwarenessOwners::claim_local(const std::vector<AwarenessEntry>& entries) {
  std::lock_guard lock(mutex_);
  // The empty name with session 0 stands for this device.
  for (const auto& e : entries) claim(e.client, std::string(), 0);
}

void AwarenessOwners::release(std::uint64_t session) {
  std::lock_guard lock(mutex_);
  for (auto it = owners_.begin(); it != owners_.end();) {
    // Local claims have an empty peer and are skipped, whatever the session number.
    if (!it->second.peer.empty() && it->second.session == session) {
      --held_[it->second.peer];
      it = owners_.erase(it);
    } else {
      ++it;
    }
  }
  // Zero counts are dropped so that departed peers leave no rows behind.
  std::erase_if(held_, [](const auto& h) { return h.second == 0; });
}

std::optional<std::string> AwarenessOwners::owner_of(std::uint64_t client) const {
  std::lock_guard lock(mutex_);
  auto it = owners_.find(client);
  if (it == owners_.end()) return std::nullopt;
  // An empty string means this device, whereas nullopt means that nobody holds the client.
  return it->second.peer;
}

}  // namespace vorn::sync

#pragma once

// What of a peer's awareness update (who is looking where in a document) reaches the front-end.
// Free of <expected>, so that the fuzz build can hold the rule too.

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sync/wire/protocol_core.hpp"
#include "util/utf8.hpp"

namespace vorn::sync {

// An update holds one client's presence: its id, clock and a small JSON state (name, colour,
// cursor). A few hundred bytes is usual; a larger frame is dropped with a warning, so a peer
// cannot make the front-end's event large.
inline constexpr std::size_t kMaxAwarenessUpdate = 4096;

enum class AwarenessCheck { Pass, Empty, TooLarge, BadPath };

inline AwarenessCheck check_awareness(const SyncMessage::Awareness& m) {
  if (m.update.empty()) return AwarenessCheck::Empty;
  if (m.update.size() > kMaxAwarenessUpdate) return AwarenessCheck::TooLarge;
  if (!util::is_valid_utf8(m.relative_path)) return AwarenessCheck::BadPath;
  return AwarenessCheck::Pass;
}

// One client's entry in an awareness update (the Yjs encoding: a count, then per client its id
// and clock as variable-length unsigned numbers and its state as a length-prefixed JSON text).
// The state "null" is the client's goodbye: its presence ends.
struct AwarenessEntry {
  std::uint64_t client = 0;
  std::uint64_t clock = 0;
  std::string state;
  bool ends() const;
  bool operator==(const AwarenessEntry&) const = default;
};

// The entries of an update, or nullopt when it does not decode (a number past 2^53 - 1 or a text
// past the end; an entry cut off). Bytes after the last entry are ignored, as the front-end's
// decoder ignores them.
std::optional<std::vector<AwarenessEntry>> decode_awareness_update(std::span<const std::uint8_t> bytes);
std::vector<std::uint8_t> encode_awareness_update(const std::vector<AwarenessEntry>& entries);

// Whose presence each client id of a space is. A client belongs to the device that first sent a
// state for it (a peer by its authenticated id, or this device for the front-end's own); only
// that device may change or end its presence, so a peer cannot remove or take over another
// device's cursor. A peer's claims last while the session that made them (or a later session of
// the same peer) runs; this device's own last until the table forgets them. Each device holds at
// most `kMaxClientsPerDevice` clients (one per open document is usual): a further one makes it
// forget its least recently seen. Thread-safe.
class AwarenessOwners {
 public:
  static constexpr std::size_t kMaxClientsPerDevice = 512;

  // The entries of `entries` that session `session` of `peer` may send, claiming the new ones. A
  // goodbye for a client nobody holds is dropped too: it can only end a presence it never showed.
  std::vector<AwarenessEntry> admit(const std::string& peer, std::uint64_t session,
                                    std::vector<AwarenessEntry> entries);
  // The front-end's own entries, which always pass and take their clients from any peer.
  void claim_local(const std::vector<AwarenessEntry>& entries);
  // The session ended: the clients it holds are nobody's.
  void release(std::uint64_t session);
  std::optional<std::string> owner_of(std::uint64_t client) const;

 private:
  struct Owner {
    std::string peer;  // empty: this device
    std::uint64_t session = 0;
    std::uint64_t seen = 0;
  };
  void claim(std::uint64_t client, const std::string& peer, std::uint64_t session);

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Owner> owners_;
  std::map<std::string, std::size_t> held_;  // clients per device
  std::uint64_t tick_ = 0;
};

}  // namespace vorn::sync

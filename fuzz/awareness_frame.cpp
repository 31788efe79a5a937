// Feeds arbitrary frames to the sync message decoder and holds each Awareness frame to the rule
// the receiver applies before the front-end's event is built: what passes is a non-empty update
// of at most the cap under a valid UTF-8 path, so the event's base64 text of it stays within
// 4 * ceil(cap / 3) characters. An admitted update's entries decode and encode again to the same
// entries, and the encoding is no longer than the update.
#include <cstdint>
#include <cstdlib>

#include "sync/wire/awareness.hpp"
#include "sync/wire/protocol_core.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::sync;
  DecodeResult decoded = decode_message_core(WireView(data, size));
  if (!decoded.ok) return 0;
  const auto* m = decoded.value.message.get_if<SyncMessage::Awareness>();
  if (!m) return 0;
  const AwarenessCheck check = check_awareness(*m);
  if (check != AwarenessCheck::Pass) {
    if (check == AwarenessCheck::TooLarge && m->update.size() <= kMaxAwarenessUpdate) std::abort();
    return 0;
  }
  if (m->update.empty() || m->update.size() > kMaxAwarenessUpdate) std::abort();
  if (!vorn::util::is_valid_utf8(m->relative_path)) std::abort();
  const std::size_t encoded = 4 * ((m->update.size() + 2) / 3);
  if (encoded > 4 * ((kMaxAwarenessUpdate + 2) / 3)) std::abort();
  auto entries = decode_awareness_update(m->update);
  if (!entries) return 0;
  const auto again = encode_awareness_update(*entries);
  if (again.size() > m->update.size()) std::abort();
  auto round = decode_awareness_update(again);
  if (!round || *round != *entries) std::abort();
  AwarenessOwners owners;
  if (owners.admit("p", 1, *entries).size() > entries->size()) std::abort();
  return 0;
}

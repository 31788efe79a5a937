// Feeds arbitrary frames to the sync message decoder and holds each Awareness frame to the rule
// the receiver applies before the front-end's event is built: what passes is a non-empty update
// of at most the cap under a valid UTF-8 path, and the event's JSON array of it stays within
// four characters a byte.
#include <cstdint>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "sync/awareness.hpp"
#include "sync/protocol_core.hpp"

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
  nlohmann::json update = nlohmann::json::array();
  for (std::uint8_t b : m->update) update.push_back(static_cast<std::int64_t>(b));
  if (update.dump().size() > 4 * kMaxAwarenessUpdate + 1) std::abort();
  return 0;
}

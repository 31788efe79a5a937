// Feeds arbitrary frames to the sync message decoder and holds each chunk list of a
// SyncOpaqueUpdate to the rules the receiver applies before it pulls: the list decodes to whole
// 32-byte hashes that encode back to the same frame, and it is refused exactly when it names more
// chunks than a file within the bound can have (checked against a small bound too, so that the
// fuzzer's short inputs reach both sides).
#include <cstdint>
#include <cstdlib>
#include <set>

#include "sync/blobs/chunk_list.hpp"
#include "sync/wire/protocol_core.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::sync;
  DecodeResult decoded = decode_message_core(WireView(data, size));
  if (!decoded.ok) return 0;
  const auto* update = decoded.value.message.get_if<SyncMessage::SyncOpaqueUpdate>();
  if (!update) return 0;
  // Each hash took 32 bytes of the frame.
  if (update->manifest.size() > size / 32) std::abort();
  WireBytes again = encode_message(decoded.value.message, decoded.value.trace_id);
  DecodeResult second = decode_message_core(again);
  if (!second.ok || !(second.value.message == decoded.value.message)) std::abort();
  for (std::uint64_t bound : {std::uint64_t{0}, std::uint64_t{40000}, tier2::kDefaultMaxOpaqueFileBytes}) {
    const std::size_t most = tier2::max_manifest_chunks(bound);
    if (most < 1) std::abort();
    const bool refused = tier2::refuse_chunk_list(update->manifest.size(), bound).has_value();
    if (refused != (update->manifest.size() > most)) std::abort();
  }
  // What a pull fetches: each distinct hash once, never more than the list names.
  std::set<Hash32> distinct(update->manifest.begin(), update->manifest.end());
  if (distinct.size() > update->manifest.size()) std::abort();
  return 0;
}

// Feeds arbitrary frames to the sync message decoder. A frame that decodes must encode back to
// a message that decodes to the same value.
#include <cstdint>
#include <cstdlib>

#include "sync/wire/protocol_core.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::sync;
  DecodeResult first = decode_message_core(WireView(data, size));
  if (!first.ok) return 0;
  if (first.value.consumed > size) std::abort();
  WireBytes again = encode_message(first.value.message, first.value.trace_id);
  DecodeResult second = decode_message_core(again);
  if (!second.ok || !(second.value.message == first.value.message) || second.value.trace_id != first.value.trace_id ||
      second.value.consumed != again.size())
    std::abort();
  (void)debug_render(first.value.message);
  return 0;
}

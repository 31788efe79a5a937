// Feeds arbitrary fetch answers to the relay's record reader and blob opener. The first 32 bytes
// are the payload key, the rest the answer body. Every record must lie inside the body; a blob
// that opens must split or be dropped; a plaintext that splits must build back to itself; and
// what is sealed under the key must open again.
#include <cstdint>
#include <cstdlib>

#include "sync/wire/relay_format.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vorn::sync::relay;
  if (size < 32) return 0;
  RelayKey key{};
  for (std::size_t i = 0; i < 32; ++i) key[i] = data[i];
  const ByteView body(data + 32, size - 32);
  const RelayRecords records = read_relay_records(body);
  std::size_t used = 0;
  for (ByteView blob : records.blobs) {
    if (blob.data() < body.data() || blob.data() + blob.size() > body.data() + body.size()) std::abort();
    used += 4 + blob.size();
    auto plaintext = open_relay_blob(key, blob);
    if (plaintext && plaintext->size() + kRelayBlobOverhead != blob.size()) std::abort();
    // The record itself read as a plaintext (the opener almost never succeeds on random input).
    auto split = split_relay_plaintext(plaintext ? ByteView(*plaintext) : blob);
    if (split && split->relative_path.size() < 4096) {
      const Bytes again = build_relay_plaintext(split->relative_path, split->state);
      auto back = split_relay_plaintext(again);
      if (!back || back->relative_path != split->relative_path || back->state != split->state) std::abort();
    }
  }
  if (used > body.size()) std::abort();
  if (!records.malformed && body.size() - used >= 4) std::abort();
  std::array<std::uint8_t, kRelayNonceSize> nonce{};
  for (std::size_t i = 0; i < nonce.size() && i < body.size(); ++i) nonce[i] = body[i];
  auto sealed = seal_relay_blob(key, nonce, body);
  if (!sealed) std::abort();
  auto opened = open_relay_blob(key, *sealed);
  if (!opened || *opened != Bytes(body.begin(), body.end())) std::abort();
  return 0;
}

#pragma once

// The byte layouts the relay exchange uses, kept free of <expected> so that the fuzz build can
// compile them too: the sealed plaintext (a length-prefixed path, then a document's whole
// history), the blob that seals it (nonce, ciphertext, tag) and the fetch answer (records of a
// big-endian length and one blob each), plus the relay's two request addresses.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::sync::relay {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using RelayKey = std::array<std::uint8_t, 32>;

inline constexpr std::size_t kRelayNonceSize = 24;
inline constexpr std::size_t kRelayTagSize = 16;
inline constexpr std::size_t kRelayBlobOverhead = kRelayNonceSize + kRelayTagSize;

// N (u32 big-endian) ‖ path ‖ history.
Bytes build_relay_plaintext(std::string_view relative_path, ByteView history);

struct RelayPlaintext {
  std::string relative_path;  // invalid UTF-8 sequences replaced by U+FFFD
  Bytes state;
};
// None when the plaintext is shorter than 4 bytes or than 4 + N.
std::optional<RelayPlaintext> split_relay_plaintext(ByteView plaintext);

// The records of a fetch answer, in order. `malformed`: a length ran past the end of the body
// (reading stopped there). One to three bytes left over at the end are not an error.
struct RelayRecords {
  std::vector<ByteView> blobs;
  bool malformed = false;
};
RelayRecords read_relay_records(ByteView body);
// One record as the relay sends it: u32 big-endian length ‖ blob.
void append_relay_record(Bytes& body, ByteView blob);

// XChaCha20-Poly1305 without associated data: nonce ‖ ciphertext ‖ tag. Sealing fails (none)
// only for a plaintext longer than the construction allows.
std::optional<Bytes> seal_relay_blob(const RelayKey& key, const std::array<std::uint8_t, kRelayNonceSize>& nonce,
                                     ByteView plaintext);
// None for a blob shorter than 40 bytes or one whose tag does not verify.
std::optional<Bytes> open_relay_blob(const RelayKey& key, ByteView blob);

// "<relay>/relay/blob" and "<relay>/relay/blobs/<space>/<recipient>" (both segments
// percent-encoded, upper-case hex); the relay address is used as given.
std::string relay_upload_url(std::string_view relay_url);
std::string relay_fetch_url(std::string_view relay_url, std::string_view space_id, std::string_view recipient_id);
// Letters, digits and "-._~" kept, every other byte "%XX".
std::string relay_percent_encode(std::string_view segment);

}  // namespace vorn::sync::relay

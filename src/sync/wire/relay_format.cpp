/*
 * Packs a document's path and history into sealed bytes a relay can carry, and unpacks them again.
 * Going out, build_relay_plaintext joins the two parts and seal_relay_blob encrypts the result.
 * Coming in, read_relay_records cuts a fetch answer into blobs, open_relay_blob checks and
 * decrypts each one it is given, and split_relay_plaintext separates path from history. The caller
 * supplies key and nonce; the only state kept between calls is whether libsodium started.
 */
#include "sync/wire/relay_format.hpp"

#include <sodium.h>

#include "util/utf8.hpp"

namespace vorn::sync::relay {

namespace {

void put_u32(Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint32_t get_u32(const std::uint8_t* p) {
  // Each byte is widened to 32 bits before its shift; a plain uint8_t would promote to int, and a
  // top byte of 0x80 or more would reach the sign bit.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

bool sodium_ready() {
  // sodium_init returns 1 when the library was already initialised, so only a negative result is
  // failure. The static keeps the first answer for the whole process.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Bytes build_relay_plaintext(std::string_view relative_path, ByteView history) {
  Bytes out;
  out.reserve(4 + relative_path.size() + history.size());
  put_u32(out, static_cast<std::uint32_t>(relative_path.size()));
  out.insert(out.end(), relative_path.begin(), relative_path.end());
  out.insert(out.end(), history.begin(), history.end());
  return out;
}

std::optional<RelayPlaintext> split_relay_plaintext(ByteView plaintext) {
  if (plaintext.size() < 4) return std::nullopt;
  const std::uint64_t n = get_u32(plaintext.data());
  if (plaintext.size() - 4 < n) return std::nullopt;
  const std::string_view raw(reinterpret_cast<const char*>(plaintext.data()) + 4, static_cast<std::size_t>(n));
  RelayPlaintext out;
  out.relative_path = util::is_valid_utf8(raw) ? std::string(raw) : util::encode_utf8(util::decode_utf8(raw));
  // The history starts after the n raw path bytes, not after relative_path.size(), which can
  // differ once invalid UTF-8 has been replaced.
  out.state.assign(plaintext.begin() + 4 + static_cast<std::ptrdiff_t>(n), plaintext.end());
  return out;
}

RelayRecords read_relay_records(ByteView body) {
  RelayRecords out;
  std::size_t offset = 0;
  // offset never passes body.size(), so the subtractions cannot wrap, whereas offset + length
  // could on a 32-bit size_t.
  while (body.size() - offset >= 4) {
    const std::size_t length = get_u32(body.data() + offset);
    offset += 4;
    if (body.size() - offset < length) {
      out.malformed = true;
      break;
    }
    // The blobs are views into body, which must outlive the returned records.
    out.blobs.push_back(body.subspan(offset, length));
    offset += length;
  }
  return out;
}

void append_relay_record(Bytes& body, ByteView blob) {
  put_u32(body, static_cast<std::uint32_t>(blob.size()));
  body.insert(body.end(), blob.begin(), blob.end());
}

// The nonce must never repeat under the same key, or XChaCha20-Poly1305 loses its protection;
// nothing here checks that.
std::optional<Bytes> seal_relay_blob(const RelayKey& key, const std::array<std::uint8_t, kRelayNonceSize>& nonce,
                                     ByteView plaintext) {
  if (!sodium_ready()) return std::nullopt;
  if (plaintext.size() > crypto_aead_xchacha20poly1305_ietf_MESSAGEBYTES_MAX) return std::nullopt;
  Bytes out(kRelayNonceSize + plaintext.size() + kRelayTagSize);
  std::copy(nonce.begin(), nonce.end(), out.begin());
  unsigned long long written = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + kRelayNonceSize, &written, plaintext.data(),
                                                 plaintext.size(), nullptr, 0, nullptr, nonce.data(), key.data()) != 0)
    return std::nullopt;
  return out;
}

std::optional<Bytes> open_relay_blob(const RelayKey& key, ByteView blob) {
  // The length test comes before the subtraction below, which would otherwise wrap; a blob of
  // exactly 40 bytes opens to an empty plaintext.
  if (blob.size() < kRelayBlobOverhead || !sodium_ready()) return std::nullopt;
  Bytes out(blob.size() - kRelayBlobOverhead);
  unsigned long long written = 0;
  // libsodium compares the tag in constant time.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &written, nullptr, blob.data() + kRelayNonceSize,
                                                 blob.size() - kRelayNonceSize, nullptr, 0, blob.data(),
                                                 key.data()) != 0)
    return std::nullopt;
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::string relay_percent_encode(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  // Unsigned bytes keep the kHex index within 0 to 15: a slash becomes "%2F" and so cannot start a
  // new URL segment.
  for (unsigned char c : segment) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

std::string relay_upload_url(std::string_view relay_url) { return std::string(relay_url) + "/relay/blob"; }

std::string relay_fetch_url(std::string_view relay_url, std::string_view space_id, std::string_view recipient_id) {
  return std::string(relay_url) + "/relay/blobs/" + relay_percent_encode(space_id) + "/" +
         relay_percent_encode(recipient_id);
}

}  // namespace vorn::sync::relay

/*
 * Adapts the core decoders and the wire cursor, which report failure by a flag and a text, to
 * std::expected. Results are moved out and no parsing rule is added here. The payload readers
 * share one helper that runs a cursor from the caller's position.
 */
#include "sync/wire/protocol.hpp"

namespace vorn::sync {

std::expected<DecodedMessage, std::string> decode_message(WireView data) {
  DecodeResult r = decode_message_core(data);
  if (!r.ok) return std::unexpected(std::move(r.error));
  return std::move(r.value);
}

std::expected<std::pair<SyncMessage, std::size_t>, std::string> decode_message_body(WireView data) {
  DecodeResult r = decode_message_body_core(data);
  if (!r.ok) return std::unexpected(std::move(r.error));
  // The trace id is left out because a plain body has none.
  return std::pair<SyncMessage, std::size_t>(std::move(r.value.message), r.value.consumed);
}

namespace {
// Works on its own cursor and copies the position back after success, so a failed read leaves the
// caller's pos where it was and the caller can report or retry from there.
template <class T, class Read>
std::expected<T, std::string> read_with(WireView payload, std::size_t& pos, Read read) {
  WireCursor c{payload, pos, {}};
  T out{};
  if (!read(c, out)) return std::unexpected(std::move(c.error));
  pos = c.pos;
  return out;
}
}  // namespace

std::expected<std::uint32_t, std::string> read_wire_u32(WireView payload, std::size_t& pos) {
  return read_with<std::uint32_t>(payload, pos, [](WireCursor& c, std::uint32_t& v) { return c.u32(v); });
}
std::expected<std::string, std::string> read_wire_string(WireView payload, std::size_t& pos) {
  return read_with<std::string>(payload, pos, [](WireCursor& c, std::string& v) { return c.string(v); });
}
std::expected<WireBytes, std::string> read_wire_bytes(WireView payload, std::size_t& pos) {
  return read_with<WireBytes>(payload, pos, [](WireCursor& c, WireBytes& v) { return c.bytes(v); });
}
std::expected<std::uint32_t, std::string> read_entry_count(WireView payload, std::size_t& pos,
                                                           std::size_t min_entry_size, std::string_view section) {
  // The minimum entry size lets the cursor refuse a count that the remaining bytes could not hold.
  return read_with<std::uint32_t>(
      payload, pos, [&](WireCursor& c, std::uint32_t& v) { return c.entry_count(min_entry_size, section, v); });
}

}  // namespace vorn::sync

#pragma once

// The sync messages that two devices exchange on "/vorn-sync/1" streams: the message set, the
// encoder and the decoders with their exact refusal texts. The byte format is in
// protocol_core.hpp; frames are in manager/file_sync/io.hpp.
//
//   auto bytes = encode_message(SyncMessage::FileUpdate{"notes/a.md", update});
//   auto decoded = decode_message(bytes);   // trace id, message and bytes used, or the refusal

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>

#include "sync/wire/protocol_core.hpp"

namespace vorn::sync {

// A plain message or a trace envelope. Errors: "Empty data", "Incomplete header",
// "Incomplete envelope" and every text of `decode_message_body`.
std::expected<DecodedMessage, std::string> decode_message(WireView data);

// One plain message and the bytes it occupied (5 + L).
std::expected<std::pair<SyncMessage, std::size_t>, std::string> decode_message_body(WireView data);

// Readers over a payload; `pos` advances only on success.
std::expected<std::uint32_t, std::string> read_wire_u32(WireView payload, std::size_t& pos);
std::expected<std::string, std::string> read_wire_string(WireView payload, std::size_t& pos);
std::expected<WireBytes, std::string> read_wire_bytes(WireView payload, std::size_t& pos);
std::expected<std::uint32_t, std::string> read_entry_count(WireView payload, std::size_t& pos,
                                                           std::size_t min_entry_size, std::string_view section);

}  // namespace vorn::sync

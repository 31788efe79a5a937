/*
 * Builds complete Error values from a kind, a finished English sentence and an optional numeric
 * code. The functions keep no state and check nothing: the caller has already decided what went
 * wrong and passes in the details to be worded. The code field is filled only for closes, resets
 * and stops that carry a number; elsewhere it is nullopt, and sizes or keys appear in the sentence
 * alone.
 */
#pragma once

// The sentences of the errors both implementations report, so that they read the same.

#include <string>
#include <string_view>

#include "peernet/peernet.hpp"

namespace vorn::peernet::text {

// Code 7 with reason "bye" gives "code 7: bye"; an empty reason gives just "code 7", without a
// dangling colon. The callers add the full stop.
inline std::string code_and_reason(std::uint64_t code, std::string_view reason) {
  std::string s = "code " + std::to_string(code);
  if (!reason.empty()) s += ": " + std::string(reason);
  return s;
}
// The code is also stored as a field, so callers need not parse the sentence.
inline Error closed_locally(std::uint64_t code, std::string_view reason) {
  return {ErrorKind::ConnectionClosed,
          "The connection was closed on this side with " + code_and_reason(code, reason) + ".", code};
}
inline Error closed_by_peer(std::uint64_t code, std::string_view reason) {
  return {ErrorKind::ConnectionClosed, "The peer closed the connection with " + code_and_reason(code, reason) + ".",
          code};
}
// Shares its kind with idle_timeout(), so only the sentence tells the two apart.
inline Error lost() { return {ErrorKind::ConnectionLost, "The connection to the peer was lost.", std::nullopt}; }
inline Error idle_timeout() {
  return {ErrorKind::ConnectionLost, "The connection timed out: the peer sent nothing for too long.", std::nullopt};
}
inline Error cancelled() { return {ErrorKind::Cancelled, "The operation was cancelled.", std::nullopt}; }
inline Error endpoint_closed() { return {ErrorKind::EndpointClosed, "The endpoint is closed.", std::nullopt}; }
inline Error no_address(const EndpointKey& key) {
  return {ErrorKind::NoAddress, "No address is known for the peer " + key.to_hex() + ".", std::nullopt};
}
inline Error protocol_refused(std::string_view protocol) {
  return {ErrorKind::HandshakeFailed, "The peer does not accept the protocol \"" + std::string(protocol) + "\".",
          std::nullopt};
}
// Both keys have the same type, so swapped arguments still compile and blame the wrong key.
inline Error wrong_key(const EndpointKey& expected, const EndpointKey& got) {
  return {ErrorKind::HandshakeFailed,
          "The peer proved the key " + got.to_hex() + " instead of the dialled key " + expected.to_hex() + ".",
          std::nullopt};
}
inline Error backlog_full() {
  return {ErrorKind::HandshakeFailed, "The peer refused the connection attempt: too many attempts are waiting there.",
          std::nullopt};
}
inline Error empty_protocol() {
  return {ErrorKind::InvalidArgument, "A protocol identifier must not be empty.", std::nullopt};
}
inline Error no_protocols() {
  return {ErrorKind::InvalidArgument, "An endpoint needs at least one protocol identifier.", std::nullopt};
}
// The identifier is quoted in full, however long it is.
inline Error bad_protocol(std::string_view p) {
  return {ErrorKind::InvalidArgument, "The protocol identifier \"" + std::string(p) + "\" must have 1 to 255 bytes.",
          std::nullopt};
}
inline Error reset_by_peer(std::uint64_t code) {
  return {ErrorKind::StreamReset, "The peer abandoned the stream with code " + std::to_string(code) + ".", code};
}
// A missing code differs from code 0, which is reported as "with code 0".
inline Error stopped_by_peer(std::optional<std::uint64_t> code) {
  if (!code) return {ErrorKind::StreamStopped, "The peer stopped reading the stream.", std::nullopt};
  return {ErrorKind::StreamStopped, "The peer stopped reading the stream with code " + std::to_string(*code) + ".",
          code};
}
inline Error stopped_locally() {
  return {ErrorKind::StreamStopped, "Reading of this stream was stopped on this side.", std::nullopt};
}
inline Error already_finished() {
  return {ErrorKind::InvalidArgument, "The stream has already been finished or abandoned.", std::nullopt};
}
// ended_early(3, 10) reads "after 3 of 10 bytes": received count first, then the wanted one.
inline Error ended_early(std::size_t got, std::size_t wanted) {
  return {ErrorKind::StreamEnded,
          "The stream ended after " + std::to_string(got) + " of " + std::to_string(wanted) + " bytes.", std::nullopt};
}
inline Error too_long(std::size_t limit) {
  return {ErrorKind::TooLong, "The stream is longer than the limit of " + std::to_string(limit) + " bytes.",
          std::nullopt};
}

}  // namespace vorn::peernet::text

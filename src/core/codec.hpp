#pragma once

// The JSON forms of the control channel: requests, responses with their records, and the
// envelope. Writers are compact (no white space), members in declaration order. Readers are
// strict: object or array shapes, unknown members skipped, duplicate and missing fields refused
// by name, unsigned integers, booleans and texts of exactly their JSON kind, variant names matched
// exactly. A refusal is the reader's message with its line and column.
//
// Free of <expected> (the fuzz build compiles it); ipc.hpp wraps the envelope reader.

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_reader.hpp"
#include "core/messages.hpp"

namespace vorn::core {

// ---- writers (they cannot fail on a memory buffer)
void write_command_request_json(const CommandRequest& request, std::string& out);
void command_response_to_json(const CommandResponse& response, std::string& out);
void write_ipc_envelope_json(const IpcEnvelope& envelope, std::string& out);

// The compact texts of single values, for the console's output and for tests.
std::string command_request_json(const CommandRequest& request);
std::string command_response_json(const CommandResponse& response);

// ---- readers on a positioned reader (the value starts at the reader's current token)
bool read_command_request(json::Reader& reader, CommandRequest& out);
bool read_command_response(json::Reader& reader, CommandResponse& out);

// A whole text holding one value (white space around it allowed). False with `error` set when
// it is refused.
struct ReadOutcome {
  bool ok = false;
  std::string error;
};
ReadOutcome read_ipc_envelope_text(std::string_view body, IpcEnvelope& out);
ReadOutcome read_command_request_text(std::string_view text, CommandRequest& out);
ReadOutcome read_command_response_text(std::string_view text, CommandResponse& out);

// The record texts of the trash's causes and kinds.
std::string_view trash_cause_text(TrashRecordCause cause);
std::string_view trash_kind_text(TrashKind kind);

}  // namespace vorn::core

#pragma once

// What the console writes about a command's outcome: the human text of each response, the JSON
// line, the two forms of the error line, skill texts, and the PIN prompt hook around the sink.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli.hpp"
#include "core/messages.hpp"
#include "events/sink.hpp"

namespace vorn::cli {

// "512B", "1.5K", "1.0M", "17179869184.0G" (one decimal at the nearest tenth, ties to even).
std::string format_byte_size(std::uint64_t bytes);
// The human text of a response (an `Error` goes to standard error).
std::string response_text(const core::CommandResponse& response);
void render_response_text(const core::CommandResponse& response);
void print_response(const core::CommandResponse& response, std::optional<OutputFormat> output);
// {"error": message} on standard output with json, else "Error: message" on standard error.
void print_error_line(std::string_view message, std::optional<OutputFormat> output);
std::string error_json_line(std::string_view message);
void print_skill_text(std::string_view command, std::string_view markdown, std::optional<OutputFormat> output);
// "0.00", the nearest hundredth with ties to even.
std::string two_decimals(double value);

// Prints the "[ACTION REQUIRED]" box for "sync-pin-verify" (on standard error when standard
// output carries JSON lines), then hands every event to `inner`.
events::EventSink pin_prompt_hook(events::EventSink inner, bool box_on_stderr);
std::string pin_box_text(std::string_view pin, std::string_view peer_id);

}  // namespace vorn::cli

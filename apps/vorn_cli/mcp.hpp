#pragma once

// The Model Context Protocol server of `vorn_cli mcp`: JSON-RPC 2.0, one message per line on
// standard input and standard output, nine tools and the skill resources. Requests are served
// one at a time in arrival order through the process's command transport.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/transport.hpp"

namespace vorn::cli {

// Objects keep their members in ascending byte order of key: every object the server writes.
using McpJson = nlohmann::json;

// The longest line the server reads; a longer one is answered with a parse error and dropped.
inline constexpr std::size_t kMcpMaxLine = 16u * 1024 * 1024;
// The deepest nesting of arrays and objects a message may have.
inline constexpr std::size_t kMcpMaxDepth = 512;
// The most values (numbers, strings, members, arrays and objects together) a message may hold.
// Each value costs the JSON tree 16 bytes or more, about 8 times the two bytes "0," takes on
// the line, so a line of numbers as long as the line cap would take ~30 times its size to read;
// a request needs a few dozen values, and a file's text travels as one string.
inline constexpr std::size_t kMcpMaxValues = 100'000;

struct McpError {
  std::int64_t code = 0;
  std::string message;
};

// Serves standard input until it ends. Standard output carries the responses only: the server
// keeps a duplicate of descriptor 1 for itself and points descriptor 1 at standard error.
asio::awaitable<std::expected<void, std::string>> mcp_serve_stdio(std::shared_ptr<core::CommandTransport> transport);

// The loop on two descriptors: success at the end of input, else the read or write error.
asio::awaitable<std::expected<void, std::string>> mcp_serve(std::shared_ptr<core::CommandTransport> transport,
                                                            int in_fd, int out_fd);

// The answer to one line as it was read (its line end removed), without the final LF; none when
// the line gets no answer. The line must be valid UTF-8.
asio::awaitable<std::optional<std::string>> mcp_answer_line(core::CommandTransport& transport, std::string_view line);

// One request through the transport: the compact JSON of the response, or the protocol error.
asio::awaitable<std::expected<std::string, McpError>> mcp_await_command(core::CommandTransport& transport,
                                                                        core::CommandRequest request);
std::expected<std::string, McpError> mcp_required_string(const McpJson& arguments, std::string_view member);
McpJson mcp_response(const McpJson& id, std::int64_t code, std::string_view message);
McpJson mcp_tools_list();
McpJson mcp_resources_list();
std::expected<McpJson, McpError> mcp_resources_read(const McpJson& params);

// The compact text of a value (objects in the order the value holds them: ascending keys).
std::string mcp_compact(const McpJson& value);

}  // namespace vorn::cli

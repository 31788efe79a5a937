#pragma once

// One request of an extension's WebAssembly backend: the host state, the nine "env" imports and
// the run from reading the module to the answer text.

#include <cstdio>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "extensions/file_access.hpp"
#include "wasm_engine/engine.hpp"

namespace vorn::extensions {

// Where `host_log` writes: standard output and standard error, or both to standard error
// (the MCP server and JSON output keep standard output for themselves).
struct LogStreams {
  std::FILE* out = stdout;
  std::FILE* err = stderr;
};

struct RunOptions {
  wasm::Limits limits = default_limits();
  LogStreams log;
  std::chrono::milliseconds lock_wait{10'000};
  // A back-end's own error answer ({"status":"error",…}) is handed back as its text, for a caller
  // that shows it as it stands, rather than turned into an error.
  bool keep_error_answers = false;
  // Which of the paths the request's words name the back-end may reach beyond the spaces and its
  // own data folder (given the normalised path); empty: every one. The desktop narrows them to
  // what its own file commands reach, so that a page cannot widen an extension's reach by naming
  // a path.
  std::function<bool(const fs::path&)> may_name;

  // 300 s, or VORN_EXT_TIME_LIMIT_MS when it holds a positive number of milliseconds.
  static wasm::Limits default_limits();
};

// The host's side of one request.
struct HostState {
  AccessPolicy policy;
  RequestLocks locks;
  LogStreams log;
  std::uint64_t max_read_bytes = 1ull << 30;
  // Set once the exports are read; host calls before that fail without touching anything.
  wasm::Instance* instance = nullptr;
};

// The "env" imports, for the engine's resolver.
wasm::ImportResolver host_imports(HostState& state);

// The request document: a compact JSON array of the action and the arguments.
std::string request_document(std::string_view action, const std::vector<std::string>& arguments);

// Steps of the WebAssembly route after the policy is built; errors carry their inner text (the
// caller adds "WASM Execution Failed: "), and the answer text is returned undecoded by shape.
std::expected<std::string, std::string> run_wasm_request(const fs::path& module_path, HostState& state,
                                                         const std::string& document, const RunOptions& options);

}  // namespace vorn::extensions

#pragma once

// The console's plug-in runner: one exported function of a module, run with a small WASI
// (preview 1) of our own, the "vorn_plugin" block interface for its input and output, and one
// user function, `ext_host_log`, that forwards log records into the program's log. The ABI is
// described in src/core/wasm_executor/README.md.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "wasm_engine/engine.hpp"

namespace vorn::extensions {

namespace fs = std::filesystem;

wasm::Limits default_plugin_limits();

// Runs `export_name` (a function () -> i32) with `input`; answers the output block's bytes. The
// space folder, when given, is the guest's "/workspace" (file descriptor 3).
std::expected<std::string, std::string> run_wasm_backend(const fs::path& module, std::string_view export_name,
                                                         std::string_view input, const std::optional<fs::path>& space,
                                                         const wasm::Limits& limits = default_plugin_limits());

}  // namespace vorn::extensions

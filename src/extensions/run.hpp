#pragma once

// Carries out one request of an installed extension: its WebAssembly backend, or its native
// program when the folder has no "backend.wasm".

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/wasm_runner.hpp"

namespace vorn::extensions {

std::expected<std::string, std::string> execute_extension(const fs::path& extensions, std::string_view id,
                                                          const fs::path& base, std::string_view action,
                                                          const std::vector<std::string>& arguments,
                                                          const RunOptions& options = {});

}  // namespace vorn::extensions

#pragma once

// Paging through large line files: the index of line starts and the read of one window of rows.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::desktop::commands {

inline constexpr std::uint64_t kMaxPageRows = 100'000;
inline constexpr std::uint64_t kMaxPageBytes = 64ull << 20;
inline constexpr std::string_view kPageTooLarge = "a page holds at most 100000 rows and 64 MiB";

// The offset of every line start, beginning with 0 (a final newline adds the file's end). One pass
// with one 64 KiB buffer. Errors: "Failed to open file \"<path>\": <error>", "Read error: <error>".
std::expected<std::vector<std::uint64_t>, std::string> build_line_index(const std::filesystem::path& path);

// The rows of the window [start, end) of the file (`end` absent: to the end of the file), read
// with one positioned read. Errors: the open or read error, "early eof", "Invalid UTF-8 in JSONL
// chunk: <description>", or the page cap.
std::expected<std::vector<std::string>, std::string> read_rows(const std::filesystem::path& path, std::uint64_t start,
                                                               std::optional<std::uint64_t> end);

}  // namespace vorn::desktop::commands

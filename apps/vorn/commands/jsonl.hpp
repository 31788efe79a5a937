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

// One checkpoint every 4096 lines: a file of n lines keeps n / 4096 + 1 offsets (64 MiB of blank
// lines: 16 K offsets, 128 KiB), and a page is found by reading forward from its checkpoint.
inline constexpr std::uint64_t kLineCheckpointRows = 4096;

struct LineIndex {
  // The offset of line k * kLineCheckpointRows, beginning with 0.
  std::vector<std::uint64_t> checkpoints{0};
  // The lines, counting the one after the last newline (empty when the file ends with one).
  std::uint64_t rows = 1;
};

// One pass with one 64 KiB buffer. Errors: "Failed to open file \"<path>\": <error>", "Read
// error: <error>".
std::expected<LineIndex, std::string> build_line_index(const std::filesystem::path& path);

// Where line `row` (below `index.rows`) starts, read forward from its checkpoint; with `end`,
// also where line `row + count` starts (it must be below `index.rows`), refusing a window longer
// than a page. Errors: the open or read error, "early eof" when the file is shorter than the
// index says, or the page cap.
struct LineWindow {
  std::uint64_t start = 0;
  std::optional<std::uint64_t> end;
};
std::expected<LineWindow, std::string> locate_lines(const std::filesystem::path& path, const LineIndex& index,
                                                    std::uint64_t row, std::optional<std::uint64_t> count);

// The rows of the window [start, end) of the file (`end` absent: to the end of the file), read
// with one positioned read. Errors: the open or read error, "early eof", "Invalid UTF-8 in JSONL
// chunk: <description>", or the page cap.
std::expected<std::vector<std::string>, std::string> read_rows(const std::filesystem::path& path, std::uint64_t start,
                                                               std::optional<std::uint64_t> end);

}  // namespace vorn::desktop::commands

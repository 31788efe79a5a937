#pragma once

// Whole-file replacement through a temporary sibling and a rename, so that a reader sees either
// the old or the complete new file. The temporary sibling is named ".vorn.tmp.<uuid v4>"; the
// manifest loader takes such a name in ".vorn" as the sign of an interrupted manifest write.
// These functions hold no locks and keep no state.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "paths.hpp"

namespace vorn::crdt {

namespace fs = std::filesystem;

inline constexpr int kReplaceAttempts = 20;
inline constexpr std::chrono::milliseconds kReplacePause{5};

// Writes `bytes` to a new temporary sibling (flushed to disk), then renames it over `target`
// with `replace_with_retry`. Errors: "File has no parent directory", "Failed to write temp
// bytes: {error}", or the replace error.
std::expected<void, std::string> atomic_write(const fs::path& target, std::string_view bytes);

// As `atomic_write`, with the bytes handed over in pieces: `produce` calls the sink once per
// piece, in order (for large files that should not be built in memory first).
using PieceSink = std::function<void(std::string_view)>;
std::expected<void, std::string> atomic_write_pieces(const fs::path& target,
                                                     const std::function<void(const PieceSink&)>& produce);

// "<parent>/.vorn.tmp.<uuid v4>"; "File has no parent directory" when the target has none.
std::expected<fs::path, std::string> temp_sibling_path(const fs::path& target);

// Renames `temp` over `target`: up to 20 attempts with a 5 ms pause between two of them. After
// the last failure the temporary file is removed and the error is "atomic replace of {target}
// failed after 20 attempts: {last error}".
std::expected<void, std::string> replace_with_retry(const fs::path& temp, const fs::path& target);

// Reads a file as UTF-8 text with every CR LF turned into LF (a lone CR stays). Text that is
// not UTF-8 fails with an invalid-data error.
std::expected<std::string, paths::IoError> read_text_lf(const fs::path& path);

// Turns every CR LF pair into LF.
std::string crlf_to_lf(std::string_view text);

namespace detail {
// `replace_with_retry` with the pause made by `sleep` (tests count the pauses).
std::expected<void, std::string> replace_with_retry(const fs::path& temp, const fs::path& target,
                                                    const std::function<void(std::chrono::milliseconds)>& sleep);
}  // namespace detail

}  // namespace vorn::crdt

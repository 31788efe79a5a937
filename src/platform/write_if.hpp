#pragma once

// The atomic replacement of files.hpp for a writer that must not replace a file someone else
// changed while the new bytes were being written.

#include <expected>
#include <filesystem>
#include <functional>

#include "platform/files.hpp"

namespace vorn::platform {

// `write_atomically`, with `still_wanted` asked once the new bytes are flushed, right before the
// rename: when it answers false, nothing is replaced, the temporary file is removed and the answer
// is false. True when the target was replaced.
std::expected<bool, AtomicWriteError> write_atomically_if(const std::filesystem::path& target,
                                                          const PieceProducer& produce,
                                                          const AtomicWriteOptions& options,
                                                          const std::function<bool()>& still_wanted);

}  // namespace vorn::platform

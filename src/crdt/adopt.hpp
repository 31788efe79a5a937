#pragma once

// Taking a peer's whole history of a file: the choice between adopting it, keeping ours, merging,
// or setting our copy aside first. Both devices run the same choice on the same two texts and
// reach matching answers.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "crdt/document.hpp"

namespace vorn::crdt {

enum class AdoptOutcome : std::uint8_t { Adopt = 0, Keep = 1, Merge = 2, SetAside = 3 };
std::string_view adopt_outcome_name(AdoptOutcome o);

// `both_changed` is nullopt unless the file is kept whole.
AdoptOutcome choose_adopt_outcome(std::string_view ours, std::string_view theirs, bool shares_a_client,
                                  bool seeded_from_peer, std::optional<bool> both_changed);

// `outer` holds all of `inner`: as prefix or suffix, or line by line in order.
bool covers_text(std::string_view outer, std::string_view inner);

// Files with the extension ".vns" (any case) are merged only when one side alone changed them.
bool is_kept_whole(std::string_view path);

std::set<std::uint64_t> document_client_ids(const Document& doc);

// Writes `text` (with the line ends of the file now on disk) to the first free conflict-copy
// name beside `path` (copy numbers 1 to 1000). The file itself is not touched.
std::expected<std::filesystem::path, std::string> write_conflict_copy(const std::filesystem::path& path,
                                                                      std::string_view text,
                                                                      std::string_view device_label);

inline constexpr std::uint32_t kMaxConflictCopies = 1000;

}  // namespace vorn::crdt

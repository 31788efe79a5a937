#pragma once

// Conflict copies: the names given to a copy of a file set aside beside its original, the
// recognition of such names, the pairing of a copy with its original for the listing, and the
// records that cross to the front-end.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/json.hpp"

namespace vorn::crdt {

// (stem, extension): the extension starts at the last '.', unless that is the first character.
std::pair<std::string, std::string> split_extension(std::string_view file_name);

// A device name fit to stand inside a file name; "another device" when nothing is left.
std::string sanitize_device_name(std::string_view device_name);

// "S (conflict from D)E" for copy numbers 0 and 1, "S (conflict from D, n)E" from 2 on.
std::string conflict_copy_name(std::string_view file_name, std::string_view device_name, std::uint32_t copy_number);

// (original file name, device name) of a conflict copy name, or nothing.
std::optional<std::pair<std::string, std::string>> strip_conflict_suffix(std::string_view file_name);

// True for the text formats that can be merged line by line.
bool is_mergeable_text(std::string_view path);

struct FileStat {
  std::string rel_path;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> modified_ms;
};
util::Json file_stat_json(const FileStat& stat);

struct ConflictCopy {
  FileStat original;
  FileStat copy;
  std::string device;
  bool copy_is_ours = false;
  std::string suggested_name;
  bool mergeable = false;
};
util::Json conflict_copy_json(const ConflictCopy& c);

// What `find_conflict_pair` looks at: every file of the space (relative path with '/' ->
// size and modification seconds) and this device's name, already cleaned.
struct ConflictListing {
  struct Entry {
    std::uint64_t size = 0;
    std::uint64_t modified_secs = 0;
  };
  std::map<std::string, Entry> files;
  std::string own_device_name;
};

std::optional<ConflictCopy> find_conflict_pair(const ConflictListing& listing, std::string_view copy_rel_path,
                                               std::uint64_t size, std::uint64_t modified_secs);

struct ConflictChoice {
  enum class Kind { KeepOriginal, KeepCopy, KeepBoth, Merge };
  Kind kind = Kind::KeepOriginal;
  std::string new_name;  // KeepBoth only
};
// Reads the tagged object {"kind": ...}; the error is a sentence.
std::expected<ConflictChoice, std::string> read_conflict_choice(const util::Json& value);

}  // namespace vorn::crdt

#pragma once

// Board documents: the JSON-lines files of the drawing extension ("tvwb", "tvdc") kept as a map
// of lines keyed by item, with per-device change notes and the items two devices changed while
// apart ("board", "board-rev", "board-conflicts").

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crdt/document.hpp"

namespace vorn::crdt {

inline constexpr std::string_view kBoardMap = "board";
inline constexpr std::string_view kBoardRevMap = "board-rev";
inline constexpr std::string_view kBoardConflictsMap = "board-conflicts";
inline constexpr std::string_view kBoardFormatKey = "#format";
inline constexpr std::string_view kBoardFormat = "jsonl-lines/1";
// Present (value "1") when the file's text ends with a line break, so that the text written from
// the document has the file's bytes.
inline constexpr std::string_view kBoardFinalNewlineKey = "#final-newline";

// Who changed an item and when (milliseconds since 1970).
struct Rev {
  std::string device;
  std::uint64_t at = 0;
  static Rev now();
  bool operator==(const Rev&) const = default;
};

struct RevNote {
  std::optional<std::string> replaced;
  std::optional<std::string> hash;
  Rev rev;
};

struct Version {
  std::optional<std::string> line;
  Rev rev;
  bool operator==(const Version&) const = default;
};

struct ItemConflict {
  std::string key;
  Version kept;
  Version lost;
  bool operator==(const ItemConflict&) const = default;
};

enum class ItemChoice { KeepBoard, KeepReplaced, KeepBoth };
// "keepBoard", "keepReplaced", "keepBoth".
std::string_view item_choice_name(ItemChoice c);
std::optional<ItemChoice> parse_item_choice(std::string_view name);

// Compact JSON texts of the records, members in declaration order.
std::string rev_note_json(const RevNote& note);
std::optional<RevNote> parse_rev_note(std::string_view text);
std::string item_conflict_json(const ItemConflict& c);
std::optional<ItemConflict> parse_item_conflict(std::string_view text);

bool is_board_file(const std::filesystem::path& path);
bool is_board_document(Document& doc);

// The item key of a parsed line; nullopt when the line is not a JSON object.
std::optional<std::string> board_item_key(std::string_view line);
// First 16 hexadecimal characters of the BLAKE3 hash of the line.
std::string line_hash(std::string_view line);

// Makes the "board" map equal to the lines of `text`, noting each change as this device's.
void board_from_lines(Document& doc, std::string_view text);
// Item key -> line, sorted by key, without "#format".
std::vector<std::pair<std::string, std::string>> board_entries(Document& doc);
// The file text of a board document.
std::string board_document_text(Document& doc);

struct BoardMerge {
  Bytes follow_up;
  bool item_conflicts_changed = false;
};
std::expected<BoardMerge, std::string> merge_board_update(Document& doc, const Bytes& update, bool publish_follow_up,
                                                          const Rev& rev);

std::vector<ItemConflict> read_item_conflicts(Document& doc);
std::expected<Bytes, std::string> resolve_board_item(Document& doc, std::string_view key, ItemChoice choice,
                                                     const Rev& rev);

// Lines nested deeper than this are never walked recursively (a copy refuses them), so that a
// line from a peer cannot exhaust a thread's stack.
inline constexpr std::size_t kMaxJsonDepth = 256;
// The deepest nesting of arrays and objects in a JSON text (brackets inside strings not counted).
std::size_t json_nesting_depth(std::string_view text);

// The copy of a shape line for "keepBoth": (item key, line), or nullopt when the line is not a
// shape with an id.
std::optional<std::pair<std::string, std::string>> copy_shape_line(std::string_view line);

}  // namespace vorn::crdt

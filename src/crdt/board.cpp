/*
 * Keeps a board file, whose lines are JSON objects, as a map from item key to line text, so that
 * devices merge item by item. Reading a file writes just the differences into the map, and writing
 * one rebuilds the lines in an order that depends on the map's content alone. Changes to an item
 * also leave a note, one per item and client, with hashes of the text before and after and who
 * made the change. A merge compares these notes to find items changed on two devices apart and
 * stores the replaced version as a conflict, which stays until a person's choice resolves it.
 */
#include "crdt/board.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <map>

#include <nlohmann/json.hpp>

#include "crdt/device.hpp"
#include "util/crypto.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"
#include "util/log.hpp"

namespace vorn::crdt {

namespace {

using SortedJson = nlohmann::json;  // members in ascending byte order of their names
using util::Json;

Json opt_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

Json rev_members(Json j, const Rev& rev) {
  j["device"] = rev.device;
  j["at"] = rev.at;
  return j;
}

// The time must be an unsigned integer: a negative or fractional "at" makes the whole revision
// unreadable.
std::optional<Rev> read_rev(const Json& j) {
  auto d = j.find("device");
  auto a = j.find("at");
  if (d == j.end() || !d->is_string() || a == j.end() || !a->is_number_unsigned()) return std::nullopt;
  return Rev{d->get<std::string>(), a->get<std::uint64_t>()};
}

// A member that is a text or null (absent counts as null); nullopt-of-nullopt when malformed.
std::optional<std::optional<std::string>> read_opt_text(const Json& j, const char* name) {
  auto it = j.find(name);
  if (it == j.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::nullopt;
  return std::optional<std::string>(it->get<std::string>());
}

// A missing or null "line" is valid and stands for a removed item, while a missing "device" or
// "at" rejects the version.
std::optional<Version> read_version(const Json& j) {
  if (!j.is_object()) return std::nullopt;
  auto line = read_opt_text(j, "line");
  auto rev = read_rev(j);
  if (!line || !rev) return std::nullopt;
  return Version{*line, *rev};
}

Json version_json(const Version& v) {
  Json j = Json::object();
  j["line"] = opt_text(v.line);
  return rev_members(std::move(j), v.rev);
}

// An id text: a non-empty string as it is, or a number as its decimal text.
template <class J>
std::optional<std::string> id_text(const J& v) {
  if (v.is_string()) {
    const auto& s = v.template get_ref<const std::string&>();
    if (s.empty()) return std::nullopt;
    return s;
  }
  // The number 7 and the text "7" give the same id, so a page and a shape that refer to it in
  // different forms still meet.
  if (v.is_number_unsigned()) return std::to_string(v.template get<std::uint64_t>());
  if (v.is_number_integer()) return std::to_string(v.template get<std::int64_t>());
  if (v.is_number_float()) return util::format_json_double(v.template get<double>());
  return std::nullopt;
}

template <class J>
std::optional<std::string> member_id(const J& obj, const char* name) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(name);
  if (it == obj.end()) return std::nullopt;
  return id_text(*it);
}

std::optional<Json> parse_object(std::string_view line) {
  Json j = Json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::string type_of(const Json& j) {
  auto t = j.find("type");
  return (t != j.end() && t->is_string()) ? t->get<std::string>() : std::string();
}

// A page with the id 7 gets "page:7". A line with no usable type or id is its own key, so editing
// such a line shows up as one item removed and another added.
std::string key_of(const Json& j, std::string_view line) {
  std::string type = type_of(j);
  if (type == "page") {
    if (auto id = member_id(j, "id")) return "page:" + *id;
  } else if (type == "shape") {
    auto s = j.find("shape");
    if (s != j.end())
      if (auto id = member_id(*s, "id")) return "shape:" + *id;
  } else if (type == "document") {
    return "document";
  }
  return "line:" + std::string(line);
}

// A missing or non-numeric order counts as infinity, which sorts the item after those with a
// finite order.
double order_of(const Json& obj) {
  if (!obj.is_object()) return std::numeric_limits<double>::infinity();
  auto o = obj.find("order");
  if (o == obj.end() || !o->is_number()) return std::numeric_limits<double>::infinity();
  return o->get<double>();
}

// Order first, then the tie-breaking text; orders that do not compare count as equal.
bool order_less(double a, const std::string& ta, double b, const std::string& tb) {
  if (a < b) return true;
  if (b < a) return false;
  return ta < tb;
}

std::optional<std::string> opt_hash(const std::optional<std::string>& line) {
  if (!line) return std::nullopt;
  return line_hash(*line);
}

void write_board_rev(ycrdt::MapRef& revs, std::uint32_t client_id, const std::string& key,
                     const std::optional<std::string>& previous, const std::optional<std::string>& next,
                     const Rev& rev) {
  // The format mark and the final-newline flag are not items, so they carry no notes.
  if (key == kBoardFormatKey || key == kBoardFinalNewlineKey) return;
  RevNote note{opt_hash(previous), opt_hash(next), rev};
  std::string text = rev_note_json(note);
  // The client id in the key gives clients separate entries, so notes written at the same time on
  // two devices do not replace each other, and a merge can compare them. A client's newer note for
  // an item replaces its older one.
  if (auto s = revs.set(key + "|" + std::to_string(client_id), text); !s) {
    log::warn("CRDT", "board_rev_not_written", "a board line's change note could not be written: " + s.error(),
              {{"key", key}});
  }
}

void set_board_line(ycrdt::MapRef& board, ycrdt::MapRef& revs, std::uint32_t client_id, const std::string& key,
                    const std::optional<std::string>& line, const Rev& rev) {
  std::optional<std::string> current = board.get(key);
  // An empty `current` can mean a missing key or an entry that is not text. The `contains` test
  // tells them apart, so a removal still goes ahead for the second and is skipped for the first.
  if (current == line && (line || !board.contains(key))) return;
  if (line) (void)board.set(key, *line);
  else board.remove(key);
  write_board_rev(revs, client_id, key, current, line, rev);
}

bool has_format(ycrdt::Doc& doc) { return doc.get_map(kBoardMap).contains(kBoardFormatKey); }

// Parses "<item key>|<client id>"; the client id is decimal with an optional '+'.
std::optional<std::pair<std::string, std::uint64_t>> split_rev_key(const std::string& k) {
  // The last bar is the separator, because an item key may hold bars itself: a "line:" key
  // contains the whole line.
  auto bar = k.rfind('|');
  if (bar == std::string::npos) return std::nullopt;
  std::string_view id(k);
  id.remove_prefix(bar + 1);
  if (!id.empty() && id.front() == '+') id.remove_prefix(1);
  if (id.empty() || id.size() > 20) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : id) {
    if (c < '0' || c > '9') return std::nullopt;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With 1844674407370955161 read so far, a next digit 5
    // gives exactly the 64-bit maximum and passes, while 6 is rejected.
    if (v > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return std::pair{k.substr(0, bar), v};
}

}  // namespace

Rev Rev::now() {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0 rather than a huge unsigned number.
  return Rev{device_label(), ms < 0 ? 0 : static_cast<std::uint64_t>(ms)};
}

std::string_view item_choice_name(ItemChoice c) {
  switch (c) {
    case ItemChoice::KeepBoard: return "keepBoard";
    case ItemChoice::KeepReplaced: return "keepReplaced";
    case ItemChoice::KeepBoth: return "keepBoth";
  }
  return "keepBoard";
}

std::optional<ItemChoice> parse_item_choice(std::string_view name) {
  if (name == "keepBoard") return ItemChoice::KeepBoard;
  if (name == "keepReplaced") return ItemChoice::KeepReplaced;
  if (name == "keepBoth") return ItemChoice::KeepBoth;
  return std::nullopt;
}

std::string rev_note_json(const RevNote& note) {
  Json j = Json::object();
  j["replaced"] = opt_text(note.replaced);
  j["hash"] = opt_text(note.hash);
  return util::write_json_compact(rev_members(std::move(j), note.rev));
}

std::optional<RevNote> parse_rev_note(std::string_view text) {
  auto j = parse_object(text);
  if (!j) return std::nullopt;
  auto replaced = read_opt_text(*j, "replaced");
  auto hash = read_opt_text(*j, "hash");
  auto rev = read_rev(*j);
  if (!replaced || !hash || !rev) return std::nullopt;
  return RevNote{*replaced, *hash, *rev};
}

std::string item_conflict_json(const ItemConflict& c) {
  Json j = Json::object();
  j["key"] = c.key;
  j["kept"] = version_json(c.kept);
  j["lost"] = version_json(c.lost);
  return util::write_json_compact(j);
}

std::optional<ItemConflict> parse_item_conflict(std::string_view text) {
  auto j = parse_object(text);
  if (!j) return std::nullopt;
  auto key = j->find("key");
  auto kept = j->find("kept");
  auto lost = j->find("lost");
  if (key == j->end() || !key->is_string() || kept == j->end() || lost == j->end()) return std::nullopt;
  auto kv = read_version(*kept);
  auto lv = read_version(*lost);
  if (!kv || !lv) return std::nullopt;
  return ItemConflict{key->get<std::string>(), *kv, *lv};
}

bool is_board_file(const std::filesystem::path& path) {
  std::string ext = path.extension().string();
  // The extension must be a dot and four characters, so other lengths are turned away before the
  // case folding.
  if (ext.size() != 5) return false;
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == ".tvwb" || ext == ".tvdc";
}

bool is_board_document(Document& doc) { return has_format(doc.doc); }

std::optional<std::string> board_item_key(std::string_view line) {
  auto j = parse_object(line);
  if (!j) return std::nullopt;
  return key_of(*j, line);
}

// The first 16 hex digits stand for 64 bits of the hash. The raw bytes are hashed, so a change of
// spacing or member order counts as a different line even when the JSON means the same.
std::string line_hash(std::string_view line) {
  return util::to_hex(std::span<const std::uint8_t>(util::blake3(line))).substr(0, 16);
}

std::vector<std::pair<std::string, std::string>> board_entries(Document& doc) {
  auto board = doc.doc.get_map(kBoardMap);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& key : board.keys()) {
    if (key == kBoardFormatKey || key == kBoardFinalNewlineKey) continue;
    auto v = board.get(key);
    if (!v) {
      log::warn("CRDT", "board_entry_not_a_line", "a board entry that is not text was left out of its file",
                {{"key", key}});
      continue;
    }
    out.emplace_back(key, std::move(*v));
  }
  // Sorting by key makes the result independent of the map's own iteration order, which callers
  // rely on for repeatable output.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

void board_from_lines(Document& doc, std::string_view text) {
  const Rev rev = Rev::now();
  std::map<std::string, std::string> lines;
  std::size_t skipped = 0;
  std::size_t pos = 0;
  // The bound includes `text.size()`, so the empty piece after a final newline is visited too and
  // then skipped as blank. Setting `pos` to size + 1 ends the loop after the last piece.
  while (pos <= text.size()) {
    std::size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() + 1 : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) continue;
    auto j = parse_object(line);
    if (!j) {
      ++skipped;
      continue;
    }
    // When two lines share a key, the later one wins.
    lines[key_of(*j, line)] = std::string(line);
  }
  if (skipped != 0) {
    log::warn("CRDT", "board_lines_skipped", "lines of a board file that are not JSON objects were left out",
              {{"skipped", std::to_string(skipped)}});
  }
  // The present entries are read first so that unchanged lines are not written again. A needless
  // write would count as a fresh edit and could compete with another device's real change to that
  // item.
  auto current_list = board_entries(doc);
  std::map<std::string, std::string> current(current_list.begin(), current_list.end());
  const std::uint32_t cid = doc.client_id();
  doc.doc.transact([&] {
    auto board = doc.doc.get_map(kBoardMap);
    auto revs = doc.doc.get_map(kBoardRevMap);
    if (!board.contains(kBoardFormatKey)) (void)board.set(kBoardFormatKey, kBoardFormat);
    // The lines are stored without their newlines, so whether the file ended in one is kept as a
    // separate entry. It is touched only when it differs, for the same reason as the lines.
    const bool final_newline = text.ends_with('\n');
    if (final_newline && board.get(kBoardFinalNewlineKey) != std::optional<std::string>("1")) {
      (void)board.set(kBoardFinalNewlineKey, "1");
    } else if (!final_newline && board.contains(kBoardFinalNewlineKey)) {
      board.remove(kBoardFinalNewlineKey);
    }
    for (const auto& [key, line] : lines) {
      auto it = current.find(key);
      if (it != current.end() && it->second == line) continue;
      std::optional<std::string> previous;
      if (it != current.end()) previous = it->second;
      (void)board.set(key, line);
      write_board_rev(revs, cid, key, previous, line, rev);
    }
    // An item absent from the file is removed, and its note records the old hash with a null new
    // one, so a merge can recognize the removal as a change.
    for (const auto& [key, line] : current) {
      if (lines.count(key)) continue;
      board.remove(key);
      write_board_rev(revs, cid, key, line, std::nullopt, rev);
    }
  });
}

// The document line comes first, then the pages by order and id, each followed by its shapes by
// order and key, then the rest by key. With page B at order 1, page A at order 2 and a shape on A,
// the output is B, A, shape. Devices that hold the same map entries thus write the same bytes.
std::string board_document_text(Document& doc) {
  struct Page {
    std::string id;
    double order;
    const std::string* line;
  };
  struct Shape {
    std::string key;
    double order;
    const std::string* line;
  };
  // The line pointers gathered below point into `entries`, so it must stay unchanged until the
  // text is built.
  auto entries = board_entries(doc);
  const std::string* document_line = nullptr;
  std::vector<Page> pages;
  std::map<std::string, std::vector<Shape>> shapes;  // page id -> shapes
  std::vector<std::pair<std::string, const std::string*>> others;
  for (const auto& [key, line] : entries) {
    auto j = parse_object(line);
    std::string type = j ? type_of(*j) : std::string();
    if (j && type == "document" && key == "document") {
      document_line = &line;
      continue;
    }
    if (j && type == "page" && key.starts_with("page:")) {
      pages.push_back({key.substr(5), order_of(*j), &line});
      continue;
    }
    if (j && type == "shape" && key.starts_with("shape:")) {
      // A shape that names no page falls through to the other lines, so it is still written.
      if (auto page_id = member_id(*j, "pageId")) {
        auto s = j->find("shape");
        shapes[*page_id].push_back(
            {key, s != j->end() ? order_of(*s) : std::numeric_limits<double>::infinity(), &line});
        continue;
      }
    }
    others.emplace_back(key, &line);
  }
  std::sort(pages.begin(), pages.end(),
            [](const Page& a, const Page& b) { return order_less(a.order, a.id, b.order, b.id); });
  std::vector<const std::string*> out;
  if (document_line) out.push_back(document_line);
  for (const auto& page : pages) {
    out.push_back(page.line);
    auto it = shapes.find(page.id);
    if (it == shapes.end()) continue;
    auto& list = it->second;
    std::sort(list.begin(), list.end(),
              [](const Shape& a, const Shape& b) { return order_less(a.order, a.key, b.order, b.key); });
    for (const auto& s : list) out.push_back(s.line);
    // Placed shapes are taken out of the map, so what is left after this loop belongs to pages
    // that do not exist. Those shapes join the other lines instead of being lost.
    shapes.erase(it);
  }
  for (const auto& [page_id, list] : shapes)
    for (const auto& s : list) others.emplace_back(s.key, s.line);
  // This sort has to follow the adding of the homeless shapes, so that they are mixed in by key.
  std::sort(others.begin(), others.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& o : others) out.push_back(o.second);
  std::string text;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (i) text.push_back('\n');
    text += *out[i];
  }
  if (doc.doc.get_map(kBoardMap).contains(kBoardFinalNewlineKey)) text.push_back('\n');
  return text;
}

std::expected<BoardMerge, std::string> merge_board_update(Document& doc, const Bytes& update, bool publish_follow_up,
                                                          const Rev& rev) {
  bool conflicts_changed = false;
  // Item key -> (text before, text after) over the whole merge.
  std::map<std::string, std::pair<std::optional<std::string>, std::optional<std::string>>> changed;
  // Both observers write to local variables by reference, so they are removed straight after the
  // update is applied, before the error return as well.
  auto sub_conflicts = doc.doc.observe_map(kBoardConflictsMap,
                                           [&](const std::vector<ycrdt::KeyChange>& cs, const ycrdt::TransactionInfo&) {
                                             if (!cs.empty()) conflicts_changed = true;
                                           });
  auto sub_board =
      doc.doc.observe_map(kBoardMap, [&](const std::vector<ycrdt::KeyChange>& cs, const ycrdt::TransactionInfo&) {
        for (const auto& c : cs) {
          // The old value comes from the first report and the new value from the last one. An item
          // that went from A to B and back to A ends with equal sides and is dropped below.
          auto it = changed.find(c.key);
          if (it == changed.end()) changed.emplace(c.key, std::pair{c.old_value, c.new_value});
          else it->second.second = c.new_value;
        }
      });
  auto applied = apply_remote_update(doc, update);
  doc.doc.unobserve(sub_conflicts);
  doc.doc.unobserve(sub_board);
  if (!applied) return std::unexpected(applied.error());

  changed.erase(std::string(kBoardFormatKey));
  changed.erase(std::string(kBoardFinalNewlineKey));
  std::erase_if(changed, [](const auto& e) { return e.second.first == e.second.second; });
  if (changed.empty() || !is_board_document(doc)) return BoardMerge{{}, conflicts_changed};

  // Taken after the peer's update is in, so the difference encoded at the end holds what this
  // function adds and not the update itself.
  const Bytes sv = doc.doc.encode_state_vector();
  const std::uint32_t cid = doc.client_id();
  bool wrote = false;
  bool stored_conflict = false;
  doc.doc.transact([&] {
    auto revs = doc.doc.get_map(kBoardRevMap);
    if (publish_follow_up) {
      // Notes are grouped by item so that our own note can be set against those of the other
      // clients. Keys or notes that cannot be read are passed over.
      std::map<std::string, std::vector<std::pair<std::uint64_t, RevNote>>> notes;
      for (const auto& [k, v] : revs.entries()) {
        auto split = split_rev_key(k);
        if (!split) continue;
        auto note = parse_rev_note(v);
        if (!note) continue;
        notes[split->first].emplace_back(split->second, std::move(*note));
      }
      auto conflicts = doc.doc.get_map(kBoardConflictsMap);
      for (const auto& [key, change] : changed) {
        const auto& [before, after] = change;
        auto h_old = opt_hash(before);
        auto h_new = opt_hash(after);
        auto it = notes.find(key);
        if (it == notes.end()) continue;
        const RevNote* x = nullptr;
        const RevNote* y = nullptr;
        for (const auto& [client, note] : it->second) {
          if (client == cid) {
            x = &note;
          } else if (note.hash == h_new && (!y || note.rev.at >= y->rev.at)) {
            y = &note;
          }
        }
        // A conflict needs our note to describe the text just replaced and the winner's note to
        // start from something else. If both sides edited A, we to B and the peer to C, the peer's
        // note says it replaced A, so B is kept as lost. Had the peer seen B first, its note would
        // name B, and C would be an ordinary later edit.
        if (!x || !y || x->hash != h_old || y->replaced == h_old) continue;
        ItemConflict conflict{key, Version{after, y->rev}, Version{before, x->rev}};
        log::warn("CRDT", "board_item_changed_apart",
                  "an item two devices changed while apart: the version replaced is kept for the person to choose",
                  {{"key", key}, {"kept_device", y->rev.device}, {"lost_device", x->rev.device}});
        (void)conflicts.set(key, item_conflict_json(conflict));
        stored_conflict = true;
        wrote = true;
      }
    } else {
      // Without a published follow-up no conflicts are looked for. The changes are instead noted
      // under this document's client id with the revision passed in.
      for (const auto& [key, change] : changed) {
        write_board_rev(revs, cid, key, change.first, change.second, rev);
        wrote = true;
      }
    }
  });
  // Conflicts stored above came after the observer was removed, so they have to be counted
  // separately from those that arrived in the update.
  BoardMerge out{{}, conflicts_changed || stored_conflict};
  if (wrote) {
    auto diff = doc.doc.encode_state_as_update(sv);
    if (diff) out.follow_up = std::move(*diff);
  }
  return out;
}

// Stored conflicts that cannot be parsed are left out, so a resolve request for such a key is
// answered as no longer in question.
std::vector<ItemConflict> read_item_conflicts(Document& doc) {
  std::vector<ItemConflict> out;
  for (const auto& [key, text] : doc.doc.get_map(kBoardConflictsMap).entries()) {
    if (auto c = parse_item_conflict(text)) out.push_back(std::move(*c));
  }
  return out;
}

// Counts brackets without recursion and ignores those inside strings, including after escaped
// quotes: {"a":[1,"]"]} has depth 2. A closing bracket without an opening one leaves the depth at
// 0.
std::size_t json_nesting_depth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false, escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

std::optional<std::pair<std::string, std::string>> copy_shape_line(std::string_view line) {
  // The depth is checked before parsing, so a deeply nested line is refused before a JSON tree is
  // built and later written out by recursion.
  if (json_nesting_depth(line) > kMaxJsonDepth) return std::nullopt;
  SortedJson j = SortedJson::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto type = j.find("type");
  if (type == j.end() || !type->is_string() || type->get<std::string>() != "shape") return std::nullopt;
  auto shape = j.find("shape");
  if (shape == j.end() || !shape->is_object()) return std::nullopt;
  auto id = member_id(*shape, "id");
  if (!id) return std::nullopt;
  // The new id comes from the shape's id and the line's hash, with nothing random. Two devices
  // that keep both versions of the same conflict therefore create one copy under the same key
  // instead of two.
  std::string new_id = *id + "-copy-" + line_hash(line).substr(0, 6);
  (*shape)["id"] = new_id;
  for (const char* axis : {"x", "y"}) {
    auto v = shape->find(axis);
    if (v == shape->end() || !v->is_number()) continue;
    // The copy is moved by 20 on both axes so that it does not cover the original: x 100 becomes
    // 120.0. A missing or non-numeric coordinate stays as it is, and so does one whose sum is not
    // finite.
    double moved = v->get<double>() + 20.0;
    if (std::isfinite(moved)) *v = moved;
  }
  return std::pair{"shape:" + new_id, j.dump()};
}

std::expected<Bytes, std::string> resolve_board_item(Document& doc, std::string_view key, ItemChoice choice,
                                                     const Rev& rev) {
  auto conflicts = read_item_conflicts(doc);
  auto it = std::find_if(conflicts.begin(), conflicts.end(), [&](const ItemConflict& c) { return c.key == key; });
  if (it == conflicts.end())
    return std::unexpected(std::string(key) + " is no longer in question: another device may have answered it");
  const ItemConflict conflict = *it;
  std::optional<std::pair<std::string, std::string>> copy;
  // The copy is prepared before the transaction starts, so a version that cannot be copied, such
  // as a removal or a page, returns an error with the document unchanged and the conflict still
  // open.
  if (choice == ItemChoice::KeepBoth) {
    if (conflict.lost.line) copy = copy_shape_line(*conflict.lost.line);
    if (!copy) return std::unexpected(std::string(key) + " cannot be kept twice: only a shape both versions hold can");
  }
  const Bytes sv = doc.doc.encode_state_vector();
  const std::uint32_t cid = doc.client_id();
  doc.doc.transact([&] {
    auto board = doc.doc.get_map(kBoardMap);
    auto revs = doc.doc.get_map(kBoardRevMap);
    switch (choice) {
      case ItemChoice::KeepBoard: break;
      // If the lost version was a removal, its line is empty and this choice removes the item from
      // the board.
      case ItemChoice::KeepReplaced: set_board_line(board, revs, cid, conflict.key, conflict.lost.line, rev); break;
      case ItemChoice::KeepBoth: set_board_line(board, revs, cid, copy->first, copy->second, rev); break;
    }
    // The conflict entry goes away for all three choices, including the one that leaves the board
    // alone. It shares the transaction with the board change, and the returned update carries both
    // to the other devices.
    doc.doc.get_map(kBoardConflictsMap).remove(key);
  });
  auto diff = doc.doc.encode_state_as_update(sv);
  if (!diff) return std::unexpected(diff.error());
  return std::move(*diff);
}

}  // namespace vorn::crdt

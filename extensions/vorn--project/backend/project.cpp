// The Projects extension's WebAssembly back-end: boards of cards in columns, kept in ".vnpj"
// files as JSON lines, one item a line (the board header, each column, card, tag, subtask,
// dependency, assignee and metadata entry), so that edits of different items merge item by item.

#include <algorithm>
#include <cmath>

#include "guest.hpp"
#include "lines.hpp"

namespace vorn::guest {

namespace {

// A date below this many milliseconds (March 1973) is taken for seconds and refused.
constexpr std::int64_t kSmallestMillis = 100'000'000'000;

std::string fail(std::string_view code, std::string_view message) { return error(code, message); }

// A board file in memory. Verbs look items up by their "type" member, change or mark the Lines,
// and call save, which rewrites the file as a whole. Until save runs, nothing reaches the file, so
// a verb may return an error halfway through its changes and leave the stored board as it was.
struct Board {
  std::string path;
  std::vector<Line> lines;

  // The pointers lead into `lines` and stay valid until the next add. Removed items are left out,
  // so a deletion takes effect for later lookups in the same request, before anything is saved.
  std::vector<Line*> of_type(std::string_view type) {
    std::vector<Line*> out;
    for (auto& l : lines) {
      if (!l.removed && text_of(l.value, "type") == type) out.push_back(&l);
    }
    return out;
  }
  std::vector<Line*> sorted(std::string_view type) {
    auto out = of_type(type);
    // An item without a usable number in "order" counts as infinity and goes last; the stable sort
    // keeps such items, and equal orders, in file order. number_of turns NaN into the fallback as
    // well, which the comparison needs to be a valid ordering.
    std::stable_sort(out.begin(), out.end(), [](Line* a, Line* b) {
      return number_of(a->value, "order", INFINITY) < number_of(b->value, "order", INFINITY);
    });
    return out;
  }
  Line* find(std::string_view type, const std::string& id) {
    for (Line* l : of_type(type)) {
      // id_of gives text for numeric ids too, so an item with "id": 7 is found by "7". An item
      // without an id yields nullopt, which equals no string.
      if (id_of(l->value, "id") == id) return l;
    }
    return nullptr;
  }
  // Items of `type` that belong to a card.
  std::vector<Line*> of_card(std::string_view type, const std::string& card) {
    std::vector<Line*> out;
    // Subtasks come out by their "order"; tags, assignees and dependencies are created without
    // that member, so they keep their file order.
    for (Line* l : sorted(type)) {
      if (text_of(l->value, "cardId") == card) out.push_back(l);
    }
    return out;
  }
  Line& add(Json value) {
    // A new item has no original text, so it must start dirty for write_lines to print its value.
    // The push can reallocate `lines` and invalidate each Line pointer and reference taken
    // earlier: look items up again after an add.
    lines.push_back(Line{std::move(value), {}, true});
    return lines.back();
  }
  void touch(std::int64_t now) {
    for (Line* b : of_type("board")) {
      b->value["updatedAt"] = now;
      b->dirty = true;
    }
  }
  std::optional<std::string> save() {
    // Must come before the text is built, so that the new "updatedAt" is part of it. The board
    // header's line therefore changes with each save, even when the verb touched one card.
    touch(now_millis());
    std::vector<Line*> order;
    // The file is grouped by type in this sequence. Columns and cards are written by their
    // "order", cards across the whole board and not per column; the other types keep the sequence
    // they have in `lines`.
    for (const char* type : {"board", "metadata", "column", "card", "tag", "subtask", "dependency", "assignee"}) {
      for (Line* l :
           std::string_view(type) == "column" || std::string_view(type) == "card" ? sorted(type) : of_type(type)) {
        order.push_back(l);
      }
    }
    // Picks up what the groups above left out, so that items of a type this code does not know
    // survive a rewrite; they land at the end. Removed items are also collected here, and
    // write_lines then drops them.
    for (auto& l : lines) {
      if (std::find(order.begin(), order.end(), &l) == order.end()) order.push_back(&l);
    }
    return write_file(path, write_lines(order));
  }
};

double next_order(const std::vector<Line*>& items) {
  // Starting from 0 gives the first item of an empty list order 1. Orders 1, 2 and 5 give 6: gaps
  // are not filled, and the new item sorts after the numbered ones.
  double top = 0;
  for (Line* l : items) top = std::max(top, number_of(l->value, "order", 0));
  return top + 1;
}

// A date flag: epoch milliseconds; "none" clears it.
struct DateArg {
  bool present = false;
  Json value;
  std::string error;
};
// Tells three cases apart: flag absent (`present` false), flag given as "none" or "null"
// (`present` true, `value` null), and a date (`present` true, `value` a number). Callers check
// `error` before they use `value`.
DateArg date_flag(const CommandLine& cl, const char* name) {
  DateArg out;
  const std::string* v = cl.flag(name);
  if (!v) return out;
  out.present = true;
  if (*v == "none" || *v == "null") return out;
  auto n = parse_integer(*v);
  if (!n) {
    out.error = std::string("--") + name + " is not a date in Unix epoch milliseconds: \"" + *v + "\"";
  } else if (*n < kSmallestMillis) {
    out.error = std::string("--") + name + " " + *v +
                " looks like seconds: dates are Unix epoch milliseconds (multiply by 1000)";
  } else {
    out.value = *n;
  }
  return out;
}

// Builds the answer form of a card: a copy of its own members without "type", joined with the
// names and ids that are stored as separate items. The copy leaves the stored line as it is. The
// card needs an id, since the result of id_of is dereferenced unchecked.
Json card_json(Board& b, Line* card) {
  Json j = card->value;
  j.erase("type");
  std::string id = *id_of(card->value, "id");
  Json tags = Json::array(), assignees = Json::array(), deps = Json::array(), subtasks = Json::array();
  for (Line* t : b.of_card("tag", id)) tags.push_back(text_of(t->value, "name"));
  for (Line* a : b.of_card("assignee", id)) assignees.push_back(text_of(a->value, "name"));
  for (Line* d : b.of_card("dependency", id)) deps.push_back(text_of(d->value, "dependsOn"));
  for (Line* s : b.of_card("subtask", id)) {
    Json st = s->value;
    // "type" and "cardId" are dropped because the nesting under the card already says both.
    st.erase("type");
    st.erase("cardId");
    subtasks.push_back(std::move(st));
  }
  j["tags"] = std::move(tags);
  j["assignees"] = std::move(assignees);
  j["dependsOn"] = std::move(deps);
  j["subtasks"] = std::move(subtasks);
  return j;
}

Json column_json(Line* c) {
  Json j = c->value;
  j.erase("type");
  return j;
}

// Nests the flat items into one object: the header's members at the top, then metadata, then
// columns by order, each with its cards by order. A card appears under the column whose id equals
// its "columnId", so a card that names no existing column is not in the result.
Json board_json(Board& b) {
  Json j = Json::object();
  auto header = b.of_type("board");
  if (!header.empty()) {
    j = header.front()->value;
    j.erase("type");
  }
  Json meta = Json::object();
  // An entry without "value" shows as null. If two entries share a key, the later one in the file
  // wins.
  for (Line* m : b.of_type("metadata"))
    meta[text_of(m->value, "key")] = m->value.contains("value") ? m->value["value"] : Json();
  j["metadata"] = std::move(meta);
  Json columns = Json::array();
  for (Line* c : b.sorted("column")) {
    Json col = column_json(c);
    std::string id = *id_of(c->value, "id");
    Json cards = Json::array();
    for (Line* k : b.sorted("card")) {
      if (text_of(k->value, "columnId") == id) cards.push_back(card_json(b, k));
    }
    col["cards"] = std::move(cards);
    columns.push_back(std::move(col));
  }
  j["columns"] = std::move(columns);
  return j;
}

// Adds one item per name of a comma-separated list that the card does not have yet.
std::size_t add_named(Board& b, const char* type, const char* member, const std::string& card,
                      const std::string& list) {
  std::size_t added = 0;
  for (const auto& name : split_list(list)) {
    bool present = false;
    // The card's items are read again for each name, so a name added a moment ago counts as
    // present: the list "a,a" adds one item.
    for (Line* l : b.of_card(type, card)) present |= text_of(l->value, member) == name;
    if (present) continue;
    Json j = Json::object();
    j["type"] = type;
    j["cardId"] = card;
    j[member] = name;
    b.add(std::move(j));
    ++added;
  }
  return added;
}

std::size_t remove_named(Board& b, const char* type, const char* member, const std::string& card,
                         const std::string& list) {
  std::size_t removed = 0;
  for (const auto& name : split_list(list)) {
    // of_card skips items already marked, so a name given twice in the list is counted once. Items
    // stored twice under the same name are both removed.
    for (Line* l : b.of_card(type, card)) {
      if (text_of(l->value, member) == name) l->removed = true, ++removed;
    }
  }
  return removed;
}

// Position 0 is the file path, so a verb's own arguments start at 1. The pointer refers into `cl`
// and not into the board, so it stays valid when items are added.
const std::string* arg(const CommandLine& cl, std::size_t i) {
  return i < cl.positional.size() ? &cl.positional[i] : nullptr;
}

// Last step of a changing verb. The caller builds `answer` before the save, and it is returned
// only if the write succeeds; otherwise the caller gets "write_failed" with the host's message.
std::string saved(Board& b, const Json& answer) {
  if (auto w = b.save()) return fail("write_failed", *w);
  return ok(answer);
}

// ---- verbs ----

std::string card_verb(const std::string& verb, Board& b, const CommandLine& cl) {
  if (verb == "list") {
    Json cards = Json::array();
    const std::string* column = cl.flag("column");
    const std::string* tag = cl.flag("tag");
    const std::string* assignee = cl.flag("assignee");
    // An unknown column is an error, whereas a tag or assignee that no card has just gives an
    // empty list.
    if (column && !b.find("column", *column)) return fail("not_found", "no column " + *column);
    for (Line* k : b.sorted("card")) {
      if (column && text_of(k->value, "columnId") != *column) continue;
      Json c = card_json(b, k);
      // The filters compare whole names against the arrays card_json has built, so "bug" does not
      // match "bugfix". With several filters a card must pass them all.
      if (tag && std::find(c["tags"].begin(), c["tags"].end(), Json(*tag)) == c["tags"].end()) continue;
      if (assignee &&
          std::find(c["assignees"].begin(), c["assignees"].end(), Json(*assignee)) == c["assignees"].end()) {
        continue;
      }
      cards.push_back(std::move(c));
    }
    Json j = Json::object();
    j["cards"] = std::move(cards);
    return ok(j);
  }
  if (verb == "add") {
    // The flag wins over the positional argument; an empty --title is refused even if a positional
    // title follows.
    const std::string* title = cl.flag("title") ? cl.flag("title") : arg(cl, 1);
    if (!title || title->empty()) return fail("invalid_argument", "card add needs a title");
    auto columns = b.sorted("column");
    if (columns.empty()) return fail("invalid_argument", "the board has no column: add one with column add");
    // Without --column the card goes to the leftmost column, the one with the lowest order.
    Line* column = columns.front();
    if (const std::string* c = cl.flag("column")) {
      column = b.find("column", *c);
      if (!column) return fail("not_found", "no column " + *c);
    }
    DateArg due = date_flag(cl, "due");
    if (!due.error.empty()) return fail("invalid_date", due.error);
    std::int64_t now = now_millis();
    Json card = Json::object();
    card["type"] = "card";
    card["id"] = "card-" + new_id();
    card["columnId"] = *id_of(column->value, "id");
    card["title"] = *title;
    card["description"] = cl.flag("description") ? *cl.flag("description") : "";
    card["priority"] = cl.flag("priority") ? *cl.flag("priority") : "none";
    // Null both when --due is absent and when it is "none", so a new card has the member in either
    // case.
    card["dueDate"] = due.value;
    // Counted over the cards of all columns, so the new card comes last in its column: with a
    // highest order of 7 anywhere on the board it gets 8.
    card["order"] = next_order(b.sorted("card"));
    card["createdAt"] = now;
    card["updatedAt"] = now;
    // Copied out before `card` is moved into the board, because the tags and assignees below refer
    // to it.
    std::string id = card["id"];
    Line& line = b.add(std::move(card));
    (void)line;
    if (const std::string* tags = cl.flag("tags")) add_named(b, "tag", "name", id, *tags);
    if (const std::string* who = cl.flag("assignees")) add_named(b, "assignee", "name", id, *who);
    // Looked up by id again, since the tags and assignees added above may have moved the lines in
    // memory.
    return saved(b, card_json(b, b.find("card", id)));
  }
  const std::string* id = arg(cl, 1);
  if (!id) return fail("invalid_argument", "card " + verb + " needs a card id");
  Line* card = b.find("card", *id);
  if (!card) return fail("not_found", "no card " + *id);
  if (verb == "get") return ok(card_json(b, card));
  if (verb == "edit") {
    DateArg due = date_flag(cl, "due");
    if (!due.error.empty()) return fail("invalid_date", due.error);
    // Flags that are absent leave their members alone. The values are set before the title is
    // checked; that is harmless, as the error return skips the save.
    for (const char* key : {"title", "description", "priority"}) {
      if (const std::string* v = cl.flag(key)) card->value[key] = *v;
    }
    if (cl.flag("title") && cl.flag("title")->empty())
      return fail("invalid_argument", "a card's title cannot be empty");
    // Tests `present` and not `value`: "--due none" must store null, while a missing flag must
    // keep the date.
    if (due.present) card->value["dueDate"] = due.value;
    card->value["updatedAt"] = now_millis();
    card->dirty = true;
    return saved(b, card_json(b, card));
  }
  if (verb == "move") {
    const std::string* to = cl.flag("column") ? cl.flag("column") : arg(cl, 2);
    if (!to) return fail("invalid_argument", "card move needs the target column id");
    if (!b.find("column", *to)) return fail("not_found", "no column " + *to);
    std::vector<Line*> target;
    for (Line* k : b.sorted("card")) {
      // The moved card is left out, so a position counts among the other cards. That makes a move
      // within the same column work like one between columns.
      if (k != card && text_of(k->value, "columnId") == *to) target.push_back(k);
    }
    std::size_t position = target.size();
    if (const std::string* p = cl.flag("position")) {
      auto n = parse_integer(*p);
      if (!n) return fail("invalid_argument", "--position is not a non-negative integer: \"" + *p + "\"");
      // A position past the end is cut to the end: 9 in a column of three other cards becomes 3,
      // after the last.
      position = std::min<std::size_t>(static_cast<std::size_t>(*n), target.size());
    }
    // Orders are spread between the neighbours so that only the moved card's line changes.
    double before = position > 0 ? number_of(target[position - 1]->value, "order", 0) : 0;
    // With orders 1, 2, 3, position 1 gives (1 + 2) / 2 = 1.5, position 0 gives (0 + 1) / 2 = 0.5,
    // and the end gives (3 + 5) / 2 = 4. In an empty column the card gets (0 + 2) / 2 = 1.
    double after = position < target.size() ? number_of(target[position]->value, "order", before + 2) : before + 2;
    card->value["columnId"] = *to;
    card->value["order"] = (before + after) / 2;
    card->value["updatedAt"] = now_millis();
    card->dirty = true;
    return saved(b, card_json(b, card));
  }
  if (verb == "delete") {
    card->removed = true;
    for (const char* type : {"tag", "subtask", "dependency", "assignee"}) {
      for (Line* l : b.of_card(type, *id)) l->removed = true;
    }
    // The loop above took the dependencies this card has; this one takes those other cards have on
    // it, which would otherwise name a card that is gone.
    for (Line* d : b.of_type("dependency")) {
      if (text_of(d->value, "dependsOn") == *id) d->removed = true;
    }
    Json j = Json::object();
    j["deleted"] = *id;
    return saved(b, j);
  }
  return fail("unknown_verb", "unknown card verb: " + verb + " (list, get, add, edit, move, delete)");
}

std::string column_verb(const std::string& verb, Board& b, const CommandLine& cl) {
  if (verb == "list") {
    Json columns = Json::array();
    for (Line* c : b.sorted("column")) {
      Json col = column_json(c);
      std::size_t n = 0;
      // Each comparison adds 0 or 1. Here "cards" is a number, while in board_json it is an array
      // of the cards themselves.
      for (Line* k : b.of_type("card")) n += text_of(k->value, "columnId") == *id_of(c->value, "id");
      col["cards"] = n;
      columns.push_back(std::move(col));
    }
    Json j = Json::object();
    j["columns"] = std::move(columns);
    return ok(j);
  }
  if (verb == "add") {
    const std::string* name = cl.flag("name") ? cl.flag("name") : arg(cl, 1);
    if (!name || name->empty()) return fail("invalid_argument", "column add needs a name");
    Json c = Json::object();
    c["type"] = "column";
    c["id"] = "column-" + new_id();
    c["name"] = *name;
    c["order"] = next_order(b.sorted("column"));
    // The answer is copied before `c` is moved into the board, and leaves out "type" like the
    // other answers.
    Json out = c;
    out.erase("type");
    b.add(std::move(c));
    return saved(b, out);
  }
  const std::string* id = arg(cl, 1);
  if (!id) return fail("invalid_argument", "column " + verb + " needs a column id");
  Line* c = b.find("column", *id);
  if (!c) return fail("not_found", "no column " + *id);
  if (verb == "rename") {
    const std::string* name = cl.flag("name") ? cl.flag("name") : arg(cl, 2);
    if (!name || name->empty()) return fail("invalid_argument", "column rename needs a new name");
    // Cards refer to their column by id, so a rename changes this one line and no card.
    c->value["name"] = *name;
    c->dirty = true;
    return saved(b, column_json(c));
  }
  if (verb == "delete") {
    std::size_t n = 0;
    for (Line* k : b.of_type("card")) n += text_of(k->value, "columnId") == *id;
    // Refused while cards remain, because they would keep a "columnId" that matches no column and
    // so drop out of board_json.
    if (n > 0) {
      return fail("column_not_empty",
                  "column " + *id + " still holds " + std::to_string(n) + " cards: move or delete them first");
    }
    c->removed = true;
    Json j = Json::object();
    j["deleted"] = *id;
    return saved(b, j);
  }
  return fail("unknown_verb", "unknown column verb: " + verb + " (list, add, rename, delete)");
}

// tag, assignee and dependency: "<verb> <file> <card-id> <comma-separated values>".
std::string list_item_verb(const std::string& resource, const std::string& verb, Board& b, const CommandLine& cl) {
  const char* type = resource == "tag" ? "tag" : resource == "assignee" ? "assignee" : "dependency";
  const char* member = resource == "dependency" ? "dependsOn" : "name";
  if (resource == "dependency" && verb == "list") {
    Json deps = Json::array();
    const std::string* card = arg(cl, 1);
    // The card is optional: without it the dependencies of the whole board are listed.
    if (card && !b.find("card", *card)) return fail("not_found", "no card " + *card);
    for (Line* d : b.of_type("dependency")) {
      if (card && text_of(d->value, "cardId") != *card) continue;
      Json e = Json::object();
      e["cardId"] = text_of(d->value, "cardId");
      e["dependsOn"] = text_of(d->value, "dependsOn");
      deps.push_back(std::move(e));
    }
    Json j = Json::object();
    j["dependencies"] = std::move(deps);
    return ok(j);
  }
  if (verb != "add" && verb != "remove") {
    return fail("unknown_verb", "unknown " + resource + " verb: " + verb +
                                    (resource == "dependency" ? " (add, remove, list)" : " (add, remove)"));
  }
  const std::string* card = arg(cl, 1);
  // The flag is "on", "tags" or "assignees". The joined string is a temporary that lives until the
  // end of this statement, which is long enough for the lookup.
  const std::string* values = cl.flag(resource == "dependency" ? "on" : (resource + "s").c_str());
  if (!values) values = arg(cl, 2);
  if (!card || !values)
    return fail("invalid_argument", resource + " " + verb + " needs a card id and a comma-separated list");
  if (!b.find("card", *card)) return fail("not_found", "no card " + *card);
  if (resource == "dependency" && verb == "add") {
    // The whole list is checked before the first item is added, so one unknown id rejects the
    // request. Removal skips this check, so a dependency on a card that no longer exists can still
    // be taken away.
    for (const auto& other : split_list(*values)) {
      if (other == *card) return fail("invalid_argument", "a card cannot depend on itself");
      if (!b.find("card", other)) return fail("not_found", "no card " + other);
    }
  }
  if (verb == "add") {
    add_named(b, type, member, *card, *values);
  } else {
    remove_named(b, type, member, *card, *values);
  }
  // The card is looked up anew, as add_named may have moved the lines. Names already there, or not
  // there on removal, are no error; the answer shows the resulting card.
  return saved(b, card_json(b, b.find("card", *card)));
}

std::string subtask_verb(const std::string& verb, Board& b, const CommandLine& cl) {
  if (verb == "add") {
    const std::string* card = arg(cl, 1);
    const std::string* title = cl.flag("title") ? cl.flag("title") : arg(cl, 2);
    if (!card || !title || title->empty()) return fail("invalid_argument", "subtask add needs a card id and a title");
    if (!b.find("card", *card)) return fail("not_found", "no card " + *card);
    Json s = Json::object();
    s["type"] = "subtask";
    s["id"] = "subtask-" + new_id();
    s["cardId"] = *card;
    s["title"] = *title;
    s["done"] = false;
    // Numbered within the card, so the first subtask of each card gets 1.
    s["order"] = next_order(b.of_card("subtask", *card));
    Json out = s;
    out.erase("type");
    b.add(std::move(s));
    return saved(b, out);
  }
  const std::string* id = arg(cl, 1);
  if (!id) return fail("invalid_argument", "subtask " + verb + " needs a subtask id");
  Line* s = b.find("subtask", *id);
  if (!s) return fail("not_found", "no subtask " + *id);
  if (verb == "edit") {
    const std::string* title = cl.flag("title") ? cl.flag("title") : arg(cl, 2);
    if (!title || title->empty()) return fail("invalid_argument", "subtask edit needs a new title");
    s->value["title"] = *title;
  } else if (verb == "check" || verb == "uncheck") {
    // Stores the result of the comparison: true for "check", false for "uncheck". Repeating either
    // one is no error.
    s->value["done"] = verb == "check";
  } else if (verb == "delete") {
    s->removed = true;
    Json j = Json::object();
    j["deleted"] = *id;
    // Returns here because a removed line is not written, so it needs no dirty mark. Edit, check
    // and uncheck go on to the shared end, which sets the mark and answers with the subtask.
    return saved(b, j);
  } else {
    return fail("unknown_verb", "unknown subtask verb: " + verb + " (add, edit, check, uncheck, delete)");
  }
  s->dirty = true;
  Json out = s->value;
  out.erase("type");
  return saved(b, out);
}

// metadata <file> shows the board's metadata; --set key=value (comma-separated pairs) and
// --unset key,... change it.
std::string metadata_verb(Board& b, const CommandLine& cl) {
  bool changed = false;
  if (const std::string* set = cl.flag("set")) {
    for (const auto& pair : split_list(*set)) {
      auto eq = pair.find('=');
      // The split is at the first "=": "a=b=c" sets "a" to "b=c", "a=" sets an empty text, and
      // "=x" is refused. Since commas part the pairs, a value given here cannot contain one.
      if (eq == std::string::npos || eq == 0)
        return fail("invalid_argument", "--set takes key=value pairs, not \"" + pair + "\"");
      std::string key = pair.substr(0, eq), value = pair.substr(eq + 1);
      Line* found = nullptr;
      for (Line* m : b.of_type("metadata")) {
        // Runs on to the last match, the entry whose value is shown when a key is stored twice.
        if (text_of(m->value, "key") == key) found = m;
      }
      if (found) {
        found->value["value"] = value;
        found->dirty = true;
      } else {
        Json m = Json::object();
        m["type"] = "metadata";
        m["key"] = key;
        m["value"] = value;
        b.add(std::move(m));
      }
      changed = true;
    }
  }
  // Runs after --set, so a key named in both flags ends up removed.
  if (const std::string* unset = cl.flag("unset")) {
    for (const auto& key : split_list(*unset)) {
      for (Line* m : b.of_type("metadata")) {
        if (text_of(m->value, "key") == key) m->removed = true, changed = true;
      }
    }
  }
  Json meta = Json::object();
  for (Line* m : b.of_type("metadata"))
    meta[text_of(m->value, "key")] = m->value.contains("value") ? m->value["value"] : Json();
  Json j = Json::object();
  j["metadata"] = std::move(meta);
  // Plain display does not write the file, and neither does unsetting a key that is not there; a
  // save would change the header's "updatedAt".
  return changed ? saved(b, j) : ok(j);
}

// Fills an empty Board with a header and its columns, and saves it. Unlike the other verbs it runs
// without load_lines, because the file need not exist yet.
std::string init(Board& b, const CommandLine& cl) {
  auto read = read_file(b.path);
  // A file of nothing but spaces, tabs and line ends counts as empty and may be filled; any other
  // content is kept and the request refused.
  if (read.ok && read.data.find_first_not_of(" \t\r\n") != std::string::npos) {
    return fail("already_exists", b.path + " already holds a board");
  }
  std::int64_t now = now_millis();
  Json header = Json::object();
  header["type"] = "board";
  header["id"] = "board-" + new_id();
  header["name"] = cl.flag("name") ? *cl.flag("name") : "Board";
  header["createdAt"] = now;
  header["updatedAt"] = now;
  b.lines.clear();
  b.add(header);
  auto names = split_list(cl.flag("columns") ? *cl.flag("columns") : "To do,In progress,Done");
  double order = 1;
  for (const auto& name : names) {
    Json c = Json::object();
    c["type"] = "column";
    c["id"] = "column-" + new_id();
    c["name"] = name;
    // The columns are numbered from 1 in the sequence given: by default "To do" 1, "In progress" 2
    // and "Done" 3.
    c["order"] = order++;
    b.add(std::move(c));
  }
  return saved(b, board_json(b));
}

}  // namespace

// Entry point for one request. It checks the resource, the arguments and the file name before it
// reads anything, then loads the board and passes it to the verb routine. The request must have at
// least one element, since the first is read unchecked.
std::string handle_request(const std::vector<std::string>& request) {
  const std::string& resource = request[0];
  static const char* const kResources[] = {"init", "dump",    "list",       "card",     "column",
                                           "tag",  "subtask", "dependency", "assignee", "metadata"};
  if (std::find_if(std::begin(kResources), std::end(kResources), [&](const char* r) { return resource == r; }) ==
      std::end(kResources)) {
    return fail("unknown_resource",
                "unknown resource: " + resource +
                    " (init, dump, list, card, column, tag, subtask, dependency, assignee, metadata)");
  }
  // init, dump, list and metadata take the file first; the others a verb and then the file.
  const bool bare = resource == "init" || resource == "dump" || resource == "list" || resource == "metadata";
  std::string verb = bare ? std::string() : (request.size() > 1 ? request[1] : std::string());
  // Parsing starts after the resource, or after the verb where there is one, so that the first
  // positional argument is the file path in both forms.
  CommandLine cl = parse_command_line(request, bare ? 1 : 2);
  if (cl.positional.empty()) {
    return fail("invalid_argument", bare ? "usage: vorn vorn--project " + resource + " <file-path> [args...]"
                                         : "usage: vorn vorn--project " + resource + " <verb> <file-path> [args...]");
  }
  Board b;
  b.path = cl.positional[0];
  if (!b.path.ends_with(".vnpj")) return fail("unsupported_file", "Projects works on .vnpj files, not " + b.path);
  // Must come before the load, which answers with an error for a file that is not there.
  if (resource == "init") return init(b, cl);
  Loaded loaded = load_lines(b.path);
  // load_lines has already put its error in answer form, so it is returned as it is.
  if (!loaded.error.empty()) return loaded.error;
  b.lines = std::move(loaded.lines);
  if (b.of_type("board").empty()) return fail("malformed_file", b.path + " holds no board: run init first");
  if (resource == "dump") {
    Json items = Json::array();
    // The raw items in file order, with "type" kept and unknown types included, unlike the nested
    // form that "list" gives.
    for (auto& l : b.lines) items.push_back(l.value);
    Json j = Json::object();
    j["items"] = std::move(items);
    return ok(j);
  }
  if (resource == "list") return ok(board_json(b));
  if (resource == "metadata") return metadata_verb(b, cl);
  if (resource == "card") return card_verb(verb, b, cl);
  if (resource == "column") return column_verb(verb, b, cl);
  if (resource == "subtask") return subtask_verb(verb, b, cl);
  return list_item_verb(resource, verb, b, cl);
}

}  // namespace vorn::guest

// The Tavlo extension's WebAssembly back-end: pages, layers and shapes of ".tvwb" and ".tvdc"
// board files, one item a line (the document line, a line per page with its layers, a line per
// shape). Lines a verb does not change are written back exactly as read.

#include <algorithm>
#include <cmath>
#include <limits>

#include "guest.hpp"
#include "lines.hpp"

namespace vorn::guest {

namespace {

// The type names a shape may carry. canonical_type searches this list, so a new type has to be
// added here before add, edit and import accept it.
const char* const kShapeTypes[] = {"rectangle", "ellipse", "line", "polygon", "path", "marker", "text", "image"};
// Used twice, and the two must agree: as the size given to a new shape, and as the size bounds_of
// assumes for a shape that states none.
constexpr double kDefaultSize = 100;

// The board file in memory, one Line for each item. Verbs look lines up through the methods, which
// hand out pointers into the lines vector, then change value and set dirty, or set removed, and at
// the end call save once. Lines are marked and not erased, so the pointers a verb holds stay good
// while it deletes.
struct Board {
  std::string path;
  std::vector<Line> lines;

  // Gives the first document line, or null for a board without one; the callers put a default in
  // its place.
  Line* document() {
    for (auto& l : lines) {
      if (!l.removed && text_of(l.value, "type") == "document") return &l;
    }
    return nullptr;
  }
  std::vector<Line*> pages() {
    std::vector<Line*> out;
    for (auto& l : lines) {
      // Pages without an id are left out, and callers rely on that: they dereference id_of on
      // these lines without a test.
      if (!l.removed && text_of(l.value, "type") == "page" && id_of(l.value, "id")) out.push_back(&l);
    }
    std::stable_sort(out.begin(), out.end(), [](Line* a, Line* b) {
      // A page without an order counts as infinite and sorts last, and equal orders fall back to
      // the id, so the result does not depend on the file's line order. Orders 2, none and 1 come
      // out as 1, 2, none.
      double oa = number_of(a->value, "order", INFINITY), ob = number_of(b->value, "order", INFINITY);
      if (oa != ob) return oa < ob;
      return *id_of(a->value, "id") < *id_of(b->value, "id");
    });
    return out;
  }
  Line* page(const std::string& id) {
    // Searches in board order, so if two pages share an id the one that sorts first is found. Null
    // means no such page.
    for (Line* p : pages()) {
      if (*id_of(p->value, "id") == id) return p;
    }
    return nullptr;
  }
  static bool is_shape(const Line& l) {
    // The contains test must come before the subscript: reading a missing key from a const Json is
    // undefined. The id test lets other code dereference a shape's id without checking it again.
    return !l.removed && text_of(l.value, "type") == "shape" && l.value.contains("shape") &&
           id_of(l.value["shape"], "id");
  }
  std::vector<Line*> shapes(const std::string* page_id) {
    std::vector<Line*> out;
    for (auto& l : lines) {
      if (!is_shape(l)) continue;
      // A null page_id takes the shapes of the whole board, even those whose page does not exist.
      // With an id, a shape line that has no pageId does not match, because an empty optional is
      // unequal to any text.
      if (page_id && id_of(l.value, "pageId") != *page_id) continue;
      out.push_back(&l);
    }
    std::stable_sort(out.begin(), out.end(), [](Line* a, Line* b) {
      // The same ordering as for pages, but read from the nested shape object, where a shape keeps
      // its order and id.
      double oa = number_of(a->value["shape"], "order", INFINITY), ob = number_of(b->value["shape"], "order", INFINITY);
      if (oa != ob) return oa < ob;
      return *id_of(a->value["shape"], "id") < *id_of(b->value["shape"], "id");
    });
    return out;
  }
  Line* shape(const std::string& id) {
    // Looks through the whole board in file order, so shape verbs need no page to find a shape.
    for (auto& l : lines) {
      if (is_shape(l) && *id_of(l.value["shape"], "id") == id) return &l;
    }
    return nullptr;
  }
  Line& add(Json value) {
    // push_back may move the vector's storage, so Line pointers taken before this call must not be
    // used after it. shape add keeps a copy of the page id for its later steps.
    lines.push_back(Line{std::move(value), {}, true});
    return lines.back();
  }

  // Writes the file in board order: the document line, each page followed by its shapes, then
  // every other line.
  std::optional<std::string> save() {
    std::vector<Line*> order;
    if (Line* d = document()) order.push_back(d);
    std::vector<const Line*> placed(order.begin(), order.end());
    // Shapes follow their page in their own sorted order, so a change of order also changes the
    // place of the line in the file.
    for (Line* p : pages()) {
      order.push_back(p);
      std::string id = *id_of(p->value, "id");
      for (Line* s : shapes(&id)) order.push_back(s);
    }
    for (auto& l : lines) {
      // Catches what the loops above did not take, such as a shape whose page is not on the board,
      // so that it is not lost on saving. Lines marked removed also come through here, with their
      // mark, because the lookups skip them.
      if (std::find(order.begin(), order.end(), &l) == order.end()) order.push_back(&l);
    }
    // An empty optional means the file was written; otherwise it holds the error text that the
    // verbs report as write_failed.
    return write_file(path, write_lines(order));
  }
};

std::string fail(std::string_view code, std::string_view message) { return error(code, message); }

// Gives an order one above the highest in use, so a new item sorts after the others that have an
// order. Orders 1 and 5 give 6; no items give 1, as do orders that are all negative, since top
// starts at 0. The flag tells whether the order sits in the nested shape or on the line itself.
double next_order(const std::vector<Line*>& items, bool shapes) {
  double top = 0;
  for (Line* l : items) top = std::max(top, number_of(shapes ? l->value["shape"] : l->value, "order", 0));
  return top + 1;
}

Json page_json(Line* p) { return p->value; }

Json shape_json(Line* s) {
  // Works on a copy, because the page id belongs to the line and not to the shape; writing it into
  // the original would put it in the file too. A line without one shows a null pageId.
  Json j = s->value["shape"];
  j["pageId"] = s->value.contains("pageId") ? s->value["pageId"] : Json();
  return j;
}

Json layers_of(const Json& page) {
  auto it = page.find("layers");
  // A missing or malformed layer list reads as empty, so callers can loop over it without a test.
  // The result is a copy, and a change to it has to be stored back in the page.
  if (it == page.end() || !it->is_array()) return Json::array();
  return *it;
}

std::optional<std::string> canonical_type(std::string type) {
  // "rect" is an accepted short form and comes back as "rectangle"; an unknown name gives nullopt.
  // Matching is case-sensitive, so "Rect" is unknown.
  if (type == "rect") type = "rectangle";
  for (const char* t : kShapeTypes) {
    if (type == t) return type;
  }
  return std::nullopt;
}

// Reads the numeric flags of shape add and shape edit into `shape`; the error names a bad one.
std::optional<std::string> apply_number_flags(const CommandLine& cl, Json& shape) {
  // Flags are written to the shape as they are read, so an error can leave it half changed.
  // Callers therefore pass a new shape or a copy, and store it only when no error comes back.
  for (const char* key : {"x", "y", "width", "height", "rotation", "order"}) {
    if (const std::string* v = cl.flag(key)) {
      auto n = parse_number(*v);
      if (!n) return std::string("--") + key + " is not a number: \"" + *v + "\"";
      // A width or height of 0 is allowed; the other numbers may be negative.
      if ((std::string_view(key) == "width" || std::string_view(key) == "height") && *n < 0) {
        return std::string("--") + key + " must not be negative";
      }
      shape[key] = *n;
    }
  }
  for (const char* key : {"text", "fill", "stroke", "src"}) {
    if (const std::string* v = cl.flag(key)) shape[key] = *v;
  }
  if (const std::string* v = cl.flag("points")) {
    auto points = parse_json(*v);
    if (!points || !points->is_array()) return std::string("--points is not a JSON array of [x, y] pairs");
    // The whole list is checked before it is stored. [[0,0],[10,5]] is taken and so is an empty
    // list, while [[0,0],[1]] is refused for its second entry.
    for (const auto& p : *points) {
      if (!p.is_array() || p.size() != 2 || !p[0].is_number() || !p[1].is_number()) {
        return std::string("--points is not a JSON array of [x, y] pairs");
      }
    }
    shape["points"] = *points;
  }
  return std::nullopt;
}

Json bounds_of(const Json& shape) {
  // The box comes from the position and size alone; rotation and points play no part. A shape with
  // x 10 and no other numbers gives x 10, y 0 and 100 by 100.
  double x = number_of(shape, "x", 0), y = number_of(shape, "y", 0);
  double w = number_of(shape, "width", kDefaultSize), h = number_of(shape, "height", kDefaultSize);
  Json b = Json::object();
  b["x"] = x;
  b["y"] = y;
  b["width"] = w;
  b["height"] = h;
  return b;
}

// ---- verbs ----

std::string document_verb(const std::string& verb, Board& board, const CommandLine& cl) {
  if (verb == "info") {
    Json j = Json::object();
    Line* d = board.document();
    j["name"] = d ? text_of(d->value, "name", "Untitled") : "Untitled";
    // The kind is read from the file's ending and not from its content.
    j["kind"] = board.path.ends_with(".tvdc") ? "document" : "whiteboard";
    j["pages"] = board.pages().size();
    // Counts the shapes of the whole board, including those without an existing page. The export
    // lists shapes under their pages, so it can hold fewer.
    j["shapes"] = board.shapes(nullptr).size();
    return ok(j);
  }
  if (verb == "export") {
    Json j = Json::object();
    Line* d = board.document();
    j["document"] = d ? d->value : Json::object();
    Json pages = Json::array();
    for (Line* p : board.pages()) {
      // A copy of the page, so that nesting the shapes in it does not change the board's own line.
      Json page = page_json(p);
      std::string id = *id_of(p->value, "id");
      Json shapes = Json::array();
      for (Line* s : board.shapes(&id)) shapes.push_back(s->value["shape"]);
      page["shapes"] = std::move(shapes);
      pages.push_back(std::move(page));
    }
    j["pages"] = std::move(pages);
    return ok(j);
  }
  if (verb == "extract") {
    Json texts = Json::array();
    for (Line* p : board.pages()) {
      std::string id = *id_of(p->value, "id");
      for (Line* s : board.shapes(&id)) {
        std::string t = text_of(s->value["shape"], "text");
        // Shapes without text are left out, so the reply may list fewer shapes than the board has.
        if (t.empty()) continue;
        Json e = Json::object();
        e["pageId"] = id;
        e["shapeId"] = *id_of(s->value["shape"], "id");
        e["text"] = t;
        texts.push_back(std::move(e));
      }
    }
    Json j = Json::object();
    j["texts"] = std::move(texts);
    return ok(j);
  }
  if (verb == "import") {
    // The export's shape: {"document": {...}, "pages": [{..., "shapes": [...]}]}.
    const std::string* data = cl.flag("data");
    std::string source;
    // --data wins over a source file. The source is the second positional, since the first is the
    // board to write.
    if (data) {
      source = *data;
    } else if (cl.positional.size() > 1) {
      auto read = read_file(cl.positional[1]);
      if (!read.ok) return fail("file_unreadable", "could not read " + cl.positional[1] + ": " + read.data);
      source = std::move(read.data);
    } else {
      return fail("invalid_argument", "document import needs a source file or --data with an exported board");
    }
    auto parsed = parse_json(source);
    if (!parsed || !parsed->is_object() || !parsed->contains("pages") || !(*parsed)["pages"].is_array()) {
      return fail("invalid_argument", "the import is not an exported board (an object with \"pages\")");
    }
    // The new lines are gathered apart and put in the board only after the last check, so a bad
    // page or shape returns with nothing written.
    std::vector<Line> lines;
    Json doc =
        parsed->contains("document") && (*parsed)["document"].is_object() ? (*parsed)["document"] : Json::object();
    // Sets the type whatever the import says, because the lookups find the document line by it;
    // pages get theirs the same way below.
    doc["type"] = "document";
    lines.push_back(Line{doc, {}, true});
    for (const auto& page : (*parsed)["pages"]) {
      auto pid = id_of(page, "id");
      if (!pid) return fail("invalid_argument", "a page of the import has no id");
      Json p = page;
      // Undoes the nesting of the export: the shapes leave the page and become lines of their own
      // that point back through pageId. An export of 2 pages with 3 shapes each gives 1 + 2 + 6 =
      // 9 lines.
      p.erase("shapes");
      p["type"] = "page";
      lines.push_back(Line{p, {}, true});
      if (page.contains("shapes") && page["shapes"].is_array()) {
        for (const auto& shape : page["shapes"]) {
          if (!id_of(shape, "id")) return fail("invalid_argument", "a shape of page " + *pid + " has no id");
          if (!canonical_type(text_of(shape, "type"))) {
            return fail("unknown_shape_type", "unknown shape type \"" + text_of(shape, "type") + "\"");
          }
          Json line = Json::object();
          line["type"] = "shape";
          line["pageId"] = *pid;
          line["shape"] = shape;
          lines.push_back(Line{line, {}, true});
        }
      }
    }
    // Replaces all lines at once. handle_request does not load the target for an import, so
    // nothing of an existing board is merged in.
    board.lines = std::move(lines);
    if (auto w = board.save()) return fail("write_failed", *w);
    Json j = Json::object();
    j["pages"] = board.pages().size();
    j["shapes"] = board.shapes(nullptr).size();
    return ok(j);
  }
  return fail("unknown_verb", "unknown document verb: " + verb + " (info, import, export, extract)");
}

std::string page_verb(const std::string& verb, Board& board, const CommandLine& cl) {
  // Gives the argument at a place, or null past the end. Place 0 is the file, so a verb's own
  // arguments start at 1.
  auto arg = [&](std::size_t i) -> const std::string* {
    return i < cl.positional.size() ? &cl.positional[i] : nullptr;
  };
  if (verb == "list") {
    Json pages = Json::array();
    for (Line* p : board.pages()) {
      Json j = page_json(p);
      std::string id = *id_of(p->value, "id");
      // Here shapes is a count, while page get puts the shapes themselves under the same key.
      j["shapes"] = board.shapes(&id).size();
      pages.push_back(std::move(j));
    }
    Json j = Json::object();
    j["pages"] = std::move(pages);
    return ok(j);
  }
  if (verb == "add") {
    Json p = Json::object();
    p["type"] = "page";
    p["id"] = "page-" + new_id();
    const std::string* name = cl.flag("name") ? cl.flag("name") : arg(1);
    // The default number comes from the count of pages, so a board with 2 pages gets "Page 3".
    p["name"] = name ? *name : "Page " + std::to_string(board.pages().size() + 1);
    p["order"] = next_order(board.pages(), false);
    Json layer = Json::object();
    layer["id"] = "layer-" + new_id();
    layer["name"] = "Layer 1";
    layer["locked"] = false;
    layer["hidden"] = false;
    // The array call keeps the single layer inside a list. A page starts with one layer because
    // shape add picks the first layer by default and layer delete refuses to take the last.
    p["layers"] = Json::array({layer});
    // The reply is copied first, since the next line moves the page into the board.
    Json out = p;
    board.add(std::move(p));
    if (auto w = board.save()) return fail("write_failed", *w);
    return ok(out);
  }
  // Every verb from here on works on an existing page, so an unknown verb without an id is
  // answered with the missing id and not with the list of verbs.
  const std::string* id = arg(1);
  if (!id) return fail("invalid_argument", "page " + verb + " needs a page id");
  Line* p = board.page(*id);
  if (!p) return fail("not_found", "no page " + *id);
  if (verb == "get") {
    Json j = page_json(p);
    Json shapes = Json::array();
    for (Line* s : board.shapes(id)) shapes.push_back(s->value["shape"]);
    j["shapes"] = std::move(shapes);
    return ok(j);
  }
  if (verb == "rename") {
    const std::string* name = cl.flag("name") ? cl.flag("name") : arg(2);
    if (!name) return fail("invalid_argument", "page rename needs a new name");
    p->value["name"] = *name;
    // Marks the line as changed, as lines that are not changed go back to the file in the text
    // they were read from.
    p->dirty = true;
    Json out = p->value;
    if (auto w = board.save()) return fail("write_failed", *w);
    return ok(out);
  }
  if (verb == "delete") {
    // The page was found above, so the count is at least 1, and a count of 1 means it is this
    // page.
    if (board.pages().size() == 1) return fail("invalid_argument", "a board keeps at least one page");
    std::size_t removed = 0;
    // Shapes go with their page; otherwise they would stay in the file pointing at a page that is
    // gone. The comma joins marking and counting into one loop body.
    for (Line* s : board.shapes(id)) s->removed = true, ++removed;
    p->removed = true;
    if (auto w = board.save()) return fail("write_failed", *w);
    Json j = Json::object();
    j["deleted"] = *id;
    j["shapesDeleted"] = removed;
    return ok(j);
  }
  return fail("unknown_verb", "unknown page verb: " + verb + " (list, get, add, rename, delete)");
}

std::string layer_verb(const std::string& verb, Board& board, const CommandLine& cl) {
  auto arg = [&](std::size_t i) -> const std::string* {
    return i < cl.positional.size() ? &cl.positional[i] : nullptr;
  };
  // Giving the page by flag moves the other arguments one place forward. "layer rename f p1 l1
  // New" and "layer rename f l1 New --page p1" mean the same, which is why the lookups below pick
  // between two places.
  const std::string* page_id = cl.flag("page") ? cl.flag("page") : arg(1);
  if (!page_id) return fail("invalid_argument", "layer " + verb + " needs a page id");
  Line* p = board.page(*page_id);
  if (!p) return fail("not_found", "no page " + *page_id);
  // A copy of the page's layers. Changes stay in it until it is stored back in the page, so an
  // early error return leaves the board as it was.
  Json layers = layers_of(p->value);
  if (verb == "list") {
    Json j = Json::object();
    j["pageId"] = *page_id;
    j["layers"] = layers;
    return ok(j);
  }
  const std::string* layer_id = cl.flag("page") ? arg(1) : arg(2);
  if (!layer_id) return fail("invalid_argument", "layer " + verb + " needs a layer id");
  // A value equal to the size stands for "not found". The loop runs to the end, so if two layers
  // share an id the later one is used.
  std::size_t at = layers.size();
  for (std::size_t i = 0; i < layers.size(); ++i) {
    if (id_of(layers[i], "id") == *layer_id) at = i;
  }
  if (at == layers.size()) return fail("not_found", "no layer " + *layer_id + " on page " + *page_id);
  if (verb == "get") return ok(layers[at]);
  if (verb == "rename") {
    const std::string* name = cl.flag("name") ? cl.flag("name") : (cl.flag("page") ? arg(2) : arg(3));
    if (!name) return fail("invalid_argument", "layer rename needs a new name");
    layers[at]["name"] = *name;
  } else if (verb == "lock" || verb == "hide") {
    // lock and hide switch on by default. --off true switches off, and --value is read last, so it
    // decides when both are given.
    bool on = true;
    if (const std::string* v = cl.flag("off")) on = *v != "true";
    if (const std::string* v = cl.flag("value")) {
      if (*v != "true" && *v != "false") return fail("invalid_argument", "--value is true or false");
      on = *v == "true";
    }
    layers[at][verb == "lock" ? "locked" : "hidden"] = on;
  } else if (verb == "delete") {
    if (layers.size() == 1) return fail("invalid_argument", "a page keeps at least one layer");
    std::size_t removed = 0;
    for (Line* s : board.shapes(page_id)) {
      // Takes only shapes of this page that name the layer; shapes with no layerId stay.
      if (id_of(s->value["shape"], "layerId") == *layer_id) s->removed = true, ++removed;
    }
    layers.erase(layers.begin() + static_cast<std::ptrdiff_t>(at));
    // delete stores, saves and replies by itself, because after the erase the index no longer
    // points at the layer that the shared ending below would return.
    p->value["layers"] = layers;
    p->dirty = true;
    if (auto w = board.save()) return fail("write_failed", *w);
    Json j = Json::object();
    j["deleted"] = *layer_id;
    j["shapesDeleted"] = removed;
    return ok(j);
  } else {
    return fail("unknown_verb", "unknown layer verb: " + verb + " (list, get, rename, delete, lock, hide)");
  }
  // Copied before the list is moved into the page, since the move leaves layers without its
  // content.
  Json out = layers[at];
  p->value["layers"] = std::move(layers);
  p->dirty = true;
  if (auto w = board.save()) return fail("write_failed", *w);
  return ok(out);
}

std::string shape_verb(const std::string& verb, Board& board, const CommandLine& cl) {
  auto arg = [&](std::size_t i) -> const std::string* {
    return i < cl.positional.size() ? &cl.positional[i] : nullptr;
  };
  if (verb == "list") {
    const std::string* page = cl.flag("page");
    // An unknown page is refused here, because shapes() would only give an empty list for it.
    // Without --page the whole board is listed.
    if (page && !board.page(*page)) return fail("not_found", "no page " + *page);
    Json shapes = Json::array();
    for (Line* s : board.shapes(page)) shapes.push_back(shape_json(s));
    Json j = Json::object();
    j["shapes"] = std::move(shapes);
    return ok(j);
  }
  if (verb == "add") {
    const std::string* type = cl.flag("type") ? cl.flag("type") : arg(1);
    if (!type) return fail("invalid_argument", "shape add needs a shape type");
    auto canonical = canonical_type(*type);
    if (!canonical) {
      return fail("unknown_shape_type", "unknown shape type \"" + *type +
                                            "\" (rectangle, rect, ellipse, line, polygon, path, marker, text, image)");
    }
    auto pages = board.pages();
    // This must come before front(), which is undefined on an empty vector. Without --page, the
    // new shape goes on the first page in board order.
    if (pages.empty()) return fail("invalid_argument", "the board has no page: add one with page add");
    Line* page = pages.front();
    if (const std::string* pid = cl.flag("page")) {
      page = board.page(*pid);
      if (!page) return fail("not_found", "no page " + *pid);
    }
    std::string page_id = *id_of(page->value, "id");
    Json layers = layers_of(page->value);
    std::string layer_id;
    if (const std::string* lid = cl.flag("layer")) {
      for (const auto& l : layers) {
        if (id_of(l, "id") == *lid) layer_id = *lid;
      }
      // layer_id is still empty if no layer of this page matched, so a layer of another page is
      // refused too.
      if (layer_id.empty()) return fail("not_found", "no layer " + *lid + " on page " + page_id);
    } else if (!layers.empty() && id_of(layers[0], "id")) {
      layer_id = *id_of(layers[0], "id");
    }
    // Runs after the layer is settled, so it covers the default layer as well as a named one.
    for (const auto& l : layers) {
      if (id_of(l, "id") == layer_id && bool_of(l, "locked", false)) {
        return fail("layer_locked", "layer " + layer_id + " is locked");
      }
    }
    // The defaults and the computed order go in first and the flags are applied over them, so
    // --order or --width replaces the value set here.
    Json shape = Json::object();
    shape["id"] = "shape-" + new_id();
    shape["type"] = *canonical;
    shape["x"] = 0.0;
    shape["y"] = 0.0;
    shape["width"] = kDefaultSize;
    shape["height"] = kDefaultSize;
    shape["rotation"] = 0.0;
    if (!layer_id.empty()) shape["layerId"] = layer_id;
    shape["order"] = next_order(board.shapes(&page_id), true);
    if (auto bad = apply_number_flags(cl, shape)) return fail("invalid_argument", *bad);
    Json line = Json::object();
    line["type"] = "shape";
    line["pageId"] = page_id;
    line["shape"] = shape;
    board.add(std::move(line));
    if (auto w = board.save()) return fail("write_failed", *w);
    // Added after the line was stored, so it appears in the reply and not inside the stored shape.
    shape["pageId"] = page_id;
    return ok(shape);
  }
  const std::string* id = arg(1);
  if (!id) return fail("invalid_argument", "shape " + verb + " needs a shape id");
  Line* s = board.shape(*id);
  if (!s) return fail("not_found", "no shape " + *id);
  if (verb == "get") return ok(shape_json(s));
  if (verb == "edit") {
    // Edits a copy, so a bad type or flag leaves the line as it was. Fields without a flag keep
    // their values.
    Json shape = s->value["shape"];
    if (const std::string* type = cl.flag("type")) {
      auto canonical = canonical_type(*type);
      if (!canonical) return fail("unknown_shape_type", "unknown shape type \"" + *type + "\"");
      shape["type"] = *canonical;
    }
    if (auto bad = apply_number_flags(cl, shape)) return fail("invalid_argument", *bad);
    s->value["shape"] = shape;
    s->dirty = true;
    if (auto w = board.save()) return fail("write_failed", *w);
    // The pointer is still good here, since save only reads the lines and does not add to the
    // vector.
    return ok(shape_json(s));
  }
  if (verb == "delete") {
    s->removed = true;
    if (auto w = board.save()) return fail("write_failed", *w);
    Json j = Json::object();
    j["deleted"] = *id;
    return ok(j);
  }
  return fail("unknown_verb", "unknown shape verb: " + verb + " (list, get, add, edit, delete)");
}

std::string geometry_verb(Board& board, const CommandLine& cl) {
  const std::string* page = cl.flag("page");
  const std::string* only = cl.positional.size() > 1 ? &cl.positional[1] : nullptr;
  Json shapes = Json::array();
  // Starts inside out, so the first shape sets all four edges. Shapes at 0,0 of 100 by 100 and at
  // 150,20 of 50 by 10 give edges 0, 0, 200, 100, so the joint box is 200 wide and 100 high.
  double x0 = INFINITY, y0 = INFINITY, x1 = -INFINITY, y1 = -INFINITY;
  for (Line* s : board.shapes(page)) {
    const Json& shape = s->value["shape"];
    // Works together with --page: a shape id that is on another page is not found.
    if (only && id_of(shape, "id") != *only) continue;
    Json b = bounds_of(shape);
    double x = b["x"].get<double>(), y = b["y"].get<double>();
    x0 = std::min(x0, x), y0 = std::min(y0, y);
    x1 = std::max(x1, x + b["width"].get<double>()), y1 = std::max(y1, y + b["height"].get<double>());
    Json e = Json::object();
    e["id"] = *id_of(shape, "id");
    e["bounds"] = std::move(b);
    shapes.push_back(std::move(e));
  }
  if (only && shapes.empty()) return fail("not_found", "no shape " + *only);
  Json j = Json::object();
  j["shapes"] = std::move(shapes);
  // The edges are still inside out when no shape was seen, and then the joint bounds are null and
  // not infinite numbers, which JSON cannot hold.
  if (x0 <= x1) {
    Json all = Json::object();
    all["x"] = x0, all["y"] = y0, all["width"] = x1 - x0, all["height"] = y1 - y0;
    j["bounds"] = std::move(all);
  } else {
    j["bounds"] = nullptr;
  }
  return ok(j);
}

}  // namespace

// Runs one board request: it checks the resource, finds the verb and the file, loads the lines and
// passes the board to the function of the resource. The request must hold at least the resource,
// which is read before any length test.
std::string handle_request(const std::vector<std::string>& request) {
  const std::string& resource = request[0];
  static const char* const kResources[] = {"document", "page", "layer", "shape", "geometry"};
  if (std::find_if(std::begin(kResources), std::end(kResources), [&](const char* r) { return resource == r; }) ==
      std::end(kResources)) {
    return fail("unknown_resource", "unknown resource: " + resource + " (document, page, layer, shape, geometry)");
  }
  // "geometry <file>" has no verb of its own; "geometry bounds <file>" is the same.
  std::size_t from = 2;
  std::string verb = request.size() > 1 ? request[1] : std::string();
  // A board file in the verb's place means the verb was left out. Parsing then starts one place
  // earlier, so the file is positional 0 in both forms.
  if (resource == "geometry" && (verb.ends_with(".tvwb") || verb.ends_with(".tvdc"))) {
    from = 1;
    verb = "bounds";
  }
  // At least one argument must remain from that place on: three parts in the usual form, two in
  // the short geometry form.
  if (request.size() <= from) {
    return fail("invalid_argument", "usage: vorn vorn--tavlo " + resource + " <verb> <file-path> [args...]");
  }
  CommandLine cl = parse_command_line(request, from);
  if (cl.positional.empty()) return fail("invalid_argument", "missing file path");
  Board board;
  board.path = cl.positional[0];
  if (!(board.path.ends_with(".tvwb") || board.path.ends_with(".tvdc"))) {
    return fail("unsupported_file", "Tavlo works on .tvwb and .tvdc files, not " + board.path);
  }
  // import replaces the board, so its target is not read and need not be a readable board
  // beforehand.
  if (!(resource == "document" && verb == "import")) {
    Loaded loaded = load_lines(board.path);
    // The loader's error is already a finished reply, so it goes back without another wrapping.
    if (!loaded.error.empty()) return loaded.error;
    board.lines = std::move(loaded.lines);
  }
  if (resource == "document") return document_verb(verb, board, cl);
  if (resource == "page") return page_verb(verb, board, cl);
  if (resource == "layer") return layer_verb(verb, board, cl);
  if (resource == "shape") return shape_verb(verb, board, cl);
  // Only geometry is left at this point. Its function takes no verb, so the verb is checked here.
  if (verb != "bounds") return fail("unknown_verb", "unknown geometry verb: " + verb + " (bounds)");
  return geometry_verb(board, cl);
}

}  // namespace vorn::guest

// Internal model of the engine: wire codec, structs (items, GC, skip), branches (types),
// delete sets, and the document engine. Mirrors the data model of Yjs so that encodings match
// byte for byte.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ycrdt/ycrdt.hpp"

namespace vorn::ycrdt::detail {

constexpr std::uint64_t kMaxSafe = (std::uint64_t{1} << 53) - 1;  // JS Number.MAX_SAFE_INTEGER
// The clocks of a document's own client from here up are for its local edits: an update from
// a peer may not take them (see check_own_clocks).
constexpr std::uint64_t kOwnClocksOfPeers = std::uint64_t{1} << 52;
constexpr int kMaxAnyDepth = 200;

// Thrown inside the library for malformed input; caught at every public entry point.
struct DecodeError {
  std::string message;
};

struct ID {
  std::uint64_t client = 0;
  std::uint64_t clock = 0;
  bool operator==(const ID& o) const { return client == o.client && clock == o.clock; }
};

// ---------------------------------------------------------------- wire codec (lib0)
struct Writer {
  Bytes buf;
  void u8(std::uint8_t v) { buf.push_back(v); }
  void varuint(std::uint64_t v) {
    while (v > 0x7f) {
      buf.push_back(static_cast<std::uint8_t>(0x80 | (v & 0x7f)));
      v >>= 7;
    }
    buf.push_back(static_cast<std::uint8_t>(v));
  }
  void raw(const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    buf.insert(buf.end(), b, b + n);
  }
  void varstring(std::string_view s) {
    varuint(s.size());
    raw(s.data(), s.size());
  }
  void varint(double num);  // lib0 writeVarInt of a JS integer (sign-magnitude, -0 kept)
  void f32be(float f);
  void f64be(double d);
  void i64be(std::int64_t v);
};

struct Reader {
  const std::uint8_t* p;
  const std::uint8_t* end;
  Reader(const std::uint8_t* data, std::size_t n) : p(data), end(data + n) {}
  explicit Reader(const Bytes& b) : p(b.data()), end(b.data() + b.size()) {}
  std::size_t remaining() const { return static_cast<std::size_t>(end - p); }
  bool done() const { return p >= end; }
  std::uint8_t u8() {
    if (p >= end) throw DecodeError{"unexpected end of update"};
    return *p++;
  }
  std::uint64_t varuint() {
    std::uint64_t num = 0;
    int shift = 0;
    while (true) {
      if (p >= end) throw DecodeError{"unexpected end of update"};
      std::uint8_t r = *p++;
      num |= static_cast<std::uint64_t>(r & 0x7f) << shift;
      if (r < 0x80) break;
      shift += 7;
      if (shift > 49) throw DecodeError{"integer out of range"};
    }
    if (num > kMaxSafe) throw DecodeError{"integer out of range"};
    return num;
  }
  double varint();
  std::string_view bytes(std::size_t n) {
    if (n > remaining()) throw DecodeError{"length exceeds the update"};
    std::string_view s(reinterpret_cast<const char*>(p), n);
    p += n;
    return s;
  }
  std::string varbytes() {
    std::uint64_t n = varuint();
    if (n > remaining()) throw DecodeError{"length exceeds the update"};
    return std::string(bytes(static_cast<std::size_t>(n)));
  }
  std::string varstring();  // checks UTF-8
  float f32be();
  double f64be();
  std::int64_t i64be();
};

// UTF-8 helpers.
bool valid_utf8(std::string_view s);
// UTF-16 code units of a valid UTF-8 string.
std::uint64_t utf16_len(std::string_view s);
bool is_ascii(std::string_view s);
// Byte offset of UTF-16 offset `u16` in `s`; sets `mid_pair` when it falls inside a pair.
std::size_t utf16_to_byte(std::string_view s, std::uint64_t u16, bool* mid_pair);
// UTF-16 offset of byte offset `b`; false when `b` is not a character boundary.
bool byte_to_utf16(std::string_view s, std::size_t b, std::uint64_t* out);

// ---------------------------------------------------------------- lib0 "any" values
struct AnyField;
struct Any {
  enum class Tag : std::uint8_t { Undefined, Null, Number, BigInt, False, True, String, Object, Array, Bytes };
  Tag tag = Tag::Undefined;
  double num = 0;
  std::int64_t big = 0;
  std::string str;  // String, Bytes
  std::vector<AnyField> obj;
  std::vector<Any> arr;
};
struct AnyField {
  std::string first;  // key
  Any second;         // value
};
Any read_any(Reader& r, int depth = 0);
void write_any(Writer& w, const Any& a);

// ---------------------------------------------------------------- content
enum class CK : std::uint8_t {
  Deleted = 1,
  JSON = 2,
  Binary = 3,
  String = 4,
  Embed = 5,
  Format = 6,
  Type = 7,
  Any = 8,
  Doc = 9
};

struct Branch;

struct ContentExtra {
  std::vector<std::string> json;  // JSON: the JSON texts ("undefined" kept as written)
  std::vector<Any> any;           // Any: values; Doc: options object in any[0]
  std::string value;              // Format: value JSON text
  std::uint8_t type_ref = 0;      // Type
  std::string type_name;          // Type: node/hook name for XML element/hook
  Branch* branch = nullptr;       // Type, once integrated
};

struct Content {
  CK kind = CK::Deleted;
  std::uint64_t len = 0;  // Yjs length: UTF-16 units for strings, count otherwise
  std::string str;        // String (UTF-8), Binary bytes, Embed JSON, Format key, Doc guid
  std::unique_ptr<ContentExtra> x;

  bool countable() const { return kind != CK::Deleted && kind != CK::Format; }
  ContentExtra& extra() {
    if (!x) x = std::make_unique<ContentExtra>();
    return *x;
  }
  Content clone() const;
  // Keeps [0, offset) and returns [offset, len).
  Content splice(std::uint64_t offset);
  bool can_merge(const Content& right) const {
    return kind == right.kind && (kind == CK::Deleted || kind == CK::JSON || kind == CK::String || kind == CK::Any);
  }
  void merge(Content&& right);
  void write(Writer& w, std::uint64_t offset) const;
  std::uint8_t ref() const { return static_cast<std::uint8_t>(kind); }
};

Content read_content(Reader& r, std::uint8_t info);
Content make_deleted(std::uint64_t len);
Content make_string(std::string s);

// ---------------------------------------------------------------- structs
enum class SK : std::uint8_t { Item, GC, Skip };
enum class PK : std::uint8_t { None, Branch, Root, Id };

// The fields read while walking a text (links, flags, content kind and size) come first, so
// that a walk touches one cache line per item.
struct alignas(64) Item {
  Item* left = nullptr;
  Item* right = nullptr;
  SK sk = SK::Item;
  bool deleted = false;
  bool keep = false;
  bool countable = false;
  bool integrated = false;
  PK pk = PK::None;
  bool has_origin = false;
  bool has_right_origin = false;
  bool has_sub = false;
  Content content;
  ID id;
  std::uint64_t len = 0;
  ID origin;
  ID right_origin;
  Branch* parent = nullptr;
  ID parent_id;
  std::string parent_name;
  std::string parent_sub;

  ID last_id() const { return ID{id.client, id.clock + len - 1}; }
  bool is_deleted() const { return sk != SK::Item || deleted; }
  // Visible UTF-8 bytes of this item in a text.
  std::uint64_t bytes() const {
    return (sk == SK::Item && !deleted && content.kind == CK::String) ? content.str.size() : 0;
  }
  void write(Writer& w, std::uint64_t offset) const;
};

// The structs of one client in clock order, kept in a gap buffer: edits cluster around a
// cursor, so splits and merges there move few pointers.
class StructList {
 public:
  std::size_t size() const { return buf_.size() - (gap_end_ - gap_start_); }
  bool empty() const { return size() == 0; }
  Item*& operator[](std::size_t i) { return i < gap_start_ ? buf_[i] : buf_[i + (gap_end_ - gap_start_)]; }
  Item* operator[](std::size_t i) const { return i < gap_start_ ? buf_[i] : buf_[i + (gap_end_ - gap_start_)]; }
  Item* back() const { return (*this)[size() - 1]; }
  void push_back(Item* p) {
    if (gap_end_ == buf_.size() && gap_start_ < gap_end_) {
      buf_[gap_start_++] = p;
    } else {
      buf_.push_back(p);
    }
  }
  void insert(std::size_t pos, Item* p) {
    std::size_t gap = gap_end_ - gap_start_;
    if (pos == size() && pos > gap_start_) {
      // Appending while the gap is elsewhere: grow the tail and leave the gap where edits are.
      buf_.insert(buf_.begin() + static_cast<std::ptrdiff_t>(pos + gap), p);
      return;
    }
    if (gap_start_ == gap_end_) {
      std::size_t grow = std::max<std::size_t>(16, size() / 2);
      buf_.insert(buf_.begin() + static_cast<std::ptrdiff_t>(pos), grow, nullptr);
      gap_start_ = pos;
      gap_end_ = pos + grow;
    } else {
      move_gap(pos);
    }
    buf_[gap_start_++] = p;
  }
  void erase(std::size_t first, std::size_t last) {
    std::size_t gap = gap_end_ - gap_start_;
    if (first >= gap_start_ && last == size()) {
      buf_.erase(buf_.begin() + static_cast<std::ptrdiff_t>(first + gap),
                 buf_.begin() + static_cast<std::ptrdiff_t>(last + gap));
      return;
    }
    move_gap(last);
    gap_start_ = first;
  }
  // Last index found by a search, to try first next time.
  std::size_t hint = 0;

 private:
  void move_gap(std::size_t pos) {
    std::size_t gap = gap_end_ - gap_start_;
    if (pos < gap_start_) {
      std::size_t n = gap_start_ - pos;
      std::memmove(&buf_[gap_end_ - n], &buf_[pos], n * sizeof(Item*));
      gap_start_ = pos;
      gap_end_ = pos + gap;
    } else if (pos > gap_start_) {
      std::size_t n = pos - gap_start_;
      std::memmove(&buf_[gap_start_], &buf_[gap_end_], n * sizeof(Item*));
      gap_start_ = pos;
      gap_end_ = pos + gap;
    }
  }
  std::vector<Item*> buf_;
  std::size_t gap_start_ = 0;
  std::size_t gap_end_ = 0;
};

// A type: root text/map, or a type nested in an item.
struct Marker {
  Item* p = nullptr;
  std::uint64_t index = 0;  // visible UTF-8 bytes before p
  std::uint64_t used = 0;
};

struct Branch {
  Item* start = nullptr;
  std::map<std::string, Item*, std::less<>> map;
  std::uint64_t length = 0;  // visible countable length (UTF-16 units)
  std::uint64_t bytes = 0;   // visible UTF-8 bytes of string content
  Item* item = nullptr;      // owning item for nested types; null for roots
  std::string root_name;     // roots
  std::uint8_t type_ref = 0;
  std::vector<Marker> markers;
  std::uint64_t marker_clock = 0;
  bool has_formatting = false;
};

// ---------------------------------------------------------------- delete sets
struct DeleteRange {
  std::uint64_t clock;
  std::uint64_t len;
};
// Client -> ranges, kept sorted by client id (a flat map: transactions rarely touch more
// than one or two clients).
class DeleteSet {
 public:
  using Entry = std::pair<std::uint64_t, std::vector<DeleteRange>>;
  std::vector<DeleteRange>& operator[](std::uint64_t client) {
    auto it =
        std::lower_bound(v_.begin(), v_.end(), client, [](const Entry& e, std::uint64_t c) { return e.first < c; });
    if (it == v_.end() || it->first != client) {
      std::vector<DeleteRange> ranges;
      if (!spare_.empty()) {
        ranges = std::move(spare_.back());
        spare_.pop_back();
      }
      it = v_.insert(it, Entry{client, std::move(ranges)});
    }
    return it->second;
  }
  auto begin() { return v_.begin(); }
  auto end() { return v_.end(); }
  auto begin() const { return v_.begin(); }
  auto end() const { return v_.end(); }
  auto rbegin() const { return v_.rbegin(); }
  auto rend() const { return v_.rend(); }
  std::size_t size() const { return v_.size(); }
  bool empty() const { return v_.empty(); }
  // Keeps the emptied range vectors for reuse: a transaction's delete set is cleared and
  // refilled for every edit.
  void clear() {
    for (auto& e : v_) {
      e.second.clear();
      if (spare_.size() < 4) spare_.push_back(std::move(e.second));
    }
    v_.clear();
  }

 private:
  std::vector<Entry> v_;
  std::vector<std::vector<DeleteRange>> spare_;
};

void sort_and_merge(DeleteSet& ds);
void write_delete_set(Writer& w, const DeleteSet& ds);  // descending client order
DeleteSet read_delete_set(Reader& r);

// ---------------------------------------------------------------- decoded updates
// A decoded update as an ordered list of client sections (order as in the bytes).
struct DecodedSection {
  std::uint64_t client = 0;
  std::vector<Item> structs;
};
struct DecodedUpdate {
  std::vector<DecodedSection> sections;
  DeleteSet ds;
  // The delete set exactly as written (client order and ranges unsorted), for apply.
  std::vector<std::pair<std::uint64_t, std::vector<DeleteRange>>> ds_raw;
};
DecodedUpdate decode_update(const std::uint8_t* data, std::size_t n);
// Reads one struct of a client section.
void read_struct(Reader& r, std::uint64_t client, std::uint64_t& clock, Item& out);

StateVector read_state_vector(Reader& r);
void write_state_vector(Writer& w, const StateVector& sv);
std::uint64_t sv_get(const StateVector& sv, std::uint64_t client);

// Update merging and diffing without a document (Y.mergeUpdates / Y.diffUpdate).
Bytes merge_updates_impl(const std::vector<const Bytes*>& updates);
// The struct merge of Y.mergeUpdates over lists of structs, each in writing order (descending
// client, ascending clock) without Skip structs: the merged structs in writing order, Skip
// structs filling the gaps. `lists` are in the order of the updates given to Y.mergeUpdates,
// which decides ties.
std::vector<Item> merge_struct_lists(std::vector<std::vector<Item>> lists);
Bytes diff_update_impl(const Bytes& update, const StateVector& sv);

// ---------------------------------------------------------------- the document
struct OldValue {
  bool present = false;
  std::optional<std::string> value;
  bool has_item = false;
  ID last;
};

struct Txn {
  StateVector before;  // client -> clock, unsorted
  DeleteSet ds;
  std::vector<Item*> merge_structs;
  bool local = true;
  std::map<Branch*, std::map<std::string, OldValue>> map_changes;
  std::uint64_t before_of(std::uint64_t client) const {
    for (const auto& [c, k] : before)
      if (c == client) return k;
    return 0;
  }
  bool before_has(std::uint64_t client) const {
    for (const auto& [c, k] : before)
      if (c == client) return true;
    return false;
  }
};

// What integrate_structs could not integrate: for each client the lowest clock whose arrival
// may let some of it in, and the structs as an update.
struct RestStructs {
  std::map<std::uint64_t, std::uint64_t> missing;
  Bytes update;
};

// Structs that wait for missing history. Yjs keeps them as one update and merges every new
// rest into it with Y.mergeUpdates, which costs the whole pending update on every apply. Here
// they are kept decoded, per client in clock order, and a new rest is merged into the clocks
// it touches only, giving the bytes of that repeated merge (pending.cpp tells how).
class PendingStructs {
 public:
  explicit PendingStructs(RestStructs first);
  std::map<std::uint64_t, std::uint64_t> missing;
  // Clients whose entry in `missing` was set or lowered since the last look for arrived
  // history (DocImpl::pending_history_arrived).
  std::vector<std::uint64_t> missing_changed;
  // Merges a further rest in, as Y.mergeUpdates([pending, rest]) would.
  void merge(const Bytes& rest);
  // The pending structs as one update (no delete set).
  Bytes encode() const;
  // Structs held (Skip structs not counted) and their encoded size.
  std::size_t structs() const { return structs_; }
  std::size_t bytes() const { return bytes_; }
  // The same two figures for an update's structs.
  static void measure(const Bytes& update, std::size_t* structs, std::size_t* bytes);

 private:
  using Run = std::map<std::uint64_t, Item>;  // clock -> struct
  void unpack(const Bytes& update);
  void add(Run& run, Item&& s);
  std::optional<Bytes> raw_;  // the first rest as written, until a second one arrives
  std::map<std::uint64_t, Run, std::greater<>> clients_;
  std::size_t structs_ = 0;
  std::size_t bytes_ = 0;
};

// Deletions of structs that have not arrived. Yjs keeps them as one delete-set update, applies
// all of it again on every update and merges the rest with Y.mergeUpdates, which costs the
// whole pending set each time. Here they are kept per client, exactly as that update would hold
// them: a client's ranges can only change when its state grows (they all start at or past its
// state when kept) or when an update adds ranges of it, so an apply touches only those clients.
// A merge of two delete sets sorts and joins the ranges of every client; the clients whose
// ranges came in since the last such merge, as an update wrote them, are named in `unsorted`.
struct PendingDeletes {
  using Map = std::map<std::uint64_t, std::vector<DeleteRange>, std::greater<>>;  // descending client
  Map clients;
  std::set<std::uint64_t> unsorted;
  // As one update with no structs.
  Bytes encode() const;
};

// The engine behind Doc. Its members are defined by subject: store.cpp, delete_set.cpp,
// integrate.cpp, transaction.cpp, apply.cpp, text.cpp and map.cpp (pending.cpp holds
// PendingStructs). The small lookups that every edit runs through stay inline here. The algorithms follow Yjs step by
// step, since the bytes they encode must match.
struct DocImpl {
  std::uint64_t client;
  DocOptions options;
  std::unordered_map<std::uint64_t, StructList> clients;
  std::map<std::string, std::unique_ptr<Branch>, std::less<>> roots;
  std::vector<std::unique_ptr<Branch>> nested;
  std::optional<PendingStructs> pending;
  std::optional<PendingDeletes> pending_ds;
  // Clients whose state grew while something was pending, since the last apply looked at the
  // pending parts: the only clients whose missing history may have arrived.
  std::unordered_set<std::uint64_t> grown;
  std::string pending_refused;  // why waiting structs of the current apply were dropped
  std::unique_ptr<Txn> txn;
  std::unique_ptr<Txn> spare_txn;
  StateVector after_buf;
  bool local_text_op = false;
  bool gc = true;

  // item pool
  std::vector<std::unique_ptr<Item[]>> chunks;
  std::vector<Item*> free_items;
  std::vector<Item*> graveyard;

  // observers
  SubscriptionId next_sub = 1;
  std::vector<std::pair<SubscriptionId, UpdateObserver>> update_observers;
  struct MapObs {
    SubscriptionId id;
    Branch* branch;
    MapObserver fn;
  };
  std::vector<MapObs> map_observers;

  DocImpl(std::uint64_t c, const DocOptions& o) : client(c), options(o) {}

  // Struct lists by client, with a one-entry cache (references into an unordered_map stay
  // valid while other entries are added).
  mutable std::uint64_t cached_client = 0;
  mutable StructList* cached_list = nullptr;
  StructList* find_list(std::uint64_t c) const {
    if (cached_list && cached_client == c) return cached_list;
    auto it = clients.find(c);
    if (it == clients.end()) return nullptr;
    cached_client = c;
    cached_list = const_cast<StructList*>(&it->second);
    return cached_list;
  }
  StructList& list(std::uint64_t c) {
    if (StructList* l = find_list(c)) return *l;
    StructList& l = clients[c];
    cached_client = c;
    cached_list = &l;
    return l;
  }

  // ------------------------------------------------------------ pool
  Item* alloc() {
    if (free_items.empty()) {
      // Chunks double from a few items up to 512: most documents are small texts of a handful
      // of items, and a large first chunk would cost each of them its zeroing.
      const std::size_t n = std::min<std::size_t>(512, std::size_t{4} << std::min<std::size_t>(chunks.size(), 7));
      chunks.push_back(std::make_unique<Item[]>(n));
      Item* base = chunks.back().get();
      for (std::size_t i = n; i-- > 0;) free_items.push_back(base + i);
    }
    Item* p = free_items.back();
    free_items.pop_back();
    return p;
  }

  // ------------------------------------------------------------ store (store.cpp)
  std::uint64_t state(std::uint64_t c) const {
    const StructList* l = find_list(c);
    if (!l || l->empty()) return 0;
    const Item* last = l->back();
    return last->id.clock + last->len;
  }
  void release(Item* p);
  Branch* root(std::string_view name);
  StateVector state_vector() const;
  static std::size_t find_index(const StructList& structs, std::uint64_t clock);
  Item* get_item(ID id);
  void add_struct(Item* it);
  Item* split_item(Item* left, std::uint64_t diff);
  Item* get_item_clean_start(ID id);
  Item* get_item_clean_end(ID id);
  void write_structs(Writer& w, const StructList& structs, std::uint64_t client, std::uint64_t clock) const;
  void write_clients_structs(Writer& w, const StateVector& sv) const;
  DeleteSet delete_set_from_store() const;
  Bytes encode_state_as_update(const StateVector& sv) const;
  Status check_local_clocks(std::uint64_t len) const;
  void check_own_clocks(const DecodedUpdate& u, bool saved_state) const;

  // ------------------------------------------------------------ deletion and garbage collection (delete_set.cpp)
  static void add_to_ds(DeleteSet& ds, std::uint64_t client, std::uint64_t clock, std::uint64_t len);
  void mark_deleted(Item* it);
  void delete_item(Item* it);
  void replace_struct(Item* old, Item* repl);
  void gc_item(Item* it);
  void try_gc_delete_set(const DeleteSet& ds);
  static bool can_merge_with(const Item* left, const Item* right);
  void merge_with(Item* left, Item* right);
  std::size_t try_merge_with_lefts(StructList& structs, std::size_t pos);
  void try_merge_delete_set(const DeleteSet& ds);

  // ------------------------------------------------------------ integration (integrate.cpp)
  std::optional<std::uint64_t> get_missing(Item* it);
  static bool same_id(bool ha, const ID& a, bool hb, const ID& b);
  void integrate(Item* it, std::uint64_t offset);

  // ------------------------------------------------------------ transactions (transaction.cpp)
  void begin(bool local);
  void commit();
  template <class F>
  void with_txn(bool local, F&& f) {
    if (txn) {
      f();
      return;
    }
    begin(local);
    try {
      f();
    } catch (...) {
      commit();
      throw;
    }
    commit();
  }

  // ------------------------------------------------------------ applying updates (apply.cpp)
  struct Refs {
    std::vector<Item*> refs;
    std::size_t i = 0;
    bool removed = false;
  };
  std::optional<RestStructs> integrate_structs(std::map<std::uint64_t, Refs>& client_refs);
  void apply_delete_set(const std::vector<std::pair<std::uint64_t, std::vector<DeleteRange>>>& raw,
                        PendingDeletes::Map& unapplied);
  bool pending_history_arrived();
  void keep_pending_deletes(PendingDeletes::Map ds_rest);
  bool read_update(DecodedUpdate& u, bool capped);
  void keep_pending(RestStructs rest, bool capped);
  void apply(const Bytes& bytes, bool saved_state);

  // ------------------------------------------------------------ text (text.cpp)
  struct Pos {
    Item* left = nullptr;
    Item* right = nullptr;
    std::uint64_t index = 0;
  };
  Marker* closest_marker(Branch* b, std::uint64_t target);
  static bool item_u16(const Item* it, std::uint64_t count, std::uint64_t* u);
  static void walk(Pos& pos, std::uint64_t target, bool* ok);
  Pos locate(Branch* b, std::uint64_t target, bool* ok);
  void split_at(Pos& pos, std::uint64_t target);
  void set_marker(Branch* b, Item* p, std::uint64_t index);
  bool extend_own_item(Branch* b, const Pos& pos, std::uint64_t offset, std::string_view text);
  static void shift_markers_after_insert(Branch* b, std::uint64_t offset, std::uint64_t n);
  Status text_insert(Branch* b, std::uint64_t offset, std::string_view text);
  Status text_remove(Branch* b, std::uint64_t offset, std::uint64_t length);
  std::string text_string(const Branch* b) const;

  // ------------------------------------------------------------ map (map.cpp)
  static std::optional<std::string> string_value(const Item* it);
  static OldValue snapshot(Branch* b, const std::string& key);
  void note_map_change(Item* it);
  Status map_set(Branch* b, std::string_view key, std::string_view value);
  void map_remove(Branch* b, std::string_view key);
};

// Runs a public entry point, turning a DecodeError (or any other exception) into a Status.
template <class F>
Status guarded(F&& f) {
  try {
    return f();
  } catch (const DecodeError& e) {
    return Status::failure(e.message);
  } catch (const std::exception& e) {
    return Status::failure(std::string("internal error: ") + e.what());
  }
}

}  // namespace vorn::ycrdt::detail

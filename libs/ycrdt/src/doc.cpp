// The document: struct store, integration of items (the YATA conflict resolution of Yjs),
// deletion, garbage collection, transactions, pending structs and delete sets, text and map
// operations. The algorithms follow Yjs step by step, since the bytes it encodes must match.
#include <algorithm>
#include <cassert>
#include <unordered_set>

#include "internal.hpp"

namespace vorn::ycrdt::detail {

namespace {
constexpr std::size_t kMaxMarkers = 8;
}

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

struct PendingStructs {
  std::map<std::uint64_t, std::uint64_t> missing;
  Bytes update;
};

struct DocImpl {
  std::uint64_t client;
  std::unordered_map<std::uint64_t, StructList> clients;
  std::map<std::string, std::unique_ptr<Branch>, std::less<>> roots;
  std::vector<std::unique_ptr<Branch>> nested;
  std::optional<PendingStructs> pending;
  std::optional<Bytes> pending_ds;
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

  explicit DocImpl(std::uint64_t c) : client(c) {}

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
      constexpr std::size_t n = 512;
      chunks.push_back(std::make_unique<Item[]>(n));
      Item* base = chunks.back().get();
      for (std::size_t i = n; i-- > 0;) free_items.push_back(base + i);
    }
    Item* p = free_items.back();
    free_items.pop_back();
    return p;
  }
  void release(Item* p) {
    // Reset field by field: cheaper than assigning a fresh Item, and big buffers are freed.
    Content& c = p->content;
    if (c.str.capacity() > 64) std::string().swap(c.str);
    else c.str.clear();
    c.x.reset();
    c.kind = CK::Deleted;
    c.len = 0;
    if (!p->parent_name.empty()) p->parent_name.clear();
    if (!p->parent_sub.empty()) p->parent_sub.clear();
    p->id = ID{};
    p->len = 0;
    p->sk = SK::Item;
    p->deleted = p->keep = p->countable = p->integrated = false;
    p->pk = PK::None;
    p->has_origin = p->has_right_origin = p->has_sub = false;
    p->left = p->right = nullptr;
    p->origin = p->right_origin = p->parent_id = ID{};
    p->parent = nullptr;
    free_items.push_back(p);
  }

  // ------------------------------------------------------------ roots
  Branch* root(std::string_view name) {
    auto it = roots.find(name);
    if (it != roots.end()) return it->second.get();
    auto b = std::make_unique<Branch>();
    b->root_name = std::string(name);
    Branch* raw = b.get();
    roots.emplace(std::string(name), std::move(b));
    return raw;
  }

  // ------------------------------------------------------------ store
  std::uint64_t state(std::uint64_t c) const {
    const StructList* l = find_list(c);
    if (!l || l->empty()) return 0;
    const Item* last = l->back();
    return last->id.clock + last->len;
  }

  StateVector state_vector() const {
    StateVector sv;
    for (const auto& [c, v] : clients)
      if (!v.empty()) sv.emplace_back(c, v.back()->id.clock + v.back()->len);
    std::sort(sv.begin(), sv.end(), [](auto& a, auto& b) { return a.first > b.first; });
    return sv;
  }

  static std::size_t find_index(const StructList& structs, std::uint64_t clock) {
    std::size_t left = 0;
    std::size_t right = structs.size() - 1;
    const Item* mid = structs[right];
    if (mid->id.clock <= clock) {
      if (clock < mid->id.clock + mid->len) return right;
    }
    std::size_t h = structs.hint;
    for (std::size_t k = h > 0 ? h - 1 : 0; k <= h + 1 && k <= right; ++k) {
      const Item* it = structs[k];
      if (it->id.clock <= clock && clock < it->id.clock + it->len) {
        const_cast<StructList&>(structs).hint = k;
        return k;
      }
    }
    std::size_t midindex = 0;
    std::uint64_t denom = mid->id.clock + mid->len - 1;
    if (denom > 0 && clock < denom) {
      midindex = static_cast<std::size_t>((static_cast<double>(clock) / static_cast<double>(denom)) * static_cast<double>(right));
      if (midindex > right) midindex = right;
    } else if (denom > 0) {
      midindex = right;
    }
    while (left <= right) {
      mid = structs[midindex];
      std::uint64_t mc = mid->id.clock;
      if (mc <= clock) {
        if (clock < mc + mid->len) {
          const_cast<StructList&>(structs).hint = midindex;
          return midindex;
        }
        left = midindex + 1;
      } else {
        if (midindex == 0) break;
        right = midindex - 1;
      }
      midindex = (left + right) / 2;
    }
    throw DecodeError{"internal: struct not found"};
  }

  

  Item* get_item(ID id) {
    auto& s = list(id.client);
    return s[find_index(s, id.clock)];
  }

  void add_struct(Item* it) {
    auto& s = list(it->id.client);
    if (!s.empty()) {
      const Item* last = s.back();
      if (last->id.clock + last->len != it->id.clock) throw DecodeError{"internal: struct store out of order"};
    }
    s.push_back(it);
  }

  // ------------------------------------------------------------ splitting
  Item* split_item(Item* left, std::uint64_t diff) {
    Item* right = alloc();
    right->id = ID{left->id.client, left->id.clock + diff};
    right->sk = SK::Item;
    right->left = left;
    right->has_origin = true;
    right->origin = ID{left->id.client, left->id.clock + diff - 1};
    right->right = left->right;
    right->has_right_origin = left->has_right_origin;
    right->right_origin = left->right_origin;
    right->pk = left->pk;
    right->parent = left->parent;
    right->parent_id = left->parent_id;
    if (!left->parent_name.empty()) right->parent_name = left->parent_name;
    right->has_sub = left->has_sub;
    if (!left->parent_sub.empty()) right->parent_sub = left->parent_sub;
    Content& lc = left->content;
    if (lc.kind == CK::String && lc.str.size() == lc.len) {
      // One byte per unit: split the bytes in place, into the pooled item's own buffer.
      right->content.kind = CK::String;
      right->content.len = lc.len - diff;
      right->content.str.assign(lc.str, static_cast<std::size_t>(diff));
      lc.str.resize(static_cast<std::size_t>(diff));
      lc.len = diff;
    } else {
      right->content = lc.splice(diff);
    }
    right->len = right->content.len;
    right->countable = left->countable;
    right->deleted = left->deleted;
    right->keep = left->keep;
    right->integrated = true;
    left->right = right;
    if (right->right) right->right->left = right;
    if (txn) txn->merge_structs.push_back(right);
    if (right->has_sub && right->right == nullptr && right->parent) right->parent->map[right->parent_sub] = right;
    left->len = diff;
    return right;
  }

  Item* get_item_clean_start(ID id) {
    auto& s = list(id.client);
    std::size_t idx = find_index(s, id.clock);
    Item* it = s[idx];
    if (it->id.clock < id.clock && it->sk == SK::Item) {
      Item* r = split_item(it, id.clock - it->id.clock);
      s.insert(idx + 1, r);
      return r;
    }
    return it;
  }

  Item* get_item_clean_end(ID id) {
    auto& s = list(id.client);
    std::size_t idx = find_index(s, id.clock);
    Item* it = s[idx];
    if (id.clock != it->id.clock + it->len - 1 && it->sk != SK::GC) {
      Item* r = split_item(it, id.clock - it->id.clock + 1);
      s.insert(idx + 1, r);
    }
    return it;
  }

  // ------------------------------------------------------------ map change tracking
  static std::optional<std::string> string_value(const Item* it) {
    if (!it || it->sk != SK::Item || it->deleted) return std::nullopt;
    const Content& c = it->content;
    if (c.kind == CK::Any && c.x && !c.x->any.empty() && c.x->any.back().tag == Any::Tag::String) return c.x->any.back().str;
    if (c.kind == CK::String) return c.str;
    return std::nullopt;
  }
  static OldValue snapshot(Branch* b, const std::string& key) {
    OldValue o;
    auto it = b->map.find(key);
    if (it != b->map.end()) {
      o.has_item = true;
      o.last = it->second->last_id();
      o.present = !it->second->deleted;
      o.value = string_value(it->second);
    }
    return o;
  }
  void note_map_change(Item* it) {
    if (!txn || !it->has_sub || !it->parent || it->parent->item != nullptr) return;
    Branch* b = it->parent;
    bool observed = false;
    for (const auto& o : map_observers)
      if (o.branch == b) observed = true;
    if (!observed) return;
    auto& m = txn->map_changes[b];
    if (m.find(it->parent_sub) == m.end()) m.emplace(it->parent_sub, snapshot(b, it->parent_sub));
  }

  // ------------------------------------------------------------ deletion
  static void add_to_ds(DeleteSet& ds, std::uint64_t client, std::uint64_t clock, std::uint64_t len) {
    ds[client].push_back({clock, len});
  }

  // Marks one item deleted (no recursion into nested types).
  void mark_deleted(Item* it) {
    note_map_change(it);
    Branch* p = it->parent;
    if (it->countable && !it->has_sub && p) {
      p->length -= it->len;
      p->bytes -= it->bytes();
    }
    if (p && !local_text_op) p->markers.clear();
    it->deleted = true;
    add_to_ds(txn->ds, it->id.client, it->id.clock, it->len);
  }

  void delete_item(Item* it) {
    if (it->deleted || it->sk != SK::Item) return;
    mark_deleted(it);
    if (it->content.kind != CK::Type || !it->content.x || !it->content.x->branch) return;
    // Children of a deleted type are deleted too, depth first as Yjs does, without recursion.
    struct Frame {
      Branch* b;
      Item* cur;
      bool in_map;
      std::map<std::string, Item*, std::less<>>::iterator mit;
    };
    std::vector<Frame> stack;
    Branch* b0 = it->content.x->branch;
    stack.push_back({b0, b0->start, false, {}});
    while (!stack.empty()) {
      Frame& f = stack.back();
      Item* child = nullptr;
      if (!f.in_map) {
        if (f.cur) {
          child = f.cur;
          f.cur = f.cur->right;
        } else {
          f.in_map = true;
          f.mit = f.b->map.begin();
          continue;
        }
      } else {
        if (f.mit == f.b->map.end()) {
          stack.pop_back();
          continue;
        }
        child = f.mit->second;
        ++f.mit;
      }
      if (child->sk != SK::Item) continue;
      if (!child->deleted) {
        mark_deleted(child);
        if (child->content.kind == CK::Type && child->content.x && child->content.x->branch) {
          Branch* cb = child->content.x->branch;
          stack.push_back({cb, cb->start, false, {}});
        }
      } else if (child->id.clock < txn->before_of(child->id.client)) {
        txn->merge_structs.push_back(child);
      }
    }
  }

  // ------------------------------------------------------------ garbage collection
  void replace_struct(Item* old, Item* repl) {
    auto& s = list(old->id.client);
    s[find_index(s, old->id.clock)] = repl;
  }

  void gc_item(Item* it) {
    // it is deleted and its parent lives on: the content is dropped, children become GC.
    if (it->content.kind == CK::Type && it->content.x && it->content.x->branch) {
      std::vector<Branch*> branches{it->content.x->branch};
      while (!branches.empty()) {
        Branch* b = branches.back();
        branches.pop_back();
        std::vector<Item*> victims;
        for (Item* c = b->start; c; c = c->right) victims.push_back(c);
        for (auto& [k, v] : b->map)
          for (Item* c = v; c; c = c->left) victims.push_back(c);
        b->start = nullptr;
        b->map.clear();
        b->markers.clear();
        for (Item* c : victims) {
          if (c->sk != SK::Item) continue;
          if (c->content.kind == CK::Type && c->content.x && c->content.x->branch) branches.push_back(c->content.x->branch);
          Item* g = alloc();
          g->id = c->id;
          g->len = c->len;
          g->sk = SK::GC;
          g->deleted = true;
          g->integrated = true;
          replace_struct(c, g);
          c->sk = SK::GC;  // no longer a live item for anyone still holding it
          graveyard.push_back(c);
        }
      }
    }
    it->content = make_deleted(it->len);
  }

  void try_gc_delete_set(const DeleteSet& ds) {
    for (const auto& [client, dels] : ds) {
      StructList* sl = find_list(client);
      if (!sl) continue;
      for (std::size_t di = dels.size(); di-- > 0;) {
        const DeleteRange& d = dels[di];
        std::uint64_t end = d.clock + d.len;
        auto& structs = *sl;
        if (structs.empty() || d.clock >= state(client)) continue;
        for (std::size_t si = find_index(structs, d.clock); si < structs.size() && structs[si]->id.clock < end; ++si) {
          Item* s = structs[si];
          if (s->sk == SK::Item && s->deleted && !s->keep) gc_item(s);
        }
      }
    }
  }

  bool merge_with(Item* left, Item* right) {
    if (left->sk == SK::Item) {
      if (!(right->has_origin && right->origin == left->last_id() && left->right == right &&
            left->has_right_origin == right->has_right_origin &&
            (!left->has_right_origin || left->right_origin == right->right_origin) &&
            left->id.client == right->id.client && left->id.clock + left->len == right->id.clock &&
            left->deleted == right->deleted && left->content.can_merge(right->content)))
        return false;
      Branch* p = left->parent;
      if (p) {
        for (auto& m : p->markers) {
          if (m.p == right) {
            m.p = left;
            if (!left->deleted && left->countable) m.index -= left->bytes();
          }
        }
      }
      left->content.merge(std::move(right->content));
      if (right->keep) left->keep = true;
      left->right = right->right;
      if (left->right) left->right->left = left;
      left->len += right->len;
      return true;
    }
    left->len += right->len;  // GC
    return true;
  }

  std::size_t try_merge_with_lefts(StructList& structs, std::size_t pos) {
    Item* right = structs[pos];
    Item* left = structs[pos - 1];
    std::size_t i = pos;
    for (; i > 0;) {
      if (left->deleted == right->deleted && left->sk == right->sk) {
        if (merge_with(left, right)) {
          if (right->sk == SK::Item && right->has_sub && right->parent) {
            auto it = right->parent->map.find(right->parent_sub);
            if (it != right->parent->map.end() && it->second == right) it->second = left;
          }
          graveyard.push_back(right);
          right = left;
          --i;
          if (i == 0) break;
          left = structs[i - 1];
          continue;
        }
      }
      break;
    }
    std::size_t merged = pos - i;
    if (merged) structs.erase(pos + 1 - merged, pos + 1);
    return merged;
  }

  void try_merge_delete_set(const DeleteSet& ds) {
    for (const auto& [client, dels] : ds) {
      StructList* sl = find_list(client);
      if (!sl) continue;
      auto& structs = *sl;
      for (std::size_t di = dels.size(); di-- > 0;) {
        const DeleteRange& d = dels[di];
        if (structs.empty()) break;
        std::uint64_t last = d.clock + d.len - 1;
        if (d.len == 0 || last >= state(client)) {
          if (d.clock >= state(client)) continue;
          last = state(client) - 1;
        }
        std::size_t most_right = std::min(structs.size() - 1, 1 + find_index(structs, last));
        std::size_t si = most_right;
        while (si > 0 && structs[si]->id.clock >= d.clock) {
          std::size_t m = try_merge_with_lefts(structs, si);
          if (m + 1 > si) break;
          si -= 1 + m;
        }
      }
    }
  }

  // ------------------------------------------------------------ integration
  std::optional<std::uint64_t> get_missing(Item* it) {
    if (it->sk != SK::Item) return std::nullopt;
    if (it->has_origin && (it->origin.client != it->id.client || true) && it->origin.clock >= state(it->origin.client))
      return it->origin.client;
    if (it->has_right_origin && it->right_origin.clock >= state(it->right_origin.client)) return it->right_origin.client;
    if (it->pk == PK::Id && it->parent_id.clock >= state(it->parent_id.client)) return it->parent_id.client;

    if (it->has_origin) {
      it->left = get_item_clean_end(it->origin);
      it->origin = it->left->last_id();
    }
    if (it->has_right_origin) {
      it->right = get_item_clean_start(it->right_origin);
      it->right_origin = it->right->id;
    }
    if ((it->left && it->left->sk == SK::GC) || (it->right && it->right->sk == SK::GC)) {
      it->pk = PK::None;
      it->parent = nullptr;
    } else if (it->pk == PK::None) {
      Item* src = (it->left && it->left->sk == SK::Item) ? it->left : (it->right && it->right->sk == SK::Item) ? it->right : nullptr;
      if (src) {
        it->pk = src->pk;
        it->parent = src->parent;
        it->has_sub = src->has_sub;
        it->parent_sub = src->parent_sub;
      }
    } else if (it->pk == PK::Id) {
      Item* p = get_item(it->parent_id);
      if (p->sk == SK::Item && p->content.kind == CK::Type && p->content.x && p->content.x->branch) {
        it->pk = PK::Branch;
        it->parent = p->content.x->branch;
      } else {
        it->pk = PK::None;
        it->parent = nullptr;
      }
    } else if (it->pk == PK::Root) {
      it->pk = PK::Branch;
      it->parent = root(it->parent_name);
    }
    if (it->pk != PK::Branch) {
      it->pk = PK::None;
      it->parent = nullptr;
    }
    return std::nullopt;
  }

  static bool same_id(bool ha, const ID& a, bool hb, const ID& b) { return ha == hb && (!ha || a == b); }

  void integrate(Item* it, std::uint64_t offset) {
    it->integrated = true;
    if (it->sk == SK::GC) {
      if (offset > 0) {
        it->id.clock += offset;
        it->len -= offset;
      }
      add_struct(it);
      return;
    }
    if (offset > 0) {
      it->id.clock += offset;
      it->left = get_item_clean_end(ID{it->id.client, it->id.clock - 1});
      it->origin = it->left->last_id();
      it->has_origin = true;
      it->content = it->content.splice(offset);
      it->len = it->content.len;
    }
    Branch* parent = it->pk == PK::Branch ? it->parent : nullptr;
    if (!parent) {
      it->sk = SK::GC;
      it->content = Content{};
      it->deleted = true;
      it->left = it->right = nullptr;
      add_struct(it);
      return;
    }
    if (it->has_sub) note_map_change(it);
    if ((!it->left && (!it->right || it->right->left != nullptr)) || (it->left && it->left->right != it->right)) {
      Item* left = it->left;
      Item* o;
      if (left) {
        o = left->right;
      } else if (it->has_sub) {
        auto f = parent->map.find(it->parent_sub);
        o = f == parent->map.end() ? nullptr : f->second;
        while (o && o->left) o = o->left;
      } else {
        o = parent->start;
      }
      std::unordered_set<Item*> conflicting;
      std::unordered_set<Item*> before_origin;
      while (o && o != it->right) {
        before_origin.insert(o);
        conflicting.insert(o);
        if (same_id(it->has_origin, it->origin, o->has_origin, o->origin)) {
          if (o->id.client < it->id.client) {
            left = o;
            conflicting.clear();
          } else if (same_id(it->has_right_origin, it->right_origin, o->has_right_origin, o->right_origin)) {
            break;
          }
        } else if (o->has_origin && before_origin.count(get_item(o->origin))) {
          if (!conflicting.count(get_item(o->origin))) {
            left = o;
            conflicting.clear();
          }
        } else {
          break;
        }
        o = o->right;
      }
      it->left = left;
    }
    if (it->left) {
      it->right = it->left->right;
      it->left->right = it;
    } else {
      Item* r;
      if (it->has_sub) {
        auto f = parent->map.find(it->parent_sub);
        r = f == parent->map.end() ? nullptr : f->second;
        while (r && r->left) r = r->left;
      } else {
        r = parent->start;
        parent->start = it;
      }
      it->right = r;
    }
    if (it->right) {
      it->right->left = it;
    } else if (it->has_sub) {
      parent->map[it->parent_sub] = it;
      if (it->left) delete_item(it->left);
    }
    if (!it->has_sub && it->countable && !it->deleted) {
      parent->length += it->len;
      parent->bytes += it->bytes();
    }
    if (!local_text_op) parent->markers.clear();
    add_struct(it);
    // content integration
    switch (it->content.kind) {
      case CK::Type: {
        auto b = std::make_unique<Branch>();
        b->item = it;
        b->type_ref = it->content.x->type_ref;
        it->content.x->branch = b.get();
        nested.push_back(std::move(b));
        break;
      }
      case CK::Deleted:
        add_to_ds(txn->ds, it->id.client, it->id.clock, it->content.len);
        it->deleted = true;
        break;
      case CK::Format:
        parent->has_formatting = true;
        parent->markers.clear();
        break;
      default: break;
    }
    if ((parent->item && parent->item->deleted) || (it->has_sub && it->right)) delete_item(it);
  }

  // ------------------------------------------------------------ writing structs
  void write_structs(Writer& w, const StructList& structs, std::uint64_t client, std::uint64_t clock) const {
    clock = std::max(clock, structs[0]->id.clock);
    std::size_t start = find_index(structs, clock);
    w.varuint(structs.size() - start);
    w.varuint(client);
    w.varuint(clock);
    structs[start]->write(w, clock - structs[start]->id.clock);
    for (std::size_t i = start + 1; i < structs.size(); ++i) structs[i]->write(w, 0);
  }

  // Yjs writeClientsStructs: `sv` gives what the receiver has (unsorted is fine).
  void write_clients_structs(Writer& w, const StateVector& sv) const {
    StateVector sm;
    for (const auto& [c, k] : sv)
      if (state(c) > k) sm.emplace_back(c, k);
    for (const auto& [c, v] : clients) {
      if (v.empty()) continue;
      bool has = false;
      for (const auto& [sc, sk] : sv)
        if (sc == c) has = true;
      if (!has) sm.emplace_back(c, 0);
    }
    std::sort(sm.begin(), sm.end(), [](auto& a, auto& b) { return a.first > b.first; });
    w.varuint(sm.size());
    for (const auto& [c, k] : sm) write_structs(w, clients.at(c), c, k);
  }

  DeleteSet delete_set_from_store() const {
    DeleteSet ds;
    for (const auto& [c, structs] : clients) {
      std::vector<DeleteRange> items;
      for (std::size_t i = 0; i < structs.size(); ++i) {
        if (!structs[i]->is_deleted()) continue;
        std::uint64_t clock = structs[i]->id.clock;
        std::uint64_t len = structs[i]->len;
        while (i + 1 < structs.size() && structs[i + 1]->is_deleted()) len += structs[++i]->len;
        items.push_back({clock, len});
      }
      if (!items.empty()) ds[c] = std::move(items);
    }
    return ds;
  }

  Bytes encode_state_as_update(const StateVector& sv) const {
    Writer w;
    write_clients_structs(w, sv);
    write_delete_set(w, delete_set_from_store());
    if (!pending && !pending_ds) return std::move(w.buf);
    std::vector<Bytes> parts;
    parts.push_back(std::move(w.buf));
    if (pending_ds) parts.push_back(*pending_ds);
    if (pending) parts.push_back(diff_update_impl(pending->update, sv));
    std::vector<const Bytes*> ptrs;
    for (auto& p : parts) ptrs.push_back(&p);
    return merge_updates_impl(ptrs);
  }

  // ------------------------------------------------------------ transactions
  void begin(bool local) {
    if (spare_txn) {
      txn = std::move(spare_txn);
      txn->before.clear();
      txn->ds.clear();
      txn->merge_structs.clear();
      txn->map_changes.clear();
    } else {
      txn = std::make_unique<Txn>();
    }
    txn->local = local;
    for (const auto& [c, v] : clients)
      if (!v.empty()) txn->before.emplace_back(c, v.back()->id.clock + v.back()->len);
  }

  void commit() {
    local_text_op = false;  // also after an edit that stopped half way
    Txn& t = *txn;
    sort_and_merge(t.ds);
    StateVector& after = after_buf;
    after.clear();
    for (const auto& [c, v] : clients)
      if (!v.empty()) after.emplace_back(c, v.back()->id.clock + v.back()->len);

    // Observer data is taken before deleted content is collected.
    std::vector<std::pair<MapObserver, std::vector<KeyChange>>> map_calls;
    for (auto& [branch, keys] : t.map_changes) {
      std::vector<KeyChange> changes;
      for (auto& [key, old] : keys) {
        OldValue now = snapshot(branch, key);
        bool same = old.present == now.present && old.value == now.value &&
                    (!old.present || (old.has_item == now.has_item && old.last == now.last));
        if (same) continue;
        KeyChange kc;
        kc.key = key;
        kc.old_present = old.present;
        kc.new_present = now.present;
        kc.old_value = old.present ? old.value : std::nullopt;
        kc.new_value = now.present ? now.value : std::nullopt;
        changes.push_back(std::move(kc));
      }
      if (changes.empty()) continue;
      for (const auto& o : map_observers)
        if (o.branch == branch) map_calls.emplace_back(o.fn, changes);
    }

    if (gc) try_gc_delete_set(t.ds);
    try_merge_delete_set(t.ds);
    for (const auto& [c, clock] : after) {
      std::uint64_t before_clock = t.before_of(c);
      if (before_clock == clock) continue;
      auto& structs = list(c);
      std::size_t first = std::max<std::size_t>(find_index(structs, before_clock), 1);
      for (std::size_t i = structs.size() - 1; i >= first && i > 0;) {
        std::size_t m = try_merge_with_lefts(structs, i);
        if (i < 1 + m) break;
        i -= 1 + m;
      }
    }
    for (std::size_t k = t.merge_structs.size(); k-- > 0;) {
      ID id = t.merge_structs[k]->id;
      StructList* sl = find_list(id.client);
      if (!sl || sl->empty()) continue;
      auto& structs = *sl;
      std::size_t pos = find_index(structs, id.clock);
      if (pos + 1 < structs.size()) {
        if (try_merge_with_lefts(structs, pos + 1) > 1) continue;
      }
      if (pos > 0) try_merge_with_lefts(structs, pos);
    }

    Bytes update;
    bool has_update = false;
    if (!update_observers.empty()) {
      bool changed = !t.ds.empty();
      if (!changed) {
        for (const auto& [c, k] : after)
          if (t.before_of(c) != k || !t.before_has(c)) changed = true;
      }
      if (changed) {
        Writer w;
        write_clients_structs(w, t.before);
        write_delete_set(w, t.ds);
        update = std::move(w.buf);
        has_update = true;
      }
    }
    TransactionInfo info;
    info.local = t.local;
    spare_txn = std::move(txn);
    for (Item* g : graveyard) release(g);
    graveyard.clear();

    for (auto& [fn, changes] : map_calls) fn(changes, info);
    if (has_update) {
      auto observers = update_observers;
      for (auto& [id, fn] : observers) fn(update, info);
    }
  }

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

  // ------------------------------------------------------------ applying updates
  struct Refs {
    std::vector<Item*> refs;
    std::size_t i = 0;
    bool removed = false;
  };

  // Yjs integrateStructs. Returns the encoded rest (structs that cannot be integrated yet).
  std::optional<PendingStructs> integrate_structs(std::map<std::uint64_t, Refs>& client_refs) {
    std::vector<Item*> stack;
    std::vector<std::uint64_t> ids;
    for (auto& [c, r] : client_refs) ids.push_back(c);  // ascending
    if (ids.empty()) return std::nullopt;
    auto next_target = [&]() -> Refs* {
      if (ids.empty()) return nullptr;
      Refs* t = &client_refs.at(ids.back());
      while (t->refs.size() == t->i) {
        ids.pop_back();
        if (ids.empty()) return nullptr;
        t = &client_refs.at(ids.back());
      }
      return t;
    };
    Refs* cur = next_target();
    if (!cur) return std::nullopt;

    std::map<std::uint64_t, std::vector<Item*>> rest;
    std::map<std::uint64_t, std::uint64_t> missing_sv;
    auto update_missing = [&](std::uint64_t c, std::uint64_t clock) {
      auto it = missing_sv.find(c);
      if (it == missing_sv.end() || it->second > clock) missing_sv[c] = clock;
    };
    Item* head = cur->refs[cur->i++];
    std::unordered_map<std::uint64_t, std::uint64_t> local_state;

    auto add_stack_to_rest = [&]() {
      for (Item* item : stack) {
        std::uint64_t c = item->id.client;
        auto f = client_refs.find(c);
        if (f != client_refs.end() && !f->second.removed) {
          Refs& inapplicable = f->second;
          inapplicable.i--;
          rest[c] = std::vector<Item*>(inapplicable.refs.begin() + static_cast<std::ptrdiff_t>(inapplicable.i),
                                       inapplicable.refs.end());
          // kept (emptied) rather than erased: the current target may still point at it
          inapplicable.refs.clear();
          inapplicable.i = 0;
          inapplicable.removed = true;
        } else {
          rest[c] = std::vector<Item*>{item};
        }
        ids.erase(std::remove(ids.begin(), ids.end(), c), ids.end());
      }
      stack.clear();
    };

    while (true) {
      if (head->sk != SK::Skip) {
        std::uint64_t c = head->id.client;
        auto ls = local_state.find(c);
        std::uint64_t local_clock = ls != local_state.end() ? ls->second : (local_state[c] = state(c));
        if (local_clock < head->id.clock) {
          stack.push_back(head);
          update_missing(c, head->id.clock - 1);
          add_stack_to_rest();
        } else {
          std::uint64_t offset = local_clock - head->id.clock;
          auto missing = get_missing(head);
          if (missing) {
            stack.push_back(head);
            auto f = client_refs.find(*missing);
            if (f == client_refs.end() || f->second.refs.size() == f->second.i) {
              update_missing(*missing, state(*missing));
              add_stack_to_rest();
            } else {
              head = f->second.refs[f->second.i++];
              continue;
            }
          } else if (offset == 0 || offset < head->len) {
            integrate(head, offset);
            local_state[c] = head->id.clock + head->len;
          }
        }
      }
      if (!stack.empty()) {
        head = stack.back();
        stack.pop_back();
      } else if (cur && cur->i < cur->refs.size()) {
        head = cur->refs[cur->i++];
      } else {
        cur = next_target();
        if (!cur) break;
        head = cur->refs[cur->i++];
      }
    }
    if (rest.empty()) return std::nullopt;
    Writer w;
    w.varuint(rest.size());
    for (auto it = rest.rbegin(); it != rest.rend(); ++it) {
      const auto& structs = it->second;
      w.varuint(structs.size());
      w.varuint(it->first);
      w.varuint(structs[0]->id.clock);
      for (const Item* s : structs) s->write(w, 0);
    }
    w.varuint(0);
    PendingStructs p;
    p.missing = std::move(missing_sv);
    p.update = std::move(w.buf);
    return p;
  }

  // Yjs readAndApplyDeleteSet; returns the encoded part that refers to unknown structs.
  std::optional<Bytes> apply_delete_set(const std::vector<std::pair<std::uint64_t, std::vector<DeleteRange>>>& raw) {
    DeleteSet unapplied;
    for (const auto& [client, ranges] : raw) {
      std::uint64_t st = state(client);
      for (const auto& d : ranges) {
        std::uint64_t clock = d.clock;
        std::uint64_t end = d.clock + d.len;
        if (clock < st) {
          if (st < end) add_to_ds(unapplied, client, st, end - st);
          auto& structs = list(client);
          std::size_t index = find_index(structs, clock);
          Item* s = structs[index];
          if (!s->is_deleted() && s->id.clock < clock) {
            Item* r = split_item(s, clock - s->id.clock);
            structs.insert(index + 1, r);
            ++index;
          }
          while (index < structs.size()) {
            s = structs[index++];
            if (s->id.clock < end) {
              if (!s->is_deleted()) {
                if (end < s->id.clock + s->len) {
                  Item* r = split_item(s, end - s->id.clock);
                  structs.insert(index, r);
                }
                delete_item(s);
              }
            } else {
              break;
            }
          }
        } else {
          add_to_ds(unapplied, client, clock, end - clock);
        }
      }
    }
    if (unapplied.empty()) return std::nullopt;
    Writer w;
    w.varuint(0);
    write_delete_set(w, unapplied);
    return std::move(w.buf);
  }

  // One readUpdate pass over a decoded update, inside the open transaction.
  bool read_update(DecodedUpdate& u) {
    std::map<std::uint64_t, Refs> client_refs;
    std::vector<Item*> all;
    for (auto& sec : u.sections) {
      Refs r;
      r.refs.reserve(sec.structs.size());
      for (auto& s : sec.structs) {
        Item* it = alloc();
        *it = std::move(s);
        r.refs.push_back(it);
        all.push_back(it);
        if (it->sk == SK::Item && it->pk == PK::Root) root(it->parent_name);
      }
      client_refs[sec.client] = std::move(r);  // a later section of the same client wins
    }
    bool retry = false;
    auto rest = integrate_structs(client_refs);
    if (pending) {
      for (const auto& [c, clock] : pending->missing) {
        if (clock < state(c)) {
          retry = true;
          break;
        }
      }
      if (rest) {
        for (const auto& [c, clock] : rest->missing) {
          auto it = pending->missing.find(c);
          if (it == pending->missing.end() || it->second > clock) pending->missing[c] = clock;
        }
        std::vector<const Bytes*> two{&pending->update, &rest->update};
        pending->update = merge_updates_impl(two);
      }
    } else {
      pending = std::move(rest);
    }
    for (Item* it : all)
      if (!it->integrated) release(it);

    auto ds_rest = apply_delete_set(u.ds_raw);
    if (pending_ds) {
      DecodedUpdate pd = decode_update(pending_ds->data(), pending_ds->size());
      auto ds_rest2 = apply_delete_set(pd.ds_raw);
      if (ds_rest && ds_rest2) {
        std::vector<const Bytes*> two{&*ds_rest, &*ds_rest2};
        pending_ds = merge_updates_impl(two);
      } else if (ds_rest) {
        pending_ds = std::move(ds_rest);
      } else {
        pending_ds = std::move(ds_rest2);
      }
    } else {
      pending_ds = std::move(ds_rest);
    }
    return retry;
  }

  void apply(const Bytes& bytes) {
    DecodedUpdate u = decode_update(bytes.data(), bytes.size());
    with_txn(false, [&] {
      bool retry = read_update(u);
      if (retry) {
        Bytes again = std::move(pending->update);
        pending.reset();
        DecodedUpdate u2 = decode_update(again.data(), again.size());
        read_update(u2);
      }
    });
  }

  // ------------------------------------------------------------ text
  struct Pos {
    Item* left = nullptr;
    Item* right = nullptr;
    std::uint64_t index = 0;
  };

  Marker* closest_marker(Branch* b, std::uint64_t target) {
    Marker* best = nullptr;
    std::uint64_t best_d = target;  // distance from the start
    for (auto& m : b->markers) {
      std::uint64_t d = m.index > target ? m.index - target : target - m.index;
      if (d < best_d) {
        best = &m;
        best_d = d;
      }
    }
    return best;
  }

  // UTF-16 offset of byte `count` inside a string item; false when inside a character.
  static bool item_u16(const Item* it, std::uint64_t count, std::uint64_t* u) {
    if (it->content.str.size() == it->len) {
      *u = count;
      return true;
    }
    return byte_to_utf16(it->content.str, static_cast<std::size_t>(count), u);
  }

  // Moves `pos` forward to byte `target` without changing anything. Stops at the item that
  // holds `target` (pos.index is then its start); `ok` is false when `target` falls inside
  // a character.
  static void walk(Pos& pos, std::uint64_t target, bool* ok) {
    std::uint64_t count = target - pos.index;
    while (pos.right && count > 0) {
      std::uint64_t n = pos.right->bytes();
      if (count < n) {
        std::uint64_t u = 0;
        if (!item_u16(pos.right, count, &u)) *ok = false;
        return;
      }
      pos.index += n;
      count -= n;
      pos.left = pos.right;
      pos.right = pos.right->right;
    }
  }

  // Walks to byte `target`, starting from the nearest marker.
  Pos locate(Branch* b, std::uint64_t target, bool* ok) {
    *ok = true;
    Pos pos;
    Marker* m = closest_marker(b, target);
    if (m) {
      Item* p = m->p;
      std::uint64_t idx = m->index;
      while (idx > target && p->left) {
        p = p->left;
        idx -= p->bytes();
      }
      if (idx <= target) {
        pos.left = p->left;
        pos.right = p;
        pos.index = idx;
        m->used = ++b->marker_clock;
      } else {
        pos.right = b->start;
      }
    } else {
      pos.right = b->start;
    }
    walk(pos, target, ok);
    return pos;
  }

  // Yjs findPosition over UTF-8 bytes, from a located position: splits the item at `target`.
  void split_at(Pos& pos, std::uint64_t target) {
    std::uint64_t count = target - pos.index;
    if (count > 0 && pos.right) {
      std::uint64_t u = 0;
      item_u16(pos.right, count, &u);
      get_item_clean_start(ID{pos.right->id.client, pos.right->id.clock + u});
      pos.index += pos.right->bytes();
      pos.left = pos.right;
      pos.right = pos.right->right;
    }
  }

  void set_marker(Branch* b, Item* p, std::uint64_t index) {
    if (!p || p->sk != SK::Item) return;
    for (auto& m : b->markers) {
      if (m.p == p) {
        m.index = index;
        m.used = ++b->marker_clock;
        return;
      }
    }
    if (b->markers.size() < kMaxMarkers) {
      b->markers.push_back({p, index, ++b->marker_clock});
      return;
    }
    auto lru = std::min_element(b->markers.begin(), b->markers.end(), [](auto& x, auto& y) { return x.used < y.used; });
    *lru = Marker{p, index, ++b->marker_clock};
  }

  // Typing at the end of this client's newest item: a new item there would be merged into
  // it when the transaction ends (same client, next clock, origin at its last character,
  // same right origin, both live strings), so the text is appended to it right away. Should
  // a later edit of the transaction need the boundary, splitting the item there gives back
  // the very item the insert would have made.
  bool extend_own_item(Branch* b, const Pos& pos, std::uint64_t offset, std::string_view text) {
    Item* l = pos.left;
    if (!l || l->id.client != client || l->sk != SK::Item || l->deleted || l->content.kind != CK::String ||
        l->parent != b || l->pk != PK::Branch || l->has_sub || b->item != nullptr || l->right != pos.right)
      return false;
    if (pos.right ? !(l->has_right_origin && l->right_origin == pos.right->id) : l->has_right_origin) return false;
    StructList& own = list(client);
    if (own.empty() || own.back() != l) return false;
    std::uint64_t start = offset - l->content.str.size();  // byte index of l in the text
    std::uint64_t u = is_ascii(text) ? text.size() : utf16_len(text);
    l->content.str.append(text);
    l->content.len += u;
    l->len += u;
    b->length += u;
    b->bytes += text.size();
    shift_markers_after_insert(b, offset, text.size());
    set_marker(b, l, start);
    return true;
  }

  static void shift_markers_after_insert(Branch* b, std::uint64_t offset, std::uint64_t n) {
    bool drop = false;
    for (auto& m : b->markers) {
      if (m.index > offset) {
        m.index += n;
      } else if (m.index == offset) {
        if (m.p->deleted) {
          m.index = UINT64_MAX;
          drop = true;
        } else {
          m.index += n;
        }
      }
    }
    if (drop) std::erase_if(b->markers, [](const Marker& m) { return m.index == UINT64_MAX; });
  }

  Status text_insert(Branch* b, std::uint64_t offset, std::string_view text) {
    if (!valid_utf8(text)) return Status::failure("text to insert is not valid UTF-8");
    if (offset > b->bytes) return Status::failure("offset " + std::to_string(offset) + " is past the end of the text (" +
                                                  std::to_string(b->bytes) + " bytes)");
    if (text.empty()) return Status{};
    bool ok = true;
    Pos pos = locate(b, offset, &ok);
    if (!ok) return Status::failure("offset " + std::to_string(offset) + " is inside a UTF-8 character");
    with_txn(true, [&] {
      local_text_op = true;
      split_at(pos, offset);
      while (pos.right && pos.right->deleted) {
        pos.left = pos.right;
        pos.right = pos.right->right;
      }
      if (extend_own_item(b, pos, offset, text)) {
        local_text_op = false;
        return;
      }
      Item* it = alloc();
      it->id = ID{client, state(client)};
      it->sk = SK::Item;
      it->left = pos.left;
      if (pos.left) {
        it->has_origin = true;
        it->origin = pos.left->last_id();
      }
      it->right = pos.right;
      if (pos.right) {
        it->has_right_origin = true;
        it->right_origin = pos.right->id;
      }
      it->pk = PK::Branch;
      it->parent = b;
      it->content = make_string(std::string(text));
      it->len = it->content.len;
      it->countable = true;
      integrate(it, 0);
      shift_markers_after_insert(b, offset, text.size());
      set_marker(b, it, offset);
      local_text_op = false;
    });
    return Status{};
  }

  Status text_remove(Branch* b, std::uint64_t offset, std::uint64_t length) {
    if (offset > b->bytes || length > b->bytes - offset)
      return Status::failure("range " + std::to_string(offset) + "+" + std::to_string(length) +
                             " is past the end of the text (" + std::to_string(b->bytes) + " bytes)");
    if (length == 0) return Status{};
    bool ok = true;
    Pos pos = locate(b, offset, &ok);
    Pos probe = pos;
    walk(probe, offset + length, &ok);
    if (!ok) return Status::failure("range " + std::to_string(offset) + "+" + std::to_string(length) +
                                            " does not start and end on UTF-8 character boundaries");
    with_txn(true, [&] {
      local_text_op = true;
      split_at(pos, offset);
      std::uint64_t remaining = length;
      Item* first = nullptr;
      while (remaining > 0 && pos.right) {
        Item* r = pos.right;
        if (r->sk == SK::Item && !r->deleted &&
            (r->content.kind == CK::String || r->content.kind == CK::Embed || r->content.kind == CK::Type)) {
          std::uint64_t n = r->bytes();
          if (remaining < n) {
            std::uint64_t u = 0;
            item_u16(r, remaining, &u);
            get_item_clean_start(ID{r->id.client, r->id.clock + u});
          }
          remaining -= r->bytes();
          if (!first) first = r;
          delete_item(r);
        }
        pos.left = pos.right;
        pos.right = pos.right->right;
      }
      std::uint64_t end = offset + length;
      for (auto& m : b->markers) {
        if (m.index >= end) m.index -= length;
        else if (m.index > offset) m.index = offset;
      }
      if (first) set_marker(b, first, offset);
      local_text_op = false;
    });
    return Status{};
  }

  std::string text_string(const Branch* b) const {
    std::string out;
    out.reserve(static_cast<std::size_t>(b->bytes));
    for (const Item* it = b->start; it; it = it->right)
      if (it->sk == SK::Item && !it->deleted && it->content.kind == CK::String) out += it->content.str;
    return out;
  }

  // ------------------------------------------------------------ map
  void map_set(Branch* b, std::string_view key, std::string_view value) {
    with_txn(true, [&] {
      auto f = b->map.find(key);
      Item* left = f == b->map.end() ? nullptr : f->second;
      Item* it = alloc();
      it->id = ID{client, state(client)};
      it->sk = SK::Item;
      it->left = left;
      if (left) {
        it->has_origin = true;
        it->origin = left->last_id();
      }
      it->pk = PK::Branch;
      it->parent = b;
      it->has_sub = true;
      it->parent_sub = std::string(key);
      it->content.kind = CK::Any;
      Any a;
      a.tag = Any::Tag::String;
      a.str = std::string(value);
      it->content.extra().any.push_back(std::move(a));
      it->content.len = 1;
      it->len = 1;
      it->countable = true;
      integrate(it, 0);
    });
  }

  void map_remove(Branch* b, std::string_view key) {
    auto f = b->map.find(key);
    if (f == b->map.end()) return;
    Item* it = f->second;
    with_txn(true, [&] { delete_item(it); });
  }
};

}  // namespace vorn::ycrdt::detail

// ==================================================================== public API
namespace vorn::ycrdt {

using namespace detail;

namespace {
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
}  // namespace

Doc::Doc(std::uint32_t client_id) : impl_(std::make_unique<DocImpl>(client_id)) {}
Doc::~Doc() = default;
Doc::Doc(Doc&&) noexcept = default;
Doc& Doc::operator=(Doc&&) noexcept = default;

std::uint32_t Doc::client_id() const { return static_cast<std::uint32_t>(impl_->client); }

TextRef Doc::get_text(std::string_view name) { return TextRef(impl_.get(), impl_->root(name)); }
MapRef Doc::get_map(std::string_view name) { return MapRef(impl_.get(), impl_->root(name)); }

void Doc::transact(const std::function<void()>& fn) { impl_->with_txn(true, fn); }

StateVector Doc::state_vector() const { return impl_->state_vector(); }

Bytes Doc::encode_state_vector() const {
  Writer w;
  write_state_vector(w, impl_->state_vector());
  return std::move(w.buf);
}

Result<Bytes> Doc::encode_state_as_update(const Bytes& encoded_state_vector) const {
  try {
    StateVector sv;
    if (!encoded_state_vector.empty()) {
      Reader r(encoded_state_vector);
      sv = read_state_vector(r);
    }
    return impl_->encode_state_as_update(sv);
  } catch (const DecodeError& e) {
    return Result<Bytes>::failure(e.message);
  }
}

Status Doc::apply_update(const Bytes& update) {
  return guarded([&] {
    impl_->apply(update);
    return Status{};
  });
}

bool Doc::has_pending() const { return impl_->pending.has_value() || impl_->pending_ds.has_value(); }
Bytes Doc::pending_structs_update() const { return impl_->pending ? impl_->pending->update : Bytes{}; }
Bytes Doc::pending_delete_set_update() const { return impl_->pending_ds ? *impl_->pending_ds : Bytes{}; }

SubscriptionId Doc::observe_updates(UpdateObserver fn) {
  SubscriptionId id = impl_->next_sub++;
  impl_->update_observers.emplace_back(id, std::move(fn));
  return id;
}

SubscriptionId Doc::observe_map(std::string_view name, MapObserver fn) {
  SubscriptionId id = impl_->next_sub++;
  impl_->map_observers.push_back({id, impl_->root(name), std::move(fn)});
  return id;
}

void Doc::unobserve(SubscriptionId id) {
  std::erase_if(impl_->update_observers, [&](auto& p) { return p.first == id; });
  std::erase_if(impl_->map_observers, [&](auto& o) { return o.id == id; });
}

Status TextRef::insert(std::uint64_t offset, std::string_view text) {
  return guarded([&] { return doc_->text_insert(branch_, offset, text); });
}
Status TextRef::remove(std::uint64_t offset, std::uint64_t length) {
  return guarded([&] { return doc_->text_remove(branch_, offset, length); });
}
std::string TextRef::to_string() const { return doc_->text_string(branch_); }
std::uint64_t TextRef::byte_length() const { return branch_->bytes; }
std::uint64_t TextRef::utf16_length() const { return branch_->length; }

Status MapRef::set(std::string_view key, std::string_view value) {
  if (!valid_utf8(key) || !valid_utf8(value)) return Status::failure("map key and value must be valid UTF-8");
  return guarded([&] {
    doc_->map_set(branch_, key, value);
    return Status{};
  });
}
std::optional<std::string> MapRef::get(std::string_view key) const {
  auto f = branch_->map.find(key);
  if (f == branch_->map.end()) return std::nullopt;
  return DocImpl::string_value(f->second);
}
bool MapRef::contains(std::string_view key) const {
  auto f = branch_->map.find(key);
  return f != branch_->map.end() && f->second->sk == SK::Item && !f->second->deleted;
}
void MapRef::remove(std::string_view key) { doc_->map_remove(branch_, key); }
std::vector<std::pair<std::string, std::string>> MapRef::entries() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, it] : branch_->map) {
    auto v = DocImpl::string_value(it);
    if (v) out.emplace_back(k, std::move(*v));
  }
  return out;
}
std::vector<std::string> MapRef::keys() const {
  std::vector<std::string> out;
  for (const auto& [k, it] : branch_->map)
    if (it->sk == SK::Item && !it->deleted) out.push_back(k);
  return out;
}
std::size_t MapRef::size() const { return keys().size(); }

}  // namespace vorn::ycrdt

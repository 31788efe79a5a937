// The struct store: the item pool, root types, struct lookup by id, splitting items, and
// encoding the store as an update.
#include <algorithm>

#include "internal.hpp"

namespace vorn::ycrdt::detail {

// Clears a struct and puts it on free_items. Nothing here unlinks it from its neighbours or from
// its client's list, so that must have happened before.
void DocImpl::release(Item* p) {
  // Reset field by field: cheaper than assigning a fresh Item, and big buffers are freed.
  Content& c = p->content;
  // clear() keeps the buffer and swapping with an empty string gives it up, so a reused struct can
  // take a short text without allocating.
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

// The branch is created on first request. It is held by unique_ptr, so the returned pointer stays
// valid while further roots are added.
Branch* DocImpl::root(std::string_view name) {
  auto it = roots.find(name);
  if (it != roots.end()) return it->second.get();
  auto b = std::make_unique<Branch>();
  b->root_name = std::string(name);
  Branch* raw = b.get();
  roots.emplace(std::string(name), std::move(b));
  return raw;
}

// Gives the next free clock per client, which is the end of its last struct: one at clock 7 with
// length 3 gives 10. This works because add_struct lets no gap into a list. Higher client ids come
// first.
StateVector DocImpl::state_vector() const {
  StateVector sv;
  for (const auto& [c, v] : clients)
    if (!v.empty()) sv.emplace_back(c, v.back()->id.clock + v.back()->len);
  std::sort(sv.begin(), sv.end(), [](auto& a, auto& b) { return a.first > b.first; });
  return sv;
}

// Returns the index of the struct that covers `clock` and throws when there is none. The list must
// not be empty, since size() - 1 would wrap. The last struct is tried first, then the neighbours
// of the previous hit, then a binary search.
std::size_t DocImpl::find_index(const StructList& structs, std::uint64_t clock) {
  std::size_t left = 0;
  std::size_t right = structs.size() - 1;
  const Item* mid = structs[right];
  if (mid->id.clock <= clock) {
    if (clock < mid->id.clock + mid->len) return right;
  }
  // The hint is only a cache, which is why it may be changed through a const list. Inserts can
  // leave it out of date, but each candidate is checked against the clock before it is returned.
  std::size_t h = structs.hint;
  for (std::size_t k = h > 0 ? h - 1 : 0; k <= h + 1 && k <= right; ++k) {
    const Item* it = structs[k];
    if (it->id.clock <= clock && clock < it->id.clock + it->len) {
      const_cast<StructList&>(structs).hint = k;
      return k;
    }
  }
  std::size_t midindex = 0;
  // The first probe is placed in proportion to the clock, as if structs were evenly long: with
  // right = 10 and 99 as the last clock, clock 50 gives 50/99*10, so index 5. Later probes halve
  // the range.
  std::uint64_t denom = mid->id.clock + mid->len - 1;
  if (denom > 0 && clock < denom) {
    midindex = static_cast<std::size_t>((static_cast<double>(clock) / static_cast<double>(denom)) *
                                        static_cast<double>(right));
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
      // The indices are unsigned, so midindex - 1 would wrap here; the clock lies before the first
      // struct and the search ends in the throw.
      if (midindex == 0) break;
      right = midindex - 1;
    }
    midindex = (left + right) / 2;
  }
  throw DecodeError{"internal: struct not found"};
}

// The struct returned covers id but may begin before it; the get_item_clean_* methods split where
// an exact boundary is needed.
Item* DocImpl::get_item(ID id) {
  auto& s = list(id.client);
  return s[find_index(s, id.clock)];
}

void DocImpl::add_struct(Item* it) {
  auto& s = list(it->id.client);
  if (!s.empty()) {
    const Item* last = s.back();
    // Each struct must begin where the one before it ended. find_index and state_vector depend on
    // lists without gaps.
    if (last->id.clock + last->len != it->id.clock) throw DecodeError{"internal: struct store out of order"};
  }
  s.push_back(it);
  if (pending || pending_ds) grown.insert(it->id.client);
}

// Cuts `left` after `diff` clocks and returns the rest, linked in as its right neighbour. An item
// at clock 10 with length 5 and diff 2 keeps 10 and 11; the new one starts at 12 with length 3 and
// origin 11. `diff` must lie strictly inside the item, and the caller must insert the result into
// the client's list right after `left`.
Item* DocImpl::split_item(Item* left, std::uint64_t diff) {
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
    // The tail has to be copied out before the resize below cuts it off.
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
  // commit tries to join the halves again if the boundary is no longer needed.
  if (txn) txn->merge_structs.push_back(right);
  // A map entry points at the last item of its key's chain; when that item is split, the right
  // half takes its place.
  if (right->has_sub && right->right == nullptr && right->parent) right->parent->map[right->parent_sub] = right;
  left->len = diff;
  return right;
}

// Returns the item beginning exactly at id: for clock 12 in an item covering 10 to 14, the new
// half 12 to 14. Structs other than items are not split, so one of those may begin earlier.
Item* DocImpl::get_item_clean_start(ID id) {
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

// The counterpart for the end: for clock 12 in an item covering 10 to 14 it splits after three
// clocks and returns the left half, 10 to 12.
Item* DocImpl::get_item_clean_end(ID id) {
  auto& s = list(id.client);
  std::size_t idx = find_index(s, id.clock);
  Item* it = s[idx];
  if (id.clock != it->id.clock + it->len - 1 && it->sk != SK::GC) {
    Item* r = split_item(it, id.clock - it->id.clock + 1);
    s.insert(idx + 1, r);
  }
  return it;
}

void DocImpl::write_structs(Writer& w, const StructList& structs, std::uint64_t client, std::uint64_t clock) const {
  // A receiver's clock below the first struct is raised to it, since find_index would throw. A
  // clock inside a struct sends only the tail: 12 in a struct from 10 is written with offset 2.
  clock = std::max(clock, structs[0]->id.clock);
  std::size_t start = find_index(structs, clock);
  w.varuint(structs.size() - start);
  w.varuint(client);
  w.varuint(clock);
  structs[start]->write(w, clock - structs[start]->id.clock);
  for (std::size_t i = start + 1; i < structs.size(); ++i) structs[i]->write(w, 0);
}

// Yjs writeClientsStructs: `sv` gives what the receiver has (unsorted is fine).
void DocImpl::write_clients_structs(Writer& w, const StateVector& sv) const {
  // Collects what to send: clients on which the receiver is behind, from its clock, and clients it
  // does not name, from 0.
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

DeleteSet DocImpl::delete_set_from_store() const {
  DeleteSet ds;
  for (const auto& [c, structs] : clients) {
    std::vector<DeleteRange> items;
    // Neighbouring deleted structs become one range. Adding up lengths is enough because the list
    // has no gaps: 3 to 4 and 5 to 9 give clock 3, length 7.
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

Bytes DocImpl::encode_state_as_update(const StateVector& sv) const {
  Writer w;
  write_clients_structs(w, sv);
  write_delete_set(w, delete_set_from_store());
  if (!pending && !pending_ds) return std::move(w.buf);
  // What is still pending goes into the result too, so that it is not lost to the receiver.
  // Pending structs are first cut down to what `sv` lacks.
  std::vector<Bytes> parts;
  parts.push_back(std::move(w.buf));
  if (pending_ds) parts.push_back(pending_ds->encode());
  if (pending) parts.push_back(diff_update_impl(pending->encode(), sv));
  // Pointers are taken only once `parts` is complete, as push_back may move its elements.
  std::vector<const Bytes*> ptrs;
  for (auto& p : parts) ptrs.push_back(&p);
  return merge_updates_impl(ptrs);
}

// Clocks of our own client. Its next clock never reaches 2^53-1: a struct may end there at most
// (decoders refuse anything further), and a saved state of this client must load again under
// its own id, which refuses exactly that (check_own_clocks). So a local edit of `len` clocks
// fails once it would take the next clock up to 2^53-1. An update from a peer may take our
// clocks up to 2^52 only, so that 2^52 clocks are always left for our own edits.
Status DocImpl::check_local_clocks(std::uint64_t len) const {
  std::uint64_t next = state(client);
  // Written as a subtraction so that a huge `len` cannot overflow. At next = 2^53-3 an edit of one
  // clock passes and one of two fails.
  if (len < kMaxSafe - next) return Status{};
  return Status::failure("no clocks left for a local edit: client " + std::to_string(client) + " is at clock " +
                         std::to_string(next) + " and an edit of " + std::to_string(len) +
                         " clocks would reach the limit 2^53-1");
}

void DocImpl::check_own_clocks(const DecodedUpdate& u, bool saved_state) const {
  for (const auto& sec : u.sections) {
    if (sec.client != client) continue;
    for (const Item& s : sec.structs) {
      // A Skip marks a gap and takes up no clocks.
      if (s.sk == SK::Skip) continue;
      std::uint64_t end = s.id.clock + s.len;
      if (saved_state && end >= kMaxSafe)
        throw DecodeError{"saved state takes the clocks of this document's own client " + std::to_string(client) +
                          " up to the limit 2^53-1, leaving none for local edits"};
      if (!saved_state && end > kOwnClocksOfPeers)
        throw DecodeError{"update takes the clocks of this document's own client " + std::to_string(client) +
                          " up to " + std::to_string(end) +
                          ", past 2^52: the clocks from there up are kept for local edits"};
    }
  }
}

}  // namespace vorn::ycrdt::detail

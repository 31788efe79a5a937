// Root maps: setting and removing entries, and tracking changed keys for observers.
#include "internal.hpp"

namespace vorn::ycrdt::detail {

// Yields text only for a live item: null, a deleted item, a GC or Skip struct and a non-string
// value all give nullopt, so callers cannot tell these apart. An Any item may hold several values,
// and the last one counts: ["a", "b"] reads as "b".
std::optional<std::string> DocImpl::string_value(const Item* it) {
  if (!it || it->sk != SK::Item || it->deleted) return std::nullopt;
  const Content& c = it->content;
  if (c.kind == CK::Any && c.x && !c.x->any.empty() && c.x->any.back().tag == Any::Tag::String)
    return c.x->any.back().str;
  if (c.kind == CK::String) return c.str;
  return std::nullopt;
}

// A key whose item is deleted still gives has_item and last, with present false; an unknown key
// leaves the defaults.
OldValue DocImpl::snapshot(Branch* b, const std::string& key) {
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

void DocImpl::note_map_change(Item* it) {
  // Changes are tracked only inside a transaction and only for keyed items directly under a root
  // branch.
  if (!txn || !it->has_sub || !it->parent || it->parent->item != nullptr) return;
  Branch* b = it->parent;
  bool observed = false;
  for (const auto& o : map_observers)
    if (o.branch == b) observed = true;
  if (!observed) return;
  auto& m = txn->map_changes[b];
  // The first snapshot of a key in a transaction is kept, so later changes do not overwrite the
  // old value. It reads the live map, so the call must come before the entry changes.
  if (m.find(it->parent_sub) == m.end()) m.emplace(it->parent_sub, snapshot(b, it->parent_sub));
}

Status DocImpl::map_set(Branch* b, std::string_view key, std::string_view value) {
  // Checked before the transaction opens, so a refusal changes nothing.
  if (Status room = check_local_clocks(1); !room) return room;
  with_txn(true, [&] {
    auto f = b->map.find(key);
    Item* left = f == b->map.end() ? nullptr : f->second;
    Item* it = alloc();
    // The next free clock: after a last struct at clock 7 with length 3, this is 10.
    it->id = ID{client, state(client)};
    it->sk = SK::Item;
    it->left = left;
    // A deleted entry still serves as left neighbour and origin. The origin is its last clock: an
    // item at clock 4 with length 3 gives 6.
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
  return Status{};
}

void DocImpl::map_remove(Branch* b, std::string_view key) {
  auto f = b->map.find(key);
  // An unknown key opens no transaction.
  if (f == b->map.end()) return;
  Item* it = f->second;
  with_txn(true, [&] { delete_item(it); });
}

}  // namespace vorn::ycrdt::detail

namespace vorn::ycrdt {

using namespace detail;

Status MapRef::set(std::string_view key, std::string_view value) {
  if (!valid_utf8(key) || !valid_utf8(value)) return Status::failure("map key and value must be valid UTF-8");
  return guarded([&] { return doc_->map_set(branch_, key, value); });
}
std::optional<std::string> MapRef::get(std::string_view key) const {
  auto f = branch_->map.find(key);
  if (f == branch_->map.end()) return std::nullopt;
  return DocImpl::string_value(f->second);
}
bool MapRef::contains(std::string_view key) const {
  auto f = branch_->map.find(key);
  // Also true for a live value that is not a string, where get() returns nullopt.
  return f != branch_->map.end() && f->second->sk == SK::Item && !f->second->deleted;
}
void MapRef::remove(std::string_view key) { doc_->map_remove(branch_, key); }
std::vector<std::pair<std::string, std::string>> MapRef::entries() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [k, it] : branch_->map) {
    auto v = DocImpl::string_value(it);
    // Non-string values are left out, so this can be shorter than keys().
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
// Builds the whole key list to count it, so the cost grows with the map, deleted entries included.
std::size_t MapRef::size() const { return keys().size(); }

}  // namespace vorn::ycrdt

// Integration of items: the YATA conflict resolution of Yjs.
#include <unordered_set>

#include "internal.hpp"

namespace vorn::ycrdt::detail {

// Works in two phases. The checks up front return the client whose structs must arrive first,
// before anything in the item has changed, so the call can be repeated later. Once they pass, ids
// are turned into pointers and nullopt is returned.
std::optional<std::uint64_t> DocImpl::get_missing(Item* it) {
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
  // A GC neighbour no longer knows its parent, so the item is left without one and integrate
  // stores it as GC too.
  if ((it->left && it->left->sk == SK::GC) || (it->right && it->right->sk == SK::GC)) {
    it->pk = PK::None;
    it->parent = nullptr;
  } else if (it->pk == PK::None) {
    // With no parent given, the item takes parent and map key from its left neighbour, or else its
    // right.
    Item* src = (it->left && it->left->sk == SK::Item)     ? it->left
                : (it->right && it->right->sk == SK::Item) ? it->right
                                                           : nullptr;
    if (src) {
      it->pk = src->pk;
      it->parent = src->parent;
      it->has_sub = src->has_sub;
      it->parent_sub = src->parent_sub;
    }
  } else if (it->pk == PK::Id) {
    Item* p = get_item(it->parent_id);
    // A parent whose content gc_item has replaced fails this test, so its late children end up as
    // GC.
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

bool DocImpl::same_id(bool ha, const ID& a, bool hb, const ID& b) { return ha == hb && (!ha || a == b); }

void DocImpl::integrate(Item* it, std::uint64_t offset) {
  it->integrated = true;
  if (it->sk == SK::GC) {
    if (offset > 0) {
      it->id.clock += offset;
      it->len -= offset;
    }
    add_struct(it);
    return;
  }
  // The first offset units are already present. With clock 10, length 5 and offset 2, the item
  // becomes clock 12, length 3, and its origin is the unit at clock 11.
  if (offset > 0) {
    it->id.clock += offset;
    it->left = get_item_clean_end(ID{it->id.client, it->id.clock - 1});
    it->origin = it->left->last_id();
    it->has_origin = true;
    it->content = it->content.splice(offset);
    it->len = it->content.len;
  }
  Branch* parent = it->pk == PK::Branch ? it->parent : nullptr;
  // The length stays, so the GC struct still covers the item's clock range.
  if (!parent) {
    it->sk = SK::GC;
    it->content = Content{};
    it->deleted = true;
    it->left = it->right = nullptr;
    add_struct(it);
    return;
  }
  if (it->has_sub) note_map_change(it);
  // The scan is skipped when left and right are still direct neighbours, or when right is the
  // first item and there is no left.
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
    // before_origin holds every item scanned; conflicting holds just those passed since left last
    // moved.
    std::unordered_set<Item*> conflicting;
    std::unordered_set<Item*> before_origin;
    while (o && o != it->right) {
      before_origin.insert(o);
      conflicting.insert(o);
      if (same_id(it->has_origin, it->origin, o->has_origin, o->origin)) {
        // For equal origins the lower client goes first: if clients 3 and 7 insert at one spot, 7
        // steps past 3, while 3 stops before 7 when their right origins match too.
        if (o->id.client < it->id.client) {
          left = o;
          conflicting.clear();
        } else if (same_id(it->has_right_origin, it->right_origin, o->has_right_origin, o->right_origin)) {
          break;
        }
      } else if (o->has_origin && before_origin.count(get_item(o->origin))) {
        // Here o hangs off a scanned item. It is passed only if that item already lies at or
        // before left.
        if (!conflicting.count(get_item(o->origin))) {
          left = o;
          conflicting.clear();
        }
      } else {
        // The origin of o lies before the scanned range, so nothing further on can conflict.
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
    // The map entry points at the rightmost item of the key's chain, which is the current value;
    // the one it replaces is deleted.
    parent->map[it->parent_sub] = it;
    if (it->left) delete_item(it->left);
  }
  // Keyed items are not counted, matching the subtraction in mark_deleted.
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
      // The nested list owns the branch; the content keeps a plain pointer.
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
  // Runs last because mark_deleted subtracts the length added above. A keyed item with a right
  // neighbour has lost to a later value.
  if ((parent->item && parent->item->deleted) || (it->has_sub && it->right)) delete_item(it);
}

}  // namespace vorn::ycrdt::detail

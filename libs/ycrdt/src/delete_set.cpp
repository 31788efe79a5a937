// Deletion of items, garbage collection of deleted content, and merging neighbouring
// structs after a transaction.
#include "internal.hpp"

namespace vorn::ycrdt::detail {

void DocImpl::add_to_ds(DeleteSet& ds, std::uint64_t client, std::uint64_t clock, std::uint64_t len) {
  ds[client].push_back({clock, len});
}

// Marks one item deleted (no recursion into nested types).
void DocImpl::mark_deleted(Item* it) {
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

void DocImpl::delete_item(Item* it) {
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

void DocImpl::replace_struct(Item* old, Item* repl) {
  auto& s = list(old->id.client);
  s[find_index(s, old->id.clock)] = repl;
}

void DocImpl::gc_item(Item* it) {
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
        if (c->content.kind == CK::Type && c->content.x && c->content.x->branch)
          branches.push_back(c->content.x->branch);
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

void DocImpl::try_gc_delete_set(const DeleteSet& ds) {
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

// Whether `right` merges into its left neighbour `left` (Yjs mergeWith, the check part).
bool DocImpl::can_merge_with(const Item* left, const Item* right) {
  if (left->deleted != right->deleted || left->sk != right->sk) return false;
  if (left->sk != SK::Item) return true;  // GC
  return right->has_origin && right->origin == left->last_id() && left->right == right &&
         left->has_right_origin == right->has_right_origin &&
         (!left->has_right_origin || left->right_origin == right->right_origin) &&
         left->id.client == right->id.client && left->id.clock + left->len == right->id.clock &&
         left->deleted == right->deleted && left->content.can_merge(right->content);
}

// Merges `right` into `left`, which can_merge_with allowed (or `left` after merging the
// structs between them).
void DocImpl::merge_with(Item* left, Item* right) {
  if (left->sk == SK::Item) {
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
    return;
  }
  left->len += right->len;  // GC
}

// Yjs tryToMergeWithLefts: merges the struct at `pos` into its left neighbours as far as they
// allow. Yjs merges each struct into the one on its left in turn, so that a long run copies
// its growing content once per struct; here the run is found first (merging never changes
// what the checks of the pairs further left look at) and its structs are merged into the
// leftmost one in order, with the same result.
std::size_t DocImpl::try_merge_with_lefts(StructList& structs, std::size_t pos) {
  std::size_t i = pos;
  while (i > 0 && can_merge_with(structs[i - 1], structs[i])) --i;
  std::size_t merged = pos - i;
  if (!merged) return 0;
  Item* left = structs[i];
  for (std::size_t k = i + 1; k <= pos; ++k) {
    Item* right = structs[k];
    merge_with(left, right);
    if (right->sk == SK::Item && right->has_sub && right->parent) {
      auto it = right->parent->map.find(right->parent_sub);
      if (it != right->parent->map.end() && it->second == right) it->second = left;
    }
    graveyard.push_back(right);
  }
  structs.erase(pos + 1 - merged, pos + 1);
  return merged;
}

void DocImpl::try_merge_delete_set(const DeleteSet& ds) {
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

}  // namespace vorn::ycrdt::detail

// Applying updates: integrating decoded structs, the delete set, pending structs and
// pending deletions.
#include "internal.hpp"

namespace vorn::ycrdt::detail {

// Yjs integrateStructs. Returns the encoded rest (structs that cannot be integrated yet).
std::optional<RestStructs> DocImpl::integrate_structs(std::map<std::uint64_t, Refs>& client_refs) {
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
  RestStructs p;
  p.missing = std::move(missing_sv);
  p.update = std::move(w.buf);
  return p;
}

// Yjs readAndApplyDeleteSet; the part that refers to unknown structs goes into `unapplied`.
void DocImpl::apply_delete_set(const std::vector<std::pair<std::uint64_t, std::vector<DeleteRange>>>& raw,
                               PendingDeletes::Map& unapplied) {
  for (const auto& [client, ranges] : raw) {
    std::uint64_t st = state(client);
    for (const auto& d : ranges) {
      std::uint64_t clock = d.clock;
      std::uint64_t end = d.clock + d.len;
      if (clock < st) {
        if (st < end) unapplied[client].push_back({st, end - st});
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
        unapplied[client].push_back({clock, end - clock});
      }
    }
  }
}

// Yjs retries the pending structs when, for some client, the clock they wait for has arrived
// (missing < state). An entry can only turn true when it was set or lowered, or when its
// client's state grew, since the last look; those are the only ones looked at.
bool DocImpl::pending_history_arrived() {
  bool arrived = false;
  auto look = [&](std::uint64_t c) {
    auto it = pending->missing.find(c);
    if (it != pending->missing.end() && it->second < state(c)) arrived = true;
  };
  for (std::uint64_t c : pending->missing_changed) look(c);
  for (std::uint64_t c : grown) look(c);
  pending->missing_changed.clear();
  return arrived;
}

// Yjs: the pending delete set is applied again, and what is still unknown of it and of the
// update (`ds_rest`) is kept, merged with Y.mergeUpdates when both are there.
void DocImpl::keep_pending_deletes(PendingDeletes::Map ds_rest) {
  if (!pending_ds) {
    if (ds_rest.empty()) return;
    pending_ds.emplace();
  } else {
    // Only a client whose state grew can have ranges that apply now; applying the others again
    // would give back the same ranges in the same order. Clients go in descending order, as
    // they are written.
    std::vector<std::uint64_t> again;
    for (std::uint64_t c : grown)
      if (pending_ds->clients.count(c)) again.push_back(c);
    std::sort(again.begin(), again.end(), std::greater<>());
    for (std::uint64_t c : again) {
      auto node = pending_ds->clients.extract(c);
      std::vector<std::pair<std::uint64_t, std::vector<DeleteRange>>> raw;
      raw.emplace_back(c, std::move(node.mapped()));
      apply_delete_set(raw, pending_ds->clients);
      if (!pending_ds->clients.count(c)) pending_ds->unsorted.erase(c);
    }
    if (pending_ds->clients.empty()) {
      // nothing of the pending set is left: the update's rest alone is kept, as written
      pending_ds.reset();
      if (ds_rest.empty()) return;
      pending_ds.emplace();
    } else if (!ds_rest.empty()) {
      // Y.mergeUpdates([rest, pending rest]): every client's ranges sorted and joined
      for (auto& [c, ranges] : ds_rest) {
        auto& mine = pending_ds->clients[c];
        mine.insert(mine.end(), ranges.begin(), ranges.end());
        pending_ds->unsorted.insert(c);
      }
      DeleteSet one;
      for (std::uint64_t c : pending_ds->unsorted) {
        one[0] = std::move(pending_ds->clients[c]);
        sort_and_merge(one);
        pending_ds->clients[c] = std::move(one[0]);
      }
      pending_ds->unsorted.clear();
      return;
    } else {
      return;
    }
  }
  for (auto& [c, ranges] : ds_rest) pending_ds->unsorted.insert(c);
  pending_ds->clients = std::move(ds_rest);
}

Bytes PendingDeletes::encode() const {
  Writer w;
  w.varuint(0);
  w.varuint(clients.size());
  for (const auto& [client, ranges] : clients) {
    w.varuint(client);
    w.varuint(ranges.size());
    for (const auto& d : ranges) {
      w.varuint(d.clock);
      w.varuint(d.len);
    }
  }
  return std::move(w.buf);
}

// One readUpdate pass over a decoded update, inside the open transaction.
bool DocImpl::read_update(DecodedUpdate& u, bool capped) {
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
    retry = pending_history_arrived();
    if (rest) keep_pending(std::move(*rest), capped);
  } else if (rest) {
    keep_pending(std::move(*rest), capped);
  }
  for (Item* it : all)
    if (!it->integrated) release(it);

  PendingDeletes::Map ds_rest;
  apply_delete_set(u.ds_raw, ds_rest);
  keep_pending_deletes(std::move(ds_rest));
  grown.clear();
  return retry;
}

// Adds a rest to the pending structs. Past the limits of the options the rest is dropped and
// the apply reports it; the second pass of an apply (the pending structs tried again) keeps
// what is left of structs that were admitted before.
void DocImpl::keep_pending(RestStructs rest, bool capped) {
  if (capped) {
    std::size_t structs = 0;
    std::size_t bytes = 0;
    PendingStructs::measure(rest.update, &structs, &bytes);
    std::size_t held = pending ? pending->structs() : 0;
    std::size_t held_bytes = pending ? pending->bytes() : 0;
    if (structs > options.max_pending_structs - std::min(held, options.max_pending_structs) ||
        bytes > options.max_pending_bytes - std::min(held_bytes, options.max_pending_bytes)) {
      pending_refused =
          "too many pending structs: " + std::to_string(structs) + " structs (" + std::to_string(bytes) +
          " bytes) of this update wait for missing history, and with the " + std::to_string(held) + " structs (" +
          std::to_string(held_bytes) + " bytes) already waiting they would pass the limit of " +
          std::to_string(options.max_pending_structs) + " structs or " + std::to_string(options.max_pending_bytes) +
          " bytes; they were dropped, and the parts of the update that could be applied were applied";
      return;
    }
  }
  if (!pending) {
    pending.emplace(std::move(rest));
    for (const auto& [c, clock] : pending->missing) pending->missing_changed.push_back(c);
    return;
  }
  for (const auto& [c, clock] : rest.missing) {
    auto it = pending->missing.find(c);
    if (it == pending->missing.end() || it->second > clock) {
      pending->missing[c] = clock;
      pending->missing_changed.push_back(c);
    }
  }
  pending->merge(rest.update);
}

void DocImpl::apply(const Bytes& bytes, bool saved_state) {
  DecodedUpdate u = decode_update(bytes.data(), bytes.size());
  check_own_clocks(u, saved_state);
  pending_refused.clear();
  with_txn(false, [&] {
    bool retry = read_update(u, true);
    if (retry) {
      Bytes again = pending->encode();
      pending.reset();
      DecodedUpdate u2 = decode_update(again.data(), again.size());
      read_update(u2, false);
    }
  });
  if (!pending_refused.empty()) throw DecodeError{std::move(pending_refused)};
}

}  // namespace vorn::ycrdt::detail

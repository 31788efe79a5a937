// Transactions: the state before, and what commit does (cleanup, merging, observers).
#include <algorithm>

#include "internal.hpp"

namespace vorn::ycrdt::detail {

// Records each client's next clock in `before`, from which commit later tells what the transaction
// added. A finished transaction's object is reused to keep its buffers.
void DocImpl::begin(bool local) {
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

void DocImpl::commit() {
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
      // Setting a key to an equal value still counts as a change when another item now holds it; a
      // key absent both before and after does not.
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
    // Only structs from the old clock on are new, but the first of them may join its left
    // neighbour. Index 0 has none, hence the minimum of 1.
    std::size_t first = std::max<std::size_t>(find_index(structs, before_clock), 1);
    for (std::size_t i = structs.size() - 1; i >= first && i > 0;) {
      std::size_t m = try_merge_with_lefts(structs, i);
      // Steps past the struct and the m merged with it: from i = 9 with m = 3 to 5. The check
      // keeps the unsigned index from wrapping.
      if (i < 1 + m) break;
      i -= 1 + m;
    }
  }
  for (std::size_t k = t.merge_structs.size(); k-- > 0;) {
    ID id = t.merge_structs[k]->id;
    StructList* sl = find_list(id.client);
    if (!sl || sl->empty()) continue;
    auto& structs = *sl;
    // Looked up anew by id, because merging shifts indices.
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
      // Encoding against `before` yields just the structs this transaction added.
      write_clients_structs(w, t.before);
      write_delete_set(w, t.ds);
      update = std::move(w.buf);
      has_update = true;
    }
  }
  TransactionInfo info;
  info.local = t.local;
  // txn is null while observers run, and they get only local copies: a begin() from a callback
  // would clear the object behind `t`.
  spare_txn = std::move(txn);
  // Must follow the merge loop above, which still reads ids that release resets.
  for (Item* g : graveyard) release(g);
  graveyard.clear();

  for (auto& [fn, changes] : map_calls) fn(changes, info);
  if (has_update) {
    // Copied so that an observer may add or remove observers during the loop.
    auto observers = update_observers;
    for (auto& [id, fn] : observers) fn(update, info);
  }
}

}  // namespace vorn::ycrdt::detail

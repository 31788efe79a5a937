// Working on encoded updates without a document: merging (Y.mergeUpdates), the difference
// against a state vector (Y.diffUpdate) and the state vector an update covers.
#include <algorithm>

#include "internal.hpp"

namespace vorn::ycrdt::detail {

namespace {

// Structs of a decoded update in the order they were written.
struct LazyReader {
  std::vector<Item> items;
  std::size_t i = 0;
  Item* curr() { return i < items.size() ? &items[i] : nullptr; }
  Item* next() {
    ++i;
    return curr();
  }
};

// Moves the structs out of `u` but leaves its delete set, which the callers still write
// afterwards. Merging filters Skips out because the sweep makes its own; the diff keeps them to
// mark gaps inside what it writes.
LazyReader flatten(DecodedUpdate& u, bool filter_skips) {
  LazyReader r;
  std::size_t n = 0;
  for (auto& s : u.sections) n += s.structs.size();
  r.items.reserve(n);
  for (auto& s : u.sections)
    for (auto& it : s.structs)
      if (!(filter_skips && it.sk == SK::Skip)) r.items.push_back(std::move(it));
  return r;
}

// Gathers structs into one part per run of a client, because the struct count comes before the
// structs and is known only when the run ends. Only the run's first clock is written, so structs
// must arrive in clock order without gaps, with Skips filling any holes.
struct LazyWriter {
  std::uint64_t curr_client = 0;
  std::size_t written = 0;
  Writer frag;
  std::vector<std::pair<std::size_t, Bytes>> parts;

  void flush() {
    if (written > 0) {
      parts.emplace_back(written, std::move(frag.buf));
      // The buffer was moved from, so it is cleared before the next part uses it.
      frag.buf.clear();
      written = 0;
    }
  }
  void write(const Item& s, std::uint64_t offset) {
    if (written > 0 && curr_client != s.id.client) flush();
    if (written == 0) {
      curr_client = s.id.client;
      frag.varuint(s.id.client);
      // A first struct at clock 10 written with offset 2 makes the run start at 12.
      frag.varuint(s.id.clock + offset);
    }
    s.write(frag, offset);
    ++written;
  }
  // Closes the last run and writes the struct section; the caller has to write the delete set
  // after it.
  void finish(Writer& out) {
    flush();
    out.varuint(parts.size());
    for (auto& [n, b] : parts) {
      out.varuint(n);
      out.raw(b.data(), b.size());
    }
  }
};

// Returns the part of `left` from `diff` on: a struct at 10 with length 5 and diff 2 gives clock
// 12, length 3 and, for an item, origin 11. Splicing takes an item's content out of `left` without
// adjusting left.len, so the caller must not use that item again.
Item slice_struct(Item& left, std::uint64_t diff) {
  Item s;
  s.id = ID{left.id.client, left.id.clock + diff};
  s.sk = left.sk;
  s.deleted = left.deleted;
  if (left.sk != SK::Item) {
    s.len = left.len - diff;
    return s;
  }
  s.has_origin = true;
  s.origin = ID{left.id.client, left.id.clock + diff - 1};
  s.has_right_origin = left.has_right_origin;
  s.right_origin = left.right_origin;
  s.pk = left.pk;
  s.parent_id = left.parent_id;
  s.parent_name = left.parent_name;
  s.has_sub = left.has_sub;
  s.parent_sub = left.parent_sub;
  s.content = left.content.splice(diff);
  s.len = s.content.len;
  s.countable = left.countable;
  return s;
}

// Structs decoded from updates never merge unless both are GC or both Skip (an item's
// mergeWith wants linked neighbours, which decoded items do not have).
bool lazy_merge(Item& left, const Item& right) {
  // Only lengths are added, so `right` must begin exactly where `left` ends.
  if (left.sk == right.sk && left.sk != SK::Item) {
    left.len += right.len;
    return true;
  }
  return false;
}

}  // namespace

// Sweeps all lists at once, higher clients first and clocks ascending, which is also the order
// each list must have. `cw` is the struct held back until it is clear that nothing more joins it.
// Overlaps are cut and gaps become Skips: items covering 0 to 4 and 3 to 7 give 0 to 4 and 5 to 7.
std::vector<Item> merge_struct_lists(std::vector<std::vector<Item>> lists) {
  std::vector<LazyReader> readers(lists.size());
  for (std::size_t i = 0; i < lists.size(); ++i) readers[i].items = std::move(lists[i]);
  std::vector<LazyReader*> live;
  for (auto& r : readers) live.push_back(&r);

  std::optional<Item> cw;
  std::vector<Item> out;
  auto cw_end = [&] { return cw->id.clock + cw->len; };
  auto emit = [&](Item& s) { out.push_back(std::move(s)); };

  while (true) {
    std::erase_if(live, [](LazyReader* r) { return r->curr() == nullptr; });
    // `live` keeps its order from round to round, and the stable sort preserves it at ties.
    // PendingStructs::merge predicts the winner of a tie from this, so another sort would break
    // its result.
    std::stable_sort(live.begin(), live.end(), [](LazyReader* a, LazyReader* b) {
      const Item* x = a->curr();
      const Item* y = b->curr();
      if (x->id.client == y->id.client) {
        if (x->id.clock == y->id.clock) {
          if (x->sk == y->sk) return false;
          return x->sk != SK::Skip;  // a skip goes last
        }
        return x->id.clock < y->id.clock;
      }
      return x->id.client > y->id.client;
    });
    if (live.empty()) break;
    LazyReader* cd = live[0];
    std::uint64_t first_client = cd->curr()->id.client;

    if (cw) {
      Item* curr = cd->curr();
      bool iterated = false;
      // Structs that `cw` already covers entirely are dropped: with `cw` ending at 8, one covering
      // 5 to 7 goes.
      while (curr && curr->id.clock + curr->len <= cw_end() && curr->id.client >= cw->id.client) {
        curr = cd->next();
        iterated = true;
      }
      // This reader ran out, reached another client or jumped over a gap, so another list may hold
      // what comes next; sort again before choosing.
      if (!curr || curr->id.client != first_client || (iterated && curr->id.clock > cw_end())) continue;
      if (first_client != cw->id.client) {
        emit(*cw);
        cw = std::move(*curr);
        cd->next();
      } else if (cw_end() < curr->id.clock) {
        if (cw->sk == SK::Skip) {
          cw->len = curr->id.clock + curr->len - cw->id.clock;
        } else {
          // A gap: with `cw` ending at 5 and the next struct at 9, a Skip of length 4 from 5
          // becomes `cw`. The struct is not consumed; the next round finds it right at the Skip's
          // end.
          std::uint64_t end = cw_end();
          emit(*cw);
          std::uint64_t diff = curr->id.clock - end;
          Item skip;
          skip.sk = SK::Skip;
          skip.deleted = true;
          skip.id = ID{first_client, end};
          skip.len = diff;
          cw = std::move(skip);
        }
      } else {
        // `diff` counts the clocks both cover. Real structs win over a Skip, which is shortened;
        // otherwise the front of the later struct is cut off.
        std::uint64_t diff = cw_end() - curr->id.clock;
        std::optional<Item> sliced;
        if (diff > 0) {
          if (cw->sk == SK::Skip) {
            cw->len -= diff;
          } else {
            sliced = slice_struct(*curr, diff);
          }
        }
        Item& candidate = sliced ? *sliced : *curr;
        // After a join the reader is not advanced: `cw` now covers the struct, so the next round
        // drops it. An item never joins, so a sliced one is always passed by the next() below.
        if (!lazy_merge(*cw, candidate)) {
          emit(*cw);
          cw = std::move(candidate);
          cd->next();
        }
      }
    } else {
      cw = std::move(*cd->curr());
      cd->next();
    }
    // Structs that follow on without a gap in the same list are taken without sorting again. What
    // other lists hold for those clocks is dropped or cut in later rounds.
    for (Item* next = cd->curr();
         next && next->id.client == first_client && next->id.clock == cw_end() && next->sk != SK::Skip;
         next = cd->next()) {
      emit(*cw);
      cw = std::move(*next);
    }
  }
  if (cw) emit(*cw);
  return out;
}

Bytes merge_updates_impl(const std::vector<const Bytes*>& updates) {
  // A single update is returned byte for byte, without being decoded.
  if (updates.size() == 1) return *updates[0];
  std::vector<DecodedUpdate> decoded;
  decoded.reserve(updates.size());
  for (const Bytes* b : updates) decoded.push_back(decode_update(b->data(), b->size()));
  std::vector<std::vector<Item>> lists;
  lists.reserve(decoded.size());
  for (auto& d : decoded) lists.push_back(std::move(flatten(d, true).items));
  Writer out;
  LazyWriter lw;
  for (const Item& s : merge_struct_lists(std::move(lists))) lw.write(s, 0);
  lw.finish(out);

  DeleteSet merged;
  for (auto& d : decoded)
    for (auto& [client, dels] : d.ds) {
      auto& dst = merged[client];
      // Ranges of several updates are just appended, so they may overlap or be out of order until
      // sort_and_merge has run.
      dst.insert(dst.end(), dels.begin(), dels.end());
    }
  sort_and_merge(merged);
  write_delete_set(out, merged);
  return std::move(out.buf);
}

// Keeps the structs beyond `sv`, cutting the first one of a client where needed, and writes the
// whole delete set, since a state vector says nothing about deletions.
Bytes diff_update_impl(const Bytes& update, const StateVector& sv) {
  DecodedUpdate u = decode_update(update.data(), update.size());
  LazyReader reader = flatten(u, false);
  Writer out;
  LazyWriter lw;
  while (Item* curr = reader.curr()) {
    std::uint64_t client = curr->id.client;
    std::uint64_t sv_clock = sv_get(sv, client);
    // A Skip ahead of the first struct kept is not needed, because the run states its own start
    // clock.
    if (curr->sk == SK::Skip) {
      reader.next();
      continue;
    }
    if (curr->id.clock + curr->len > sv_clock) {
      // With 12 in `sv`, a struct covering 10 to 14 is written with offset 2. Clocks ascend, so
      // the client's remaining structs all follow whole, Skips included.
      lw.write(*curr, sv_clock > curr->id.clock ? sv_clock - curr->id.clock : 0);
      Item* n = reader.next();
      while (n && n->id.client == client) {
        lw.write(*n, 0);
        n = reader.next();
      }
    } else {
      Item* n = reader.curr();
      while (n && n->id.client == client && n->id.clock + n->len <= sv_clock) n = reader.next();
    }
  }
  lw.finish(out);
  write_delete_set(out, u.ds);
  return std::move(out.buf);
}

}  // namespace vorn::ycrdt::detail

namespace vorn::ycrdt {

using namespace detail;

Result<Bytes> merge_updates(const std::vector<Bytes>& updates) {
  try {
    // Two zero counts: no client sections and no deletions.
    if (updates.empty()) return Bytes{0, 0};
    std::vector<const Bytes*> ptrs;
    for (const auto& u : updates) {
      // Decoded here only to check it, since merge_updates_impl would return a lone malformed
      // update as it is.
      decode_update(u.data(), u.size());
      ptrs.push_back(&u);
    }
    return merge_updates_impl(ptrs);
  } catch (const DecodeError& e) {
    return Result<Bytes>::failure(e.message);
  }
}

Result<Bytes> diff_update(const Bytes& update, const Bytes& encoded_state_vector) {
  try {
    StateVector sv;
    // With no bytes given, `sv` stays without entries instead of failing to decode.
    if (!encoded_state_vector.empty()) {
      Reader r(encoded_state_vector);
      sv = read_state_vector(r);
    }
    return diff_update_impl(update, sv);
  } catch (const DecodeError& e) {
    return Result<Bytes>::failure(e.message);
  }
}

// Gives for each client the end of the unbroken run from clock 0. Structs 0 to 4, a Skip, then 7
// to 9 give 5. A client whose first struct starts later has no such run and is left out.
Result<Bytes> encode_state_vector_from_update(const Bytes& update) {
  try {
    DecodedUpdate u = decode_update(update.data(), update.size());
    std::vector<const Item*> items;
    for (auto& s : u.sections)
      for (auto& it : s.structs) items.push_back(&it);
    // Entries go to a separate buffer because their number, which comes first, is known only at
    // the end.
    Writer body;
    std::size_t size = 0;
    if (!items.empty()) {
      const Item* curr = items[0];
      std::uint64_t curr_client = curr->id.client;
      bool stop = curr->id.clock != 0;
      std::uint64_t curr_clock = stop ? 0 : curr->id.clock + curr->len;
      for (std::size_t i = 0; i < items.size(); ++i) {
        curr = items[i];
        if (curr_client != curr->id.client) {
          if (curr_clock != 0) {
            ++size;
            body.varuint(curr_client);
            body.varuint(curr_clock);
          }
          curr_client = curr->id.client;
          curr_clock = 0;
          stop = curr->id.clock != 0;
        }
        if (curr->sk == SK::Skip) stop = true;
        if (!stop) curr_clock = curr->id.clock + curr->len;
      }
      // The loop writes a client when the next one begins, so the last one is written here.
      if (curr_clock != 0) {
        ++size;
        body.varuint(curr_client);
        body.varuint(curr_clock);
      }
    }
    Writer out;
    out.varuint(size);
    out.raw(body.buf.data(), body.buf.size());
    return std::move(out.buf);
  } catch (const DecodeError& e) {
    return Result<Bytes>::failure(e.message);
  }
}

Result<StateVector> decode_state_vector(const Bytes& encoded) {
  try {
    Reader r(encoded);
    return read_state_vector(r);
  } catch (const DecodeError& e) {
    return Result<StateVector>::failure(e.message);
  }
}

Bytes encode_state_vector(const StateVector& sv) {
  // Sorts a copy with higher clients first, so the order of the caller's entries does not affect
  // the bytes.
  StateVector sorted = sv;
  std::sort(sorted.begin(), sorted.end(), [](auto& a, auto& b) { return a.first > b.first; });
  Writer w;
  write_state_vector(w, sorted);
  return std::move(w.buf);
}

// Checks only that the bytes decode, not that the history the structs refer to is present.
Status validate_update(const Bytes& update) {
  try {
    decode_update(update.data(), update.size());
    return Status{};
  } catch (const DecodeError& e) {
    return Status::failure(e.message);
  }
}

}  // namespace vorn::ycrdt

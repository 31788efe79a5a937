// Pending structs: the structs that wait for missing history, kept decoded per client so that
// merging a new rest costs the clocks it touches, not the whole pending update.
//
// Yjs merges each rest R into the pending update P with Y.mergeUpdates([P, R]). That merge
// sweeps each client's structs in clock order; P (already a merge result, or the first rest)
// holds per client sorted, non-overlapping structs, and R one run per client. Away from R's
// clocks the sweep writes P's structs unchanged, with one Skip per gap. Where R's clocks are,
// the result depends only on the structs of P that overlap or touch R's clock range (touching
// counts, since neighbouring GC structs of the two updates join), so merging those structs
// with R through the same sweep (merge_struct_lists) and putting the result in their place
// gives the bytes of the whole merge.
//
// At the upper end, a GC run of both updates goes on absorbing the pending GC structs that
// follow it without a gap, so those belong to the range too.
//
// One thing the local sweep cannot know: when P's first struct of a client and R's first
// struct of it start at the same clock, the sweep keeps whichever update it had ranked first
// before; that is R when the nearest higher client holding structs is R's alone, P when it is
// P's alone or there is none. When both hold that client, the order comes from how that
// client's merge ended, and the whole merge is run instead.
#include <algorithm>
#include <iterator>

#include "internal.hpp"

namespace vorn::ycrdt::detail {

namespace {
std::size_t struct_size(const Item& s) {
  Writer w;
  s.write(w, 0);
  return w.buf.size();
}
}  // namespace

PendingStructs::PendingStructs(RestStructs first) : missing(std::move(first.missing)) {
  measure(first.update, &structs_, &bytes_);
  raw_ = std::move(first.update);
}

void PendingStructs::measure(const Bytes& update, std::size_t* structs, std::size_t* bytes) {
  DecodedUpdate u = decode_update(update.data(), update.size());
  *structs = 0;
  *bytes = 0;
  for (const auto& sec : u.sections)
    for (const Item& s : sec.structs) {
      if (s.sk == SK::Skip) continue;
      ++*structs;
      *bytes += struct_size(s);
    }
}

void PendingStructs::add(Run& run, Item&& s) {
  ++structs_;
  bytes_ += struct_size(s);
  std::uint64_t clock = s.id.clock;
  run.emplace_hint(run.end(), clock, std::move(s));
}

void PendingStructs::unpack(const Bytes& update) {
  clients_.clear();
  structs_ = 0;
  bytes_ = 0;
  DecodedUpdate u = decode_update(update.data(), update.size());
  for (auto& sec : u.sections) {
    Run& run = clients_[sec.client];
    for (Item& s : sec.structs)
      if (s.sk != SK::Skip) add(run, std::move(s));
  }
}

void PendingStructs::merge(const Bytes& rest) {
  if (raw_) {
    Bytes first = std::move(*raw_);
    raw_.reset();
    unpack(first);
  }
  DecodedUpdate u = decode_update(rest.data(), rest.size());

  // Per section of the rest: its structs without Skips, and which update the sweep ranks first
  // at a tie on the client's first clock.
  struct Part {
    std::uint64_t client;
    std::vector<Item> structs;
    bool rest_first = false;
  };
  std::vector<Part> parts;
  std::optional<std::uint64_t> higher_in_rest;  // the rest's previous client with structs
  for (auto& sec : u.sections) {
    Part part{sec.client, {}, false};
    for (Item& s : sec.structs)
      if (s.sk != SK::Skip) part.structs.push_back(std::move(s));
    if (part.structs.empty()) continue;
    auto mine = clients_.find(sec.client);
    if (mine != clients_.end() && !mine->second.empty() &&
        mine->second.begin()->second.id.clock == part.structs.front().id.clock) {
      std::optional<std::uint64_t> higher_in_pending;
      for (auto it = std::make_reverse_iterator(mine); it != clients_.rend(); ++it)
        if (!it->second.empty()) {
          higher_in_pending = it->first;
          break;
        }
      bool in_pending = higher_in_pending.has_value();
      bool in_rest = higher_in_rest.has_value();
      if (in_pending && in_rest && *higher_in_pending == *higher_in_rest) {
        Bytes whole = encode();
        std::vector<const Bytes*> two{&whole, &rest};
        unpack(merge_updates_impl(two));
        return;
      }
      part.rest_first = in_rest && (!in_pending || *higher_in_rest < *higher_in_pending);
    }
    higher_in_rest = sec.client;
    parts.push_back(std::move(part));
  }

  for (Part& part : parts) {
    Run& run = clients_[part.client];
    std::uint64_t start = part.structs.front().id.clock;
    std::uint64_t end = part.structs.back().id.clock + part.structs.back().len;
    // The pending structs that overlap or touch [start, end): at most two of them begin before
    // `start` ends (one may end exactly there, one may start there).
    auto first = run.upper_bound(start);
    while (first != run.begin() && std::prev(first)->second.id.clock + std::prev(first)->second.len >= start) --first;
    auto last = first;
    while (last != run.end() && last->second.id.clock <= end) ++last;
    // Once the sweep joins GC structs of both updates, it goes on joining the pending GC
    // structs that follow without a gap: take them in too.
    if (first != last)
      while (last != run.end() && last->second.sk == SK::GC && std::prev(last)->second.sk == SK::GC &&
             std::prev(last)->second.id.clock + std::prev(last)->second.len == last->second.id.clock)
        ++last;
    if (first == last) {
      for (Item& s : part.structs) add(run, std::move(s));
      continue;
    }
    std::vector<Item> touched;
    for (auto it = first; it != last; ++it) {
      --structs_;
      bytes_ -= struct_size(it->second);
      touched.push_back(std::move(it->second));
    }
    run.erase(first, last);
    std::vector<std::vector<Item>> lists;
    if (part.rest_first) {
      lists.push_back(std::move(part.structs));
      lists.push_back(std::move(touched));
    } else {
      lists.push_back(std::move(touched));
      lists.push_back(std::move(part.structs));
    }
    for (Item& s : merge_struct_lists(std::move(lists)))
      if (s.sk != SK::Skip) add(run, std::move(s));
  }
}

Bytes PendingStructs::encode() const {
  if (raw_) return *raw_;
  Writer w;
  std::size_t n = 0;
  for (const auto& [client, run] : clients_) n += run.empty() ? 0 : 1;
  w.varuint(n);
  Item skip;
  skip.sk = SK::Skip;
  skip.deleted = true;
  for (const auto& [client, run] : clients_) {
    if (run.empty()) continue;
    std::size_t count = run.size();
    std::uint64_t at = run.begin()->first;
    for (const auto& [clock, s] : run) {
      if (clock > at) ++count;
      at = clock + s.len;
    }
    w.varuint(count);
    w.varuint(client);
    w.varuint(run.begin()->first);
    at = run.begin()->first;
    for (const auto& [clock, s] : run) {
      if (clock > at) {
        skip.id = ID{client, at};
        skip.len = clock - at;
        skip.write(w, 0);
      }
      s.write(w, 0);
      at = clock + s.len;
    }
  }
  w.varuint(0);
  return std::move(w.buf);
}

}  // namespace vorn::ycrdt::detail

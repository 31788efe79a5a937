// Text editing over UTF-8 byte offsets, with position markers.
#include <algorithm>

#include "internal.hpp"

namespace vorn::ycrdt::detail {

namespace {
constexpr std::size_t kMaxMarkers = 8;
}

Marker* DocImpl::closest_marker(Branch* b, std::uint64_t target) {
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
bool DocImpl::item_u16(const Item* it, std::uint64_t count, std::uint64_t* u) {
  if (it->content.str.size() == it->len) {
    *u = count;
    return true;
  }
  return byte_to_utf16(it->content.str, static_cast<std::size_t>(count), u);
}

// Moves `pos` forward to byte `target` without changing anything. Stops at the item that
// holds `target` (pos.index is then its start); `ok` is false when `target` falls inside
// a character.
void DocImpl::walk(Pos& pos, std::uint64_t target, bool* ok) {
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
DocImpl::Pos DocImpl::locate(Branch* b, std::uint64_t target, bool* ok) {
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
void DocImpl::split_at(Pos& pos, std::uint64_t target) {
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

void DocImpl::set_marker(Branch* b, Item* p, std::uint64_t index) {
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
bool DocImpl::extend_own_item(Branch* b, const Pos& pos, std::uint64_t offset, std::string_view text) {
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

void DocImpl::shift_markers_after_insert(Branch* b, std::uint64_t offset, std::uint64_t n) {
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

Status DocImpl::text_insert(Branch* b, std::uint64_t offset, std::string_view text) {
  if (!valid_utf8(text)) return Status::failure("text to insert is not valid UTF-8");
  if (offset > b->bytes)
    return Status::failure("offset " + std::to_string(offset) + " is past the end of the text (" +
                           std::to_string(b->bytes) + " bytes)");
  if (text.empty()) return Status{};
  if (Status room = check_local_clocks(utf16_len(text)); !room) return room;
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

Status DocImpl::text_remove(Branch* b, std::uint64_t offset, std::uint64_t length) {
  if (offset > b->bytes || length > b->bytes - offset)
    return Status::failure("range " + std::to_string(offset) + "+" + std::to_string(length) +
                           " is past the end of the text (" + std::to_string(b->bytes) + " bytes)");
  if (length == 0) return Status{};
  bool ok = true;
  Pos pos = locate(b, offset, &ok);
  Pos probe = pos;
  walk(probe, offset + length, &ok);
  if (!ok)
    return Status::failure("range " + std::to_string(offset) + "+" + std::to_string(length) +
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

std::string DocImpl::text_string(const Branch* b) const {
  std::string out;
  out.reserve(static_cast<std::size_t>(b->bytes));
  for (const Item* it = b->start; it; it = it->right)
    if (it->sk == SK::Item && !it->deleted && it->content.kind == CK::String) out += it->content.str;
  return out;
}

}  // namespace vorn::ycrdt::detail

namespace vorn::ycrdt {

using namespace detail;

Status TextRef::insert(std::uint64_t offset, std::string_view text) {
  return guarded([&] { return doc_->text_insert(branch_, offset, text); });
}
Status TextRef::remove(std::uint64_t offset, std::uint64_t length) {
  return guarded([&] { return doc_->text_remove(branch_, offset, length); });
}
std::string TextRef::to_string() const { return doc_->text_string(branch_); }
std::uint64_t TextRef::byte_length() const { return branch_->bytes; }
std::uint64_t TextRef::utf16_length() const { return branch_->length; }

}  // namespace vorn::ycrdt

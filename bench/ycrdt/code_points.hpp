// Editing traces count positions and deletion lengths in Unicode code points; the text type takes
// UTF-8 byte offsets. CodePointText mirrors the document's text in chunks of a few KiB, each with
// its count of code points, and turns every edit into byte offsets as it applies it. A cursor
// remembers the chunk of the last edit, so the neighbouring edits of a trace find theirs without
// walking from the start, and no edit scans more than the chunks between it and the last one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorn::bench {

class CodePointText {
 public:
  struct ByteEdit {
    std::uint64_t offset;  // UTF-8 byte offset of the edit
    std::uint64_t length;  // UTF-8 bytes removed from there
  };

  explicit CodePointText(std::string_view start = {}) {
    chunks_.push_back({});
    if (!start.empty()) apply(0, 0, start);
  }

  // Applies [pos, del, ins] in code points and returns where it falls in bytes, or nothing when
  // pos or pos + del lies past the end of the text (the text is then unchanged).
  std::optional<ByteEdit> apply(std::uint64_t pos, std::uint64_t del, std::string_view ins) {
    if (pos > code_points_ || del > code_points_ - pos) return std::nullopt;
    seek(pos);
    // Inside the cursor's chunk: byte offset of code point `pos`.
    std::size_t local = byte_of(chunks_[cur_].text, 0, pos - cur_cp_);
    ByteEdit edit{cur_byte_ + local, 0};
    // Remove `del` code points starting there, across chunks if need be.
    std::uint64_t left = del;
    std::size_t i = cur_;
    std::size_t at = local;
    while (left > 0) {
      Chunk& c = chunks_[i];
      std::size_t end = byte_of(c.text, at, left);
      std::uint64_t gone = count(std::string_view(c.text).substr(at, end - at));
      c.text.erase(at, end - at);
      c.code_points -= gone;
      left -= gone;
      edit.length += end - at;
      if (left > 0) {
        ++i;
        at = 0;
      }
    }
    // Chunks emptied after the cursor's go.
    for (std::size_t j = cur_ + 1; j < chunks_.size() && j <= i;) {
      if (chunks_[j].text.empty()) {
        chunks_.erase(chunks_.begin() + static_cast<std::ptrdiff_t>(j));
        --i;
      } else {
        ++j;
      }
    }
    code_points_ -= del;
    bytes_ -= edit.length;
    if (!ins.empty()) {
      Chunk& c = chunks_[cur_];
      c.text.insert(local, ins);
      std::uint64_t n = count(ins);
      c.code_points += n;
      code_points_ += n;
      bytes_ += ins.size();
      if (c.text.size() > kSplit) split(cur_);
    }
    return edit;
  }

  std::uint64_t code_points() const { return code_points_; }
  std::uint64_t bytes() const { return bytes_; }
  std::string str() const {
    std::string out;
    out.reserve(bytes_);
    for (const auto& c : chunks_) out += c.text;
    return out;
  }

  // Code points in UTF-8 text: every byte that does not continue a sequence starts one.
  static std::uint64_t count(std::string_view s) {
    std::uint64_t n = 0;
    for (unsigned char b : s) n += (b & 0xC0) != 0x80;
    return n;
  }

 private:
  struct Chunk {
    std::string text;
    std::uint64_t code_points = 0;
  };
  static constexpr std::size_t kSplit = 4096;

  // Byte offset in `s`, from byte `from`, after `n` code points (or the end of `s`).
  static std::size_t byte_of(const std::string& s, std::size_t from, std::uint64_t n) {
    std::size_t i = from;
    while (i < s.size()) {
      if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
        if (n == 0) return i;
        --n;
      }
      ++i;
    }
    return i;
  }

  // Moves the cursor to the chunk that holds code point `pos` (an insert at a chunk's end stays in
  // that chunk).
  void seek(std::uint64_t pos) {
    while (pos < cur_cp_ && cur_ > 0) {
      --cur_;
      cur_cp_ -= chunks_[cur_].code_points;
      cur_byte_ -= chunks_[cur_].text.size();
    }
    while (cur_ + 1 < chunks_.size() && pos > cur_cp_ + chunks_[cur_].code_points) {
      cur_cp_ += chunks_[cur_].code_points;
      cur_byte_ += chunks_[cur_].text.size();
      ++cur_;
    }
    // A deletion that starts at the very end of a chunk starts in the next one.
    while (cur_ + 1 < chunks_.size() && pos == cur_cp_ + chunks_[cur_].code_points && chunks_[cur_].code_points > 0 &&
           pos < code_points_) {
      cur_cp_ += chunks_[cur_].code_points;
      cur_byte_ += chunks_[cur_].text.size();
      ++cur_;
    }
  }

  // Splits chunk i in two halves at a code point boundary.
  void split(std::size_t i) {
    std::string& t = chunks_[i].text;
    std::size_t mid = t.size() / 2;
    while (mid < t.size() && (static_cast<unsigned char>(t[mid]) & 0xC0) == 0x80) ++mid;
    Chunk tail{t.substr(mid), 0};
    t.resize(mid);
    tail.code_points = count(tail.text);
    chunks_[i].code_points -= tail.code_points;
    chunks_.insert(chunks_.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(tail));
  }

  std::vector<Chunk> chunks_;
  std::size_t cur_ = 0;         // chunk of the last edit
  std::uint64_t cur_cp_ = 0;    // code points before it
  std::uint64_t cur_byte_ = 0;  // bytes before it
  std::uint64_t code_points_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace vorn::bench

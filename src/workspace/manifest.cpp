#include "workspace/manifest.hpp"
#include "workspace/manifest_generation.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cstring>
#include <ctime>

#include <algorithm>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iterator>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/files.hpp"
#include "util/hex.hpp"
#include "util/json.hpp"
#include "util/log.hpp"
#include "util/utf8.hpp"

namespace vorn::workspace {

namespace {

// ---------------------------------------------------------------------------------------------
// Reading: one pass straight into the records. A DOM of a large manifest costs several times
// the parse, so the reader below knows the layout; unknown members are skipped (still checked
// as JSON). The text is valid UTF-8 when it gets here.

// A run of entries of the "files" map that a helper thread read ahead, starting at `begin` (the
// opening quote of a key). It is taken only when the reader arrives at `begin` between two
// entries of that map, so what it holds is what the reader would have read itself.
struct FilesRun {
  const char* begin = nullptr;
  const char* stop = nullptr;  // where the next run begins (the end of the text for the last one)
  std::vector<std::pair<std::string, FileMeta>> entries;
  const char* end = nullptr;  // == stop, or at the map's closing '}' (`closed`)
  bool closed = false;
  bool ok = false;
};

class ManifestReader {
 public:
  explicit ManifestReader(std::string_view text)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  // Read-ahead runs of the "files" map, in text order (see FilesRun), and the threads reading
  // them (one per run; a run without a running thread is never ok).
  void use_runs(std::vector<FilesRun>* runs, std::vector<std::thread>* helpers) {
    runs_ = runs;
    helpers_ = helpers;
  }

  // Reads entries from `run.begin` on as the files map's entries, until the reader stands at
  // `run.stop` after a ',' or at a '}' closing the map. Anything else leaves `run.ok` false.
  void read_run(FilesRun& run) {
    p_ = run.begin;
    std::string key;
    for (;;) {
      if (p_ >= end_ || *p_ != '"' || !string_raw(key) || !expect(':')) return;
      ws();
      if (p_ >= end_ || *p_ != '{') return;
      ++p_;
      FileMeta f;
      if (!file_fields(f)) return;
      if (run.entries.empty()) {
        // Entries of a saved manifest are alike in length: room for the run's share is taken once
        // rather than grown (each growth moves every entry).
        const auto first = static_cast<std::size_t>(p_ - run.begin) + 1;
        run.entries.reserve(static_cast<std::size_t>(run.stop - run.begin) / first * 9 / 8 + 16);
      }
      run.entries.emplace_back(std::move(key), std::move(f));
      ws();
      if (p_ >= end_) return;
      if (*p_ == '}') {
        run.end = p_;
        run.closed = true;
        run.ok = true;
        return;
      }
      if (*p_ != ',') return;
      ++p_;
      ws();
      if (p_ == run.stop) {
        run.end = p_;
        run.ok = true;
        return;
      }
      if (p_ > run.stop) return;
    }
  }

  std::expected<SpaceManifest, std::string> read() {
    SpaceManifest m;
    bool seen_id = false, seen_files = false;
    ws();
    if (!expect('{')) return fail_result();
    bool ok = object_members([&](std::string& key) {
      if (key == "space_id") {
        seen_id = true;
        return string_value(m.space_id);
      }
      if (key == "files") {
        seen_files = true;
        return files_map(m.files);
      }
      if (key == "deleted") return map_of([&](std::string& path) { return deletion(m.deleted, path); });
      if (key == "renamed") return map_of([&](std::string& id) { return rename(m.renamed, id); });
      return skip_value();
    });
    if (!ok) return fail_result();
    if (!seen_id) return std::unexpected(std::string("missing field `space_id`"));
    if (!seen_files) return std::unexpected(std::string("missing field `files`"));
    ws();
    if (p_ != end_) {
      error_ = "trailing characters";
      return fail_result();
    }
    return m;
  }

 private:
  std::expected<SpaceManifest, std::string> fail_result() {
    std::size_t line = 1, column = 1;
    for (const char* q = begin_; q < p_ && q < end_; ++q) {
      if (*q == '\n') line++, column = 1;
      else column++;
    }
    return std::unexpected(error_ + " at line " + std::to_string(line) + " column " + std::to_string(column));
  }

  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  void ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool expect(char c) {
    ws();
    if (p_ >= end_) return fail(std::string("EOF while parsing, expected `") + c + "`");
    if (*p_ != c) return fail(std::string("expected `") + c + "`");
    ++p_;
    return true;
  }

  // Calls `member(key)` for each member of the object whose '{' was just read.
  template <typename Fn>
  bool object_members(Fn&& member) {
    ws();
    if (p_ < end_ && *p_ == '}') return ++p_, true;
    std::string key;
    for (;;) {
      ws();
      if (p_ >= end_ || *p_ != '"') return fail("key must be a string");
      if (!string_raw(key)) return false;
      if (!expect(':')) return false;
      ws();
      if (!member(key)) return false;
      ws();
      if (p_ >= end_) return fail("EOF while parsing an object");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') return ++p_, true;
      return fail("expected `,` or `}`");
    }
  }

  template <typename Fn>
  bool map_of(Fn&& entry) {
    if (p_ >= end_ || *p_ != '{') return type_error("a map");
    ++p_;
    return object_members([&](std::string& key) {
      if (p_ >= end_ || *p_ != '{') return type_error("a struct");
      ++p_;
      return entry(key);
    });
  }

  bool type_error(const char* expected) {
    const char* got = "a value";
    if (p_ < end_) {
      switch (*p_) {
        case '"': got = "string"; break;
        case '{': got = "map"; break;
        case '[': got = "sequence"; break;
        case 'n': got = "null"; break;
        case 't':
        case 'f': got = "boolean"; break;
        default: got = "number"; break;
      }
    }
    return fail(std::string("invalid type: ") + got + ", expected " + expected);
  }

  bool string_value(std::string& out) {
    if (p_ >= end_ || *p_ != '"') return type_error("a string");
    return string_raw(out);
  }

  bool hex4(unsigned& v) {
    if (end_ - p_ < 4) return fail("EOF while parsing a string");
    v = 0;
    for (int i = 0; i < 4; ++i) {
      int d = util::hex_digit_value(p_[i]);
      if (d < 0) return fail("invalid escape");
      v = (v << 4) | static_cast<unsigned>(d);
    }
    p_ += 4;
    return true;
  }

  // Moves past the bytes that are no '"', no '\\' and no control character, 16 at a time up to
  // the first such byte (or 8 at a time up to the word that holds it); true when it passed a byte
  // beyond ASCII.
  bool skip_plain_words() {
#if defined(__SSE2__)
    bool beyond = false;
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i control = _mm_set1_epi8(0x1F);
    while (end_ - p_ >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
      // A control byte is one that the unsigned minimum with 0x1F leaves unchanged.
      const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                           _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
      const auto stops = static_cast<unsigned>(_mm_movemask_epi8(special));
      const auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
      if (stops != 0) {
        const unsigned n = static_cast<unsigned>(__builtin_ctz(stops));
        p_ += n;
        return beyond || (high & ((1U << n) - 1)) != 0;
      }
      beyond |= high != 0;
      p_ += 16;
    }
    return skip_plain_8() || beyond;
#else
    return skip_plain_8();
#endif
  }

  bool skip_plain_8() {
    std::uint64_t seen = 0;
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    auto has_zero = [](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
    while (end_ - p_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p_, 8);
      const bool control = ((w - kOnes * 0x20) & ~w & kHigh) != 0;
      if (control || has_zero(w ^ (kOnes * '"')) || has_zero(w ^ (kOnes * '\\'))) break;
      seen |= w;
      p_ += 8;
    }
    return (seen & kHigh) != 0;
  }

  // Reads a string literal starting at '"' into `out`.
  //
  // libs/sheets/src/json_reader.cpp reads strings the same way but keeps its own loop: its texts
  // differ where a surrogate escape is wrong (a lone trailing surrogate reads there as "lone
  // leading surrogate in hex escape", a leading one without a second escape as "unexpected end
  // of hex escape") and where a \u escape is cut short, and it reports by throwing rather than by
  // returning false. Both texts are kept as they stand; the digits come from util::hex.
  bool string_raw(std::string& out) {
    ++p_;
    out.clear();
    for (;;) {
      const char* run = p_;
      bool beyond_ascii = skip_plain_words();
      while (p_ < end_) {
        auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20) break;
        beyond_ascii |= c >= 0x80;
        ++p_;
      }
      // Outside strings a text that parses holds only ASCII, so checking the runs of the strings
      // checks the whole text (no sequence spans a quote or a backslash).
      if (beyond_ascii && !util::is_valid_utf8(std::string_view(run, static_cast<std::size_t>(p_ - run))))
        return fail("invalid UTF-8");
      out.append(run, static_cast<std::size_t>(p_ - run));
      if (p_ >= end_) return fail("EOF while parsing a string");
      char c = *p_;
      if (c == '"') return ++p_, true;
      if (c != '\\') return fail("control character (\\u0000-\\u001F) found while parsing a string");
      ++p_;
      if (p_ >= end_) return fail("EOF while parsing a string");
      char e = *p_++;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          unsigned cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return fail("lone leading surrogate in hex escape");
            p_ += 2;
            unsigned lo = 0;
            if (!hex4(lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          util::append_utf8(out, cp);
          break;
        }
        default: return fail("invalid escape");
      }
    }
  }

  // A JSON number that must be a non-negative integer fitting 64 bits.
  bool u64_value(std::uint64_t& out) {
    if (p_ >= end_) return fail("EOF while parsing a value");
    const char* start = p_;
    bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ >= end_ || *p_ < '0' || *p_ > '9') {
      p_ = start;
      return type_error("u64");
    }
    std::uint64_t v = 0;
    bool overflow = false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
        auto d = static_cast<std::uint64_t>(*p_ - '0');
        if (v > (UINT64_MAX - d) / 10) overflow = true;
        v = v * 10 + d;
        ++p_;
      }
    }
    bool fraction = false;
    if (p_ < end_ && *p_ == '.') {
      fraction = true;
      ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return fail("invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      fraction = true;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ >= end_ || *p_ < '0' || *p_ > '9') return fail("invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    std::string text(start, p_);
    if (fraction) return fail("invalid type: floating point `" + text + "`, expected u64");
    if (negative) return fail("invalid value: integer `" + text + "`, expected u64");
    if (overflow) return fail("invalid value: integer `" + text + "`, expected u64");
    out = v;
    return true;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
      return fail("expected value");
    p_ += word.size();
    return true;
  }

  // Skips one JSON value of any kind, checking its grammar, without recursion.
  bool skip_value() {
    std::vector<char> open;  // '{' or '['
    std::string scratch;
    for (;;) {
      ws();
      if (p_ >= end_) return fail("EOF while parsing a value");
      char c = *p_;
      if (c == '{' || c == '[') {
        open.push_back(c);
        ++p_;
        ws();
        if (p_ < end_ && *p_ == (c == '{' ? '}' : ']')) {
          ++p_;
          open.pop_back();
        } else {
          if (c == '{') {
            if (p_ >= end_ || *p_ != '"') return fail("key must be a string");
            if (!string_raw(scratch) || !expect(':')) return false;
          }
          continue;
        }
      } else if (c == '"') {
        if (!string_raw(scratch)) return false;
      } else if (c == 't') {
        if (!literal("true")) return false;
      } else if (c == 'f') {
        if (!literal("false")) return false;
      } else if (c == 'n') {
        if (!literal("null")) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        if (c == '-') ++p_;
        if (p_ >= end_ || *p_ < '0' || *p_ > '9') return fail("invalid number");
        if (*p_ == '0') ++p_;
        else
          while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        if (p_ < end_ && *p_ == '.') {
          ++p_;
          if (p_ >= end_ || *p_ < '0' || *p_ > '9') return fail("invalid number");
          while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
          ++p_;
          if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
          if (p_ >= end_ || *p_ < '0' || *p_ > '9') return fail("invalid number");
          while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
      } else {
        return fail("expected value");
      }
      // After a complete value: close containers or move to the next element.
      for (;;) {
        if (open.empty()) return true;
        ws();
        if (p_ >= end_) return fail("EOF while parsing a value");
        char top = open.back();
        if (*p_ == ',') {
          ++p_;
          if (top == '{') {
            ws();
            if (p_ >= end_ || *p_ != '"') return fail("key must be a string");
            if (!string_raw(scratch) || !expect(':')) return false;
          }
          break;
        }
        if (*p_ == (top == '{' ? '}' : ']')) {
          ++p_;
          open.pop_back();
          continue;
        }
        return fail(top == '{' ? "expected `,` or `}`" : "expected `,` or `]`");
      }
    }
  }

  // Saved manifests list their keys in order: such an entry goes in at the end without a search.
  // A repeated key keeps its last value.
  template <typename Map, typename Value>
  static void insert_last(Map& map, std::string& key, Value&& value) {
    if (map.empty() || std::prev(map.end())->first < key) {
      map.emplace_hint(map.end(), std::move(key), std::forward<Value>(value));
    } else {
      map.insert_or_assign(std::move(key), std::forward<Value>(value));
    }
  }

  // The "files" map: as `map_of`, but between two entries the reader takes a read-ahead run that
  // begins exactly there.
  bool files_map(std::map<std::string, FileMeta>& files) {
    if (p_ >= end_ || *p_ != '{') return type_error("a map");
    ++p_;
    ws();
    if (p_ < end_ && *p_ == '}') return ++p_, true;
    std::string key;
    for (;;) {
      ws();
      if (take_runs(files)) {
        if (*p_ == '}') return ++p_, true;
        continue;
      }
      if (p_ >= end_ || *p_ != '"') return fail("key must be a string");
      if (!string_raw(key)) return false;
      if (!expect(':')) return false;
      ws();
      if (p_ >= end_ || *p_ != '{') return type_error("a struct");
      ++p_;
      if (!file_meta(files, key)) return false;
      ws();
      if (p_ >= end_) return fail("EOF while parsing an object");
      if (*p_ == ',') {
        ++p_;
        continue;
      }
      if (*p_ == '}') return ++p_, true;
      return fail("expected `,` or `}`");
    }
  }

  // Takes the read-ahead runs that begin where the reader stands (one leads to the next); true
  // when it took any, and the reader then stands where the last one ended.
  bool take_runs(std::map<std::string, FileMeta>& files) {
    if (runs_ == nullptr) return false;
    bool took = false;
    while (next_run_ < runs_->size()) {
      FilesRun& run = (*runs_)[next_run_];
      if (run.begin < p_) {
        ++next_run_;  // began somewhere the reader passed without stopping: not an entry
        continue;
      }
      if (run.begin != p_) break;
      if ((*helpers_)[next_run_].joinable()) (*helpers_)[next_run_].join();
      if (!run.ok) break;
      ++next_run_;
      for (auto& [path, f] : run.entries) insert_last(files, path, std::move(f));
      run.entries.clear();
      p_ = run.end;
      took = true;
      if (run.closed) break;
    }
    return took;
  }

  bool file_meta(std::map<std::string, FileMeta>& files, std::string& path) {
    FileMeta f;
    if (!file_fields(f)) return false;
    insert_last(files, path, std::move(f));
    return true;
  }

  // The members of a file entry whose '{' was just read. An entry as `save` writes it is read by
  // its layout; any other text (other spacing or order, unknown members, a value of another type)
  // is read again from the '{' by the general rules, which also give the errors.
  bool file_fields(FileMeta& f) {
    const char* start = p_;
    if (saved_file_fields(f)) return true;
    p_ = start;
    error_.clear();  // a string that failed is read again below and fails the same way
    f = FileMeta{};
    return general_file_fields(f);
  }

  // True when the text at the reader is `text`, which it then passes.
  bool literal_here(std::string_view text) {
    if (static_cast<std::size_t>(end_ - p_) < text.size() || std::memcmp(p_, text.data(), text.size()) != 0)
      return false;
    p_ += text.size();
    return true;
  }

  // A number as `save` writes one: 1 to 19 digits without a leading zero, so it always fits. The
  // literal that follows it in the layout tells it from a fraction or an exponent.
  bool saved_u64(std::uint64_t& out) {
    const char* q = p_;
    std::uint64_t v = 0;
    while (q < end_ && q - p_ < 20 && *q >= '0' && *q <= '9') v = v * 10 + static_cast<std::uint64_t>(*q++ - '0');
    const auto digits = q - p_;
    if (digits == 0 || digits > 19 || (digits > 1 && *p_ == '0')) return false;
    out = v;
    p_ = q;
    return true;
  }

  bool saved_string(std::string& out) { return p_ < end_ && *p_ == '"' && string_raw(out); }

  // The members of a file entry exactly as `save` lays them out, up to and with the closing '}'.
  bool saved_file_fields(FileMeta& f) {
    if (!literal_here("\n      \"size\": ") || !saved_u64(f.size) || !literal_here(",\n      \"updated_at\": ") ||
        !saved_u64(f.updated_at) || !literal_here(",\n      \"fast_hash\": ") || !saved_string(f.fast_hash) ||
        !literal_here(",\n      \"last_known_hash\": ") || !saved_string(f.last_known_hash) ||
        !literal_here(",\n      \"crdt_id\": ") || !saved_string(f.crdt_id))
      return false;
    if (literal_here("\n    }")) return true;
    return literal_here(",\n      \"content_hash\": ") && saved_string(f.content_hash) && literal_here("\n    }");
  }

  bool general_file_fields(FileMeta& f) {
    bool has_size = false, has_updated = false;
    bool ok = object_members([&](std::string& key) {
      if (key == "size") return has_size = true, u64_value(f.size);
      if (key == "updated_at") return has_updated = true, u64_value(f.updated_at);
      if (key == "fast_hash") return string_value(f.fast_hash);
      if (key == "last_known_hash") return string_value(f.last_known_hash);
      if (key == "crdt_id") return string_value(f.crdt_id);
      if (key == "content_hash") return string_value(f.content_hash);
      return skip_value();
    });
    if (!ok) return false;
    if (!has_size) return fail("missing field `size`");
    if (!has_updated) return fail("missing field `updated_at`");
    return true;
  }

  bool deletion(std::map<std::string, DeletionRecord>& deleted, std::string& path) {
    DeletionRecord d;
    bool has_at = false;
    bool ok = object_members([&](std::string& key) {
      if (key == "content_hash") return string_value(d.content_hash);
      if (key == "deleted_at") return has_at = true, u64_value(d.deleted_at);
      if (key == "confirmed_by") {
        if (p_ >= end_ || *p_ != '[') return type_error("a sequence");
        ++p_;
        ws();
        if (p_ < end_ && *p_ == ']') return ++p_, true;
        std::string id;
        for (;;) {
          ws();
          if (!string_value(id)) return false;
          d.confirmed_by.insert(id);
          ws();
          if (p_ >= end_) return fail("EOF while parsing a list");
          if (*p_ == ',') {
            ++p_;
            continue;
          }
          if (*p_ == ']') return ++p_, true;
          return fail("expected `,` or `]`");
        }
      }
      return skip_value();
    });
    if (!ok) return false;
    if (!has_at) return fail("missing field `deleted_at`");
    insert_last(deleted, path, std::move(d));
    return true;
  }

  bool rename(std::map<std::string, RenameRecord>& renamed, std::string& id) {
    RenameRecord r;
    bool has_from = false, has_to = false;
    bool ok = object_members([&](std::string& key) {
      if (key == "from") return has_from = true, string_value(r.from);
      if (key == "to") return has_to = true, string_value(r.to);
      if (key == "seq") return u64_value(r.seq);
      if (key == "renamed_at") return u64_value(r.renamed_at);
      return skip_value();
    });
    if (!ok) return false;
    if (!has_from) return fail("missing field `from`");
    if (!has_to) return fail("missing field `to`");
    insert_last(renamed, id, std::move(r));
    return true;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  std::string error_;
  std::vector<FilesRun>* runs_ = nullptr;
  std::vector<std::thread>* helpers_ = nullptr;
  std::size_t next_run_ = 0;
};

// A large text is read by several threads: the helpers read runs of the "files" map ahead from
// places where a saved manifest starts an entry (a line holding only the four-space indent and a
// key), the calling thread reads the text from the start and takes each run when it arrives at
// its beginning between two entries. A run that does not fit is not taken, and its part is read
// by the calling thread: the result and any error are those of the reader alone.
constexpr std::size_t kParallelReadBytes = 4 << 20;
constexpr std::size_t kRunBytes = 1 << 20;

std::expected<SpaceManifest, std::string> read_manifest(std::string_view text) {
  const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
  const std::size_t threads = std::min<std::size_t>({cores, 4, text.size() / kRunBytes});
  if (text.size() < kParallelReadBytes || threads < 2) return ManifestReader(text).read();

  // The calling thread reads the first share; each helper one share after it.
  constexpr std::string_view kEntryStart = "\n    \"";
  std::vector<FilesRun> runs;
  const std::size_t share = text.size() / threads;
  for (std::size_t t = 1; t < threads; ++t) {
    const std::size_t at = text.find(kEntryStart, t * share);
    if (at == std::string_view::npos) break;
    const char* begin = text.data() + at + kEntryStart.size() - 1;
    if (!runs.empty() && begin <= runs.back().begin) continue;
    runs.emplace_back().begin = begin;
  }
  for (std::size_t i = 0; i < runs.size(); ++i)
    runs[i].stop = i + 1 < runs.size() ? runs[i + 1].begin : text.data() + text.size();

  // A run whose thread could not be started stays not ok: the calling thread reads it.
  std::vector<std::thread> helpers(runs.size());
  for (std::size_t i = 0; i < runs.size(); ++i) {
    try {
      helpers[i] = std::thread([text, run = &runs[i]] {
        try {
          ManifestReader(text).read_run(*run);
        } catch (const std::bad_alloc&) {
          run->ok = false;  // the calling thread reads this part and meets the failure itself
        }
      });
    } catch (const std::system_error&) {
      break;
    }
  }
  ManifestReader reader(text);
  reader.use_runs(&runs, &helpers);  // each run is waited for when the reader arrives at it
  auto result = reader.read();
  for (auto& helper : helpers) {
    if (helper.joinable()) helper.join();
  }
  return result;
}

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

// Parses the file's text. Text that is not UTF-8 fails with `kNotUtf8` and `not_utf8` set, before
// any other error: the reader checks the strings as it goes, the whole text is scanned only when
// the parse failed.
std::expected<SpaceManifest, std::string> parse_manifest(std::string_view text, bool& not_utf8) {
  auto parsed = read_manifest(text);
  not_utf8 = !parsed && !util::is_valid_utf8(text);
  if (not_utf8) return std::unexpected(std::string(kNotUtf8));
  return parsed;
}

// ---------------------------------------------------------------------------------------------
// Writing: the two-space pretty layout of util::write_json_pretty, produced directly.

void indent(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

void member(std::string& out, int level, std::string_view name, bool& first) {
  if (!first) out.push_back(',');
  first = false;
  indent(out, level);
  util::append_json_string(out, name);
  out += ": ";
}

void str_member(std::string& out, int level, std::string_view name, std::string_view value, bool& first) {
  member(out, level, name, first);
  util::append_json_string(out, value);
}

void num_member(std::string& out, int level, std::string_view name, std::uint64_t value, bool& first) {
  member(out, level, name, first);
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// Called between entries; hands the text so far on when it grew large, or always when `all` is
// set (streamed saves). The text handed on is taken out of the buffer.
using Flush = std::function<void(std::string& text, bool all)>;
void serialise_manifest(const SpaceManifest& m, std::string& out, const Flush& flush);

template <typename Map, typename Fn>
void map_member(std::string& out, std::string_view name, const Map& map, Fn&& write_entry, bool& first,
                const Flush& flush) {
  member(out, 1, name, first);
  if (map.empty()) {
    out += "{}";
    return;
  }
  out.push_back('{');
  bool first_entry = true;
  for (const auto& [key, value] : map) {
    member(out, 2, key, first_entry);
    out.push_back('{');
    bool f = true;
    write_entry(value, f);
    indent(out, 2);
    out.push_back('}');
    if (flush) flush(out, false);
  }
  indent(out, 1);
  out.push_back('}');
}

void file_fields_text(std::string& out, const FileMeta& f) {
  bool fm = true;
  num_member(out, 3, "size", f.size, fm);
  num_member(out, 3, "updated_at", f.updated_at, fm);
  str_member(out, 3, "fast_hash", f.fast_hash, fm);
  str_member(out, 3, "last_known_hash", f.last_known_hash, fm);
  str_member(out, 3, "crdt_id", f.crdt_id, fm);
  if (!f.content_hash.empty()) str_member(out, 3, "content_hash", f.content_hash, fm);
}

// The entries of a large "files" map in a streamed save are written by helper threads, a group
// of entries each, into a few buffers that the calling thread hands on in order; the text is
// the one the single thread writes. Memory stays at a few groups' text.
constexpr std::size_t kGroupEntries = 2048;
constexpr std::size_t kParallelEntries = 4 * kGroupEntries;

using FileIter = std::map<std::string, FileMeta>::const_iterator;

void file_group_text(std::string& out, FileIter from, FileIter to, bool first_entry) {
  for (auto it = from; it != to; ++it) {
    member(out, 2, it->first, first_entry);
    out.push_back('{');
    file_fields_text(out, it->second);
    indent(out, 2);
    out.push_back('}');
  }
}

// Hands on the text of every entry of `files` (which holds at least one) in order through
// `flush`, written on helper threads.
void file_entries_in_parallel(const std::map<std::string, FileMeta>& files, const Flush& flush) {
  std::vector<FileIter> starts;  // group g is [starts[g], starts[g + 1])
  starts.reserve(files.size() / kGroupEntries + 2);
  std::size_t n = 0;
  for (auto it = files.begin(); it != files.end(); ++it, ++n) {
    if (n % kGroupEntries == 0) starts.push_back(it);
  }
  starts.push_back(files.end());
  const std::size_t groups = starts.size() - 1;
  const std::size_t threads = std::min<std::size_t>(std::clamp(std::thread::hardware_concurrency(), 1U, 3U), groups);
  const std::size_t ring = threads + 2;

  struct Slot {
    std::string text;
    std::size_t group = SIZE_MAX;  // the group whose text it holds, once written
  };
  std::vector<Slot> slots(ring);
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t next_group = 0;  // the next group a helper takes
  std::size_t handed_on = 0;   // groups handed on so far
  std::exception_ptr failure;

  auto helper = [&] {
    for (;;) {
      std::unique_lock lock(mutex);
      if (next_group >= groups || failure) return;
      const std::size_t g = next_group++;
      Slot& slot = slots[g % ring];
      changed.wait(lock, [&] { return g < handed_on + ring || failure; });  // the slot's last group went out
      if (failure) return;
      lock.unlock();
      try {
        slot.text.clear();
        file_group_text(slot.text, starts[g], starts[g + 1], g == 0);
      } catch (...) {
        lock.lock();
        if (!failure) failure = std::current_exception();
        changed.notify_all();
        return;
      }
      lock.lock();
      slot.group = g;
      changed.notify_all();
    }
  };
  std::vector<std::thread> helpers;
  for (std::size_t t = 0; t < threads; ++t) {
    try {
      helpers.emplace_back(helper);
    } catch (const std::system_error&) {
      break;
    }
  }
  auto join_all = [&] {
    for (auto& h : helpers) h.join();
  };
  if (helpers.empty()) {
    std::string text;
    file_group_text(text, files.begin(), files.end(), true);
    flush(text, true);
    return;
  }
  for (std::size_t g = 0; g < groups; ++g) {
    Slot& slot = slots[g % ring];
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return slot.group == g || failure; });
    if (failure) {
      lock.unlock();
      join_all();
      std::rethrow_exception(failure);
    }
    lock.unlock();
    try {
      flush(slot.text, true);
    } catch (...) {
      lock.lock();
      failure = std::current_exception();  // the helpers stop before their next group
      changed.notify_all();
      lock.unlock();
      join_all();
      throw;
    }
    lock.lock();
    handed_on = g + 1;
    changed.notify_all();
  }
  join_all();
}

void files_member(std::string& out, const std::map<std::string, FileMeta>& files, bool& first, const Flush& flush) {
  if (!flush || files.size() < kParallelEntries) {
    map_member(
        out, "files", files, [&](const FileMeta& f, bool&) { file_fields_text(out, f); }, first, flush);
    return;
  }
  member(out, 1, "files", first);
  out.push_back('{');
  flush(out, true);
  file_entries_in_parallel(files, flush);
  indent(out, 1);
  out.push_back('}');
}

// ---------------------------------------------------------------------------------------------
// Diagnostics and the per-thread record of held manifest locks.

struct StatsTable {
  std::mutex mutex;
  std::unordered_map<std::string, ManifestStats> by_root;
};
StatsTable& stats_table() {
  static StatsTable t;
  return t;
}

struct timespec realtime_now() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

bool not_after(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec <= b.tv_nsec);
}

// A manifest lock this thread holds, and when it was taken.
struct HeldLock {
  std::string key;
  struct timespec taken {};
};
thread_local std::vector<HeldLock> t_held_locks;

const HeldLock* held_lock(const std::string& key) {
  for (const auto& held : t_held_locks) {
    if (held.key == key) return &held;
  }
  return nullptr;
}

void count_parse(const fs::path& root, std::size_t bytes) {
  std::string key = manifest_stats_key(root);
  ManifestStats snapshot;
  {
    auto& t = stats_table();
    std::lock_guard lock(t.mutex);
    auto& s = t.by_root[key];
    s.parses += 1;
    s.parse_bytes += bytes;
    snapshot = s;
  }
  log::debug("MANIFEST", "manifest_parsed", "whole-manifest parse",
             {{"root", root.string()},
              {"bytes", std::to_string(bytes)},
              {"count", std::to_string(snapshot.parses)},
              {"total_bytes", std::to_string(snapshot.parse_bytes)}});
}

void count_save(const fs::path& root, std::size_t bytes, std::uint64_t us) {
  std::string key = manifest_stats_key(root);
  ManifestStats snapshot;
  {
    auto& t = stats_table();
    std::lock_guard lock(t.mutex);
    auto& s = t.by_root[key];
    s.saves += 1;
    s.save_bytes += bytes;
    s.save_us += us;
    snapshot = s;
  }
  log::debug("MANIFEST", "manifest_serialised", "whole-manifest serialise",
             {{"root", root.string()},
              {"bytes", std::to_string(bytes)},
              {"count", std::to_string(snapshot.saves)},
              {"total_bytes", std::to_string(snapshot.save_bytes)},
              {"total_us", std::to_string(snapshot.save_us)}});
}

// The id in "workspace.json", which tells whose manifest an interrupted write holds.
std::optional<std::string> workspace_space_id(const fs::path& root) {
  auto text = platform::read_file(paths::vorn_dir(root) / paths::kWorkspaceFile);
  if (!text) return std::nullopt;
  auto parsed = util::parse_json(*text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto it = parsed->find("id");
  if (it == parsed->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The whole manifest file. Large files are read into an anonymous mapping in a few parts at once,
// each thread taking its part's pages in one go. Small files take the ordinary path.
class ManifestText {
 public:
  static std::expected<ManifestText, platform::IoError> read(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(platform::IoError{errno, std::strerror(errno)});
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode) || st.st_size < (1 << 20)) {
      ::close(fd);
      return ordinary(path);
    }
    // One spare byte tells a file that grew while it was read from one that did not.
    const std::size_t size = static_cast<std::size_t>(st.st_size);
    const std::size_t capacity = size + 1;
    // The buffer starts on a huge-page boundary and asks for huge pages: a few hundred faults of
    // those cost less than the ten thousand of small pages that a 40 MB text needs otherwise.
    constexpr std::size_t kHugePage = 2 << 20;
    const std::size_t mapped = capacity + kHugePage;
    void* map = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) {
      ::close(fd);
      return ordinary(path);
    }
    ManifestText t;
    t.map_ = static_cast<char*>(map);
    t.map_size_ = mapped;
    const auto at = reinterpret_cast<std::uintptr_t>(map);
    char* buffer = t.map_ + ((kHugePage - at % kHugePage) % kHugePage);
    (void)::madvise(buffer, capacity, MADV_HUGEPAGE);  // a hint: small pages work too
    const PartsRead got = read_parts(fd, buffer, size);
    ::close(fd);
    if (got.error != 0) return std::unexpected(platform::IoError{got.error, std::strerror(got.error)});
    if (got.changed) return ordinary(path);  // shrank or grew meanwhile: read it the ordinary way
    const std::size_t off = got.bytes;
    t.view_ = std::string_view(buffer, off);
    return t;
  }

  // The whole file in one string: small files, and large ones that changed while they were read.
  static std::expected<ManifestText, platform::IoError> ordinary(const fs::path& path) {
    auto text = platform::read_file(path);
    if (!text) return std::unexpected(text.error());
    ManifestText t;
    t.small_ = std::move(*text);
    t.view_ = t.small_;
    return t;
  }

  struct PartsRead {
    std::size_t bytes = 0;
    int error = 0;         // of the first part that failed
    bool changed = false;  // the file is no longer the size it had: a part ended early or ran over
  };

  // Reads [from, to) of the file into `buffer`; the last part (to == size + 1) must end at the
  // end of the file. The part's pages are taken in one go first: faulting them in one by one
  // costs more than reading them.
  static PartsRead read_part(int fd, char* buffer, std::size_t from, std::size_t to, bool last) {
    constexpr std::size_t kPage = 4096;
    const std::size_t page_from = from / kPage * kPage;
    (void)::madvise(buffer + page_from, to - page_from, MADV_POPULATE_WRITE);  // a hint: faults do it otherwise
    PartsRead r;
    std::size_t off = from;
    while (off < to) {
      ssize_t n = ::pread(fd, buffer + off, to - off, static_cast<off_t>(off));
      if (n < 0) {
        if (errno == EINTR) continue;
        r.error = errno;
        return r;
      }
      if (n == 0) break;
      off += static_cast<std::size_t>(n);
    }
    r.bytes = off - from;
    r.changed = last ? off == to : off != to;
    return r;
  }

  // Reads the whole file of `size` bytes; a large one in parts on a few threads at once, since
  // copying it out of the page cache costs as much as a good part of the parse.
  static PartsRead read_parts(int fd, char* buffer, std::size_t size) {
    constexpr std::size_t kPartBytes = 4 << 20;
    const unsigned cores = std::max(1U, std::thread::hardware_concurrency());
    const std::size_t parts = std::clamp<std::size_t>(size / kPartBytes, 1, std::min(cores, 4U));
    auto bound = [&](std::size_t i) { return i * (size / parts); };
    std::vector<PartsRead> results(parts);
    auto run = [&](std::size_t i) {
      const bool last = i + 1 == parts;
      results[i] = read_part(fd, buffer, bound(i), last ? size + 1 : bound(i + 1), last);
    };
    std::vector<std::thread> helpers;
    helpers.reserve(parts);
    for (std::size_t i = 1; i < parts; ++i) {
      try {
        helpers.emplace_back(run, i);
      } catch (const std::system_error&) {
        run(i);  // no thread: this one reads the part itself
      }
    }
    run(0);
    for (auto& h : helpers) h.join();
    PartsRead total;
    for (const auto& r : results) {
      if (r.error != 0) return r;
      total.bytes += r.bytes;
      total.changed |= r.changed;
    }
    return total;
  }

  ManifestText() = default;
  ManifestText(ManifestText&& o) noexcept { *this = std::move(o); }
  ManifestText& operator=(ManifestText&& o) noexcept {
    if (this != &o) {
      release();
      small_ = std::move(o.small_);
      map_ = o.map_;
      map_size_ = o.map_size_;
      view_ = map_ ? o.view_ : std::string_view(small_);
      o.map_ = nullptr;
      o.map_size_ = 0;
      o.view_ = {};
    }
    return *this;
  }
  ~ManifestText() { release(); }

  std::string_view view() const { return view_; }

 private:
  void release() {
    if (map_) ::munmap(map_, map_size_);
    map_ = nullptr;
  }
  std::string small_;
  char* map_ = nullptr;
  std::size_t map_size_ = 0;
  std::string_view view_;
};

struct Attempt {
  bool not_found = false;
  std::string error;
};

// The manifest lock for tidying ".vorn": the one this thread holds, or one taken without waiting.
// No manifest writer can have touched a temporary file after `taken`.
struct TidyLock {
  std::optional<platform::FileLock> own;
  struct timespec taken {};
};
std::optional<TidyLock> tidy_lock(const fs::path& root) {
  TidyLock tidy;
  if (const HeldLock* held = held_lock(manifest_stats_key(root))) {
    tidy.taken = held->taken;
    return tidy;
  }
  auto lock = platform::FileLock::acquire(paths::vorn_dir(root) / paths::kManifestLockFile,
                                          platform::LockMode::Exclusive, platform::LockWait::NoWait, true);
  if (!lock) return std::nullopt;
  tidy.own.emplace(std::move(*lock));
  tidy.taken = realtime_now();
  return tidy;
}

struct TempFile {
  fs::path path;
  struct timespec mtime {};
};
// The regular files in ".vorn" with the atomic write's temporary name.
std::vector<TempFile> temp_files(const fs::path& root) {
  std::vector<TempFile> out;
  std::error_code ec;
  fs::directory_iterator it(paths::vorn_dir(root), ec);
  if (ec) return out;
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    if (it->path().filename().string().rfind(paths::kAtomicTempPrefix, 0) != 0) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back(TempFile{it->path(), st.st_mtim});
  }
  return out;
}

// Removes the temporary files left by writers that died before their rename: those last changed
// before the lock was taken (while it is held no manifest writer works on one). `keep` stays.
void remove_stale_temps(const fs::path& root, const std::vector<TempFile>& temps, const TidyLock& lock,
                        const fs::path& keep = {}) {
  std::size_t removed = 0;
  for (const auto& temp : temps) {
    if (temp.path == keep || !not_after(temp.mtime, lock.taken)) continue;
    if (::unlink(temp.path.c_str()) == 0) ++removed;
  }
  if (removed == 0) return;
  platform::sync_dir(paths::vorn_dir(root));
  log::info("MANIFEST", "manifest_temps_removed",
            "removed " + std::to_string(removed) + " temporary file(s) left by manifest writes that never finished",
            {{"root", root.string()}, {"count", std::to_string(removed)}});
}

// Removes stale temporary files beside a manifest that was read; nothing while another holder
// has the lock (it may be writing one of them).
void tidy_after_load(const fs::path& root) {
  auto temps = temp_files(root);
  if (temps.empty()) return;
  auto lock = tidy_lock(root);
  if (!lock) return;
  // Listed again under the lock: a writer may have renamed its file in between.
  remove_stale_temps(root, temp_files(root), *lock);
}

enum class Repair { Recovered, Absent, Refused };
struct RepairOutcome {
  Repair kind = Repair::Refused;
  std::optional<SpaceManifest> manifest;
};

// No manifest, but temporary files beside it. A rename-based replace never removes the old file,
// so they are no sign of a lost manifest: at most the first save of one was cut short before its
// rename. A temporary file holding a complete manifest of this space finishes that rename; the
// others are removed and the manifest is absent. Refused while another holder has the lock, when
// the manifest appeared meanwhile, or when a complete manifest lies there whose space cannot be
// told (no id known): it stays for a later load.
RepairOutcome repair_missing_manifest(const fs::path& root, const std::optional<std::string>& space_id) {
  auto lock = tidy_lock(root);
  if (!lock) return {};
  fs::path target = manifest_path(root);
  std::error_code ec;
  if (fs::exists(target, ec)) return {};  // a writer finished meanwhile; the caller refuses this once

  struct Candidate {
    fs::path path;
    std::string text;
    SpaceManifest manifest;
    struct timespec mtime {};
  };
  std::optional<Candidate> best;
  bool unknown_complete = false;
  const auto temps = temp_files(root);
  for (const auto& temp : temps) {
    auto text = platform::read_file(temp.path);
    if (!text || !paths::is_valid_utf8(*text)) continue;
    auto parsed = SpaceManifest::from_json(*text);
    if (!parsed) continue;
    if (!space_id) {
      unknown_complete = true;
      continue;
    }
    if (parsed->space_id != *space_id) continue;
    if (!best || not_after(best->mtime, temp.mtime))
      best = Candidate{temp.path, std::move(*text), std::move(*parsed), temp.mtime};
  }
  if (best) {
    if (::rename(best->path.c_str(), target.c_str()) != 0) return {};
    platform::sync_dir(paths::vorn_dir(root));
    log::warn(
        "MANIFEST", "manifest_write_recovered",
        "space-manifest.json was missing beside a complete temporary copy of it; finished the interrupted replace",
        {{"root", root.string()}, {"temp", best->path.filename().string()}});
    count_parse(root, best->text.size());
    remove_stale_temps(root, temps, *lock, best->path);
    return {Repair::Recovered, std::move(best->manifest)};
  }
  if (unknown_complete) return {};
  remove_stale_temps(root, temps, *lock);
  return {Repair::Absent, std::nullopt};
}

}  // namespace

// ---------------------------------------------------------------------------------------------

std::string hex_lower(std::span<const std::uint8_t> bytes) { return util::to_hex(bytes); }

fs::path manifest_path(const fs::path& root) { return paths::vorn_dir(root) / paths::kManifestFile; }

IoError manifest_read_error(const ManifestUnreadable& unreadable) {
  return IoError{EIO, "space-manifest.json exists but could not be read after " + std::to_string(unreadable.attempts) +
                          " attempts: " + unreadable.last_error};
}

std::expected<SpaceManifest, std::string> SpaceManifest::from_json(std::string_view text) {
  bool not_utf8 = false;
  return parse_manifest(text, not_utf8);
}

std::string SpaceManifest::to_json() const {
  std::string out;
  serialise_manifest(*this, out, nullptr);
  return out;
}

namespace {
// An upper bound of the text's length for plain texts (escapes may make it longer), so that the
// buffer is reserved once.
std::size_t expected_length(const SpaceManifest& m) {
  std::size_t n = 64 + m.space_id.size();
  for (const auto& [path, f] : m.files)
    n += 240 + path.size() + f.fast_hash.size() + f.last_known_hash.size() + f.crdt_id.size() + f.content_hash.size();
  for (const auto& [path, d] : m.deleted) {
    n += 120 + path.size() + d.content_hash.size();
    for (const auto& peer : d.confirmed_by) n += 16 + peer.size();
  }
  for (const auto& [id, r] : m.renamed) n += 160 + id.size() + r.from.size() + r.to.size();
  return n;
}

void serialise_manifest(const SpaceManifest& m, std::string& out, const Flush& flush) {
  const auto& [space_id, files, deleted, renamed] = m;
  if (!flush) out.reserve(out.size() + expected_length(m));
  out.push_back('{');
  bool first = true;
  str_member(out, 1, "space_id", space_id, first);
  files_member(out, files, first, flush);
  map_member(
      out, "deleted", deleted,
      [&](const DeletionRecord& d, bool& fm) {
        str_member(out, 3, "content_hash", d.content_hash, fm);
        num_member(out, 3, "deleted_at", d.deleted_at, fm);
        member(out, 3, "confirmed_by", fm);
        if (d.confirmed_by.empty()) {
          out += "[]";
        } else {
          out.push_back('[');
          bool fe = true;
          for (const auto& id : d.confirmed_by) {
            if (!fe) out.push_back(',');
            fe = false;
            indent(out, 4);
            util::append_json_string(out, id);
          }
          indent(out, 3);
          out.push_back(']');
        }
      },
      first, flush);
  map_member(
      out, "renamed", renamed,
      [&](const RenameRecord& r, bool& fm) {
        str_member(out, 3, "from", r.from, fm);
        str_member(out, 3, "to", r.to, fm);
        num_member(out, 3, "seq", r.seq, fm);
        num_member(out, 3, "renamed_at", r.renamed_at, fm);
      },
      first, flush);
  indent(out, 0);
  out.push_back('}');
}
}  // namespace

namespace detail {

std::expected<std::optional<SpaceManifest>, ManifestUnreadable> load(const fs::path& root,
                                                                     std::optional<std::string_view> space_id,
                                                                     const Sleeper& sleep) {
  fs::path path = manifest_path(root);
  Attempt last;
  for (unsigned attempt = 1; attempt <= kManifestLoadAttempts; ++attempt) {
    auto text = ManifestText::read(path);
    if (!text) {
      last = Attempt{text.error().not_found(), "read: " + text.error().message};
    } else {
      bool not_utf8 = false;
      auto parsed = parse_manifest(text->view(), not_utf8);
      if (parsed) {
        count_parse(root, text->view().size());
        tidy_after_load(root);
        return std::optional<SpaceManifest>(std::move(*parsed));
      }
      last = Attempt{false, (not_utf8 ? "read: " : "parse: ") + parsed.error()};
    }
    if (attempt < kManifestLoadAttempts) sleep(kManifestLoadPause);
  }

  auto unreadable = [&]() -> std::expected<std::optional<SpaceManifest>, ManifestUnreadable> {
    log::error("MANIFEST", "manifest_unreadable",
               last.error + "; the caller is being told to refuse rather than re-mint every crdt_id in this space",
               {{"root", root.string()}, {"attempts", std::to_string(kManifestLoadAttempts)}});
    return std::unexpected(ManifestUnreadable{last.error, kManifestLoadAttempts});
  };

  if (!last.not_found) return unreadable();
  if (temp_files(root).empty()) return std::optional<SpaceManifest>{};

  std::optional<std::string> id =
      space_id ? std::optional<std::string>(std::string(*space_id)) : workspace_space_id(root);
  auto repaired = repair_missing_manifest(root, id);
  switch (repaired.kind) {
    case Repair::Recovered: return std::move(repaired.manifest);
    case Repair::Absent: return std::optional<SpaceManifest>{};
    case Repair::Refused: break;
  }
  return unreadable();
}

}  // namespace detail

std::expected<std::optional<SpaceManifest>, ManifestUnreadable> SpaceManifest::load(const fs::path& root) {
  return detail::load(root, std::nullopt, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

std::expected<SpaceManifest, ManifestUnreadable> SpaceManifest::load_or_new(const fs::path& root,
                                                                            std::string_view space_id) {
  auto loaded = detail::load(root, space_id, [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (*loaded) return std::move(**loaded);
  SpaceManifest m;
  m.space_id = std::string(space_id);
  return m;
}

namespace {

// A space's ".vorn" folder -> its save generation, for every space this process saved.
struct SaveGenerations {
  std::mutex mutex;
  std::unordered_map<std::string, std::uint64_t> by_manifest;
};
SaveGenerations& save_generations() {
  static SaveGenerations g;
  return g;
}

// The space's ".vorn" folder by device and inode, however the root is spelled.
std::string generation_key(const fs::path& root) {
  struct stat st {};
  const fs::path dir = paths::vorn_dir(root);
  if (::stat(dir.c_str(), &st) != 0) return dir.lexically_normal().string();
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

void next_save_generation(const fs::path& root) {
  const std::string key = generation_key(root);
  auto& g = save_generations();
  std::lock_guard lock(g.mutex);
  ++g.by_manifest[key];
}

// Moves the save generation on when a save begins and again when it ends, so that a reader that
// sampled the generation before it looked at the file never trusts a text the save replaced.
struct SaveGeneration {
  explicit SaveGeneration(const fs::path& root) : root_(root) { next_save_generation(root_); }
  ~SaveGeneration() { next_save_generation(root_); }
  SaveGeneration(const SaveGeneration&) = delete;
  SaveGeneration& operator=(const SaveGeneration&) = delete;
  const fs::path& root_;
};

}  // namespace

std::uint64_t manifest_save_generation(const fs::path& root) {
  const std::string key = generation_key(root);
  auto& g = save_generations();
  std::lock_guard lock(g.mutex);
  auto it = g.by_manifest.find(key);
  return it == g.by_manifest.end() ? 0 : it->second;
}

std::expected<void, IoError> SpaceManifest::save(const fs::path& root) const {
  if (auto ok = paths::ensure_states_dir(root); !ok) return std::unexpected(ok.error());
  SaveGeneration generation(root);
  auto start = std::chrono::steady_clock::now();
  // Written in pieces of about a megabyte from one buffer that is used again: a large manifest is
  // never held twice (the text of 100,000 entries is some 40 MB), and the buffer stays in cache.
  std::size_t total = 0;
  auto written = platform::atomic_write_pieces(manifest_path(root), [&](const platform::PieceSink& sink) {
    constexpr std::size_t kPiece = 1 << 20;
    std::string buffer;
    buffer.reserve(kPiece + 4096);
    serialise_manifest(*this, buffer, [&](std::string& out, bool all) {
      if (!all && out.size() < kPiece) return;
      total += out.size();
      sink(out);
      out.clear();
    });
    total += buffer.size();
    sink(buffer);
  });
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
  count_save(root, total, static_cast<std::uint64_t>(us));
  if (!written) return std::unexpected(IoError{EIO, written.error()});
  return {};
}

void SpaceManifest::record_deletion(const std::string& relative_path,
                                    std::optional<std::span<const std::uint8_t>> content_hash,
                                    std::uint64_t deleted_at) {
  files.erase(relative_path);
  if (!content_hash) {
    auto it = deleted.find(relative_path);
    if (it != deleted.end() && !it->second.content_hash.empty()) return;
  }
  DeletionRecord record;
  record.content_hash = content_hash ? hex_lower(*content_hash) : std::string();
  record.deleted_at = deleted_at;
  deleted.insert_or_assign(relative_path, std::move(record));
}

// ---------------------------------------------------------------------------------------------

std::string manifest_stats_key(const fs::path& root) {
  std::error_code ec;
  auto canonical = fs::canonical(root, ec);
  return ec ? root.string() : canonical.string();
}

ManifestStats manifest_stats(const fs::path& root) {
  auto& t = stats_table();
  std::lock_guard lock(t.mutex);
  auto it = t.by_root.find(manifest_stats_key(root));
  return it == t.by_root.end() ? ManifestStats{} : it->second;
}

ManifestLock::ManifestLock(platform::FileLock lock, std::string key) : lock_(std::move(lock)), key_(std::move(key)) {
  t_held_locks.push_back(HeldLock{key_, realtime_now()});
}

ManifestLock::ManifestLock(ManifestLock&& o) noexcept : lock_(std::move(o.lock_)), key_(std::move(o.key_)) {
  o.lock_.reset();
  o.key_.clear();
}

ManifestLock& ManifestLock::operator=(ManifestLock&& o) noexcept {
  if (this != &o) {
    forget();
    lock_ = std::move(o.lock_);
    key_ = std::move(o.key_);
    o.lock_.reset();
    o.key_.clear();
  }
  return *this;
}

ManifestLock::~ManifestLock() { forget(); }

void ManifestLock::forget() {
  if (!lock_) return;
  lock_.reset();  // closing the descriptor releases the byte lock
  for (auto it = t_held_locks.begin(); it != t_held_locks.end(); ++it) {
    if (it->key == key_) {
      t_held_locks.erase(it);
      break;
    }
  }
  key_.clear();
}

std::expected<ManifestLock, IoError> ManifestLock::acquire(const fs::path& root) {
  if (auto ok = paths::ensure_states_dir(root); !ok) return std::unexpected(ok.error());
  fs::path lock_path = paths::vorn_dir(root) / paths::kManifestLockFile;
  auto lock = platform::FileLock::acquire(lock_path, platform::LockMode::Exclusive, platform::LockWait::Block, true);
  if (!lock) {
    return std::unexpected(IoError{EIO, "Failed to lock " + lock_path.string() + ": " + lock.error().message});
  }
  return ManifestLock(std::move(*lock), manifest_stats_key(root));
}

}  // namespace vorn::workspace

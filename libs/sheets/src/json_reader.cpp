#include "json_reader.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

#include "util/hex.hpp"
#include "util/json.hpp"
#include "util/utf8.hpp"

namespace vorn::sheets::detail {

namespace {

constexpr int kMaxSkipDepth = 128;

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // Records the first failure and moves the cursor to the end, so that every later step finds
  // nothing to read; the loops below stop at a failure. The reader runs without exceptions (it
  // is also built into a WebAssembly guest that has none).
  void fail(const std::string& what) {
    if (!failed_) {
      failed_ = true;
      message_ = what + " at line 1 column " + std::to_string(pos_);
    }
    pos_ = s_.size();
  }
  bool failed() const { return failed_; }
  bool crossed_newline() const { return crossed_newline_; }
  std::size_t pos() const { return pos_; }
  std::string& message() { return message_; }

  bool at_end() const { return pos_ >= s_.size(); }

  // The first position from `q` on that holds '"', '\\' or a control character (or the end).
  std::size_t plain_run_end(std::size_t q) const { return q + util::json_plain_prefix(s_.substr(q)); }
  char peek() const { return at_end() ? '\0' : s_[pos_]; }

  void skip_ws() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        crossed_newline_ |= c == '\n';
        ++pos_;
      } else {
        break;
      }
    }
  }

  // Skips blanks and fails on end of line with the end-of-input text for `what`. The common case,
  // a token right at the cursor, is decided inline: the reader asks this before every token.
  [[gnu::always_inline]] char next_token(const char* what) {
    if (pos_ < s_.size() && static_cast<unsigned char>(s_[pos_]) > ' ') return s_[pos_];
    return next_token_after_blanks(what);
  }

  [[gnu::noinline]] char next_token_after_blanks(const char* what) {
    skip_ws();
    if (at_end()) {
      fail(std::string("EOF while parsing ") + what);
      return '\0';
    }
    return s_[pos_];
  }

  void finish() {
    skip_ws();
    if (!at_end()) {
      ++pos_;
      fail("trailing characters");
    }
  }

  std::string describe_next() {
    char c = peek();
    switch (c) {
      case 'n': return "null";
      case 't': return "boolean `true`";
      case 'f': return "boolean `false`";
      case '"': return "string";
      case '[': return "sequence";
      case '{': return "map";
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          auto tok = number_token();
          bool integral = tok.find_first_of(".eE") == std::string_view::npos;
          return std::string(integral ? "integer `" : "floating point `") + std::string(tok) + "`";
        }
        return "value";
    }
  }

  void invalid_type(const char* expected) {
    std::size_t start = pos_;
    std::string what = describe_next();
    pos_ = start + 1;
    fail("invalid type: " + what + ", expected " + expected);
  }

  template <std::size_t N>
  void literal(const char (&word)[N]) {
    for (std::size_t i = 0; i + 1 < N; ++i) {
      if (at_end()) return fail("EOF while parsing a value");
      if (s_[pos_] != word[i]) {
        ++pos_;
        return fail("expected ident");
      }
      ++pos_;
    }
  }

  // Consumes "null" when the next token is null.
  bool null_next(const char* what) {
    if (next_token(what) == 'n') {
      literal("null");
      return true;
    }
    return false;
  }

  // The text of the number at the cursor, checked against the JSON grammar and consumed.
  std::string_view number_token() {
    std::size_t start = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (peek() == '-') ++pos_;
    if (!digit()) {
      ++pos_;
      fail("invalid number");
      return {};
    }
    if (s_[pos_] == '0') {
      ++pos_;
      if (digit()) {
        ++pos_;
        fail("invalid number");
      }
    } else {
      while (digit()) ++pos_;
    }
    if (peek() == '.') {
      ++pos_;
      if (!digit()) {
        ++pos_;
        fail("EOF while parsing a value");
      }
      while (digit()) ++pos_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!digit()) {
        ++pos_;
        fail("invalid number");
      }
      while (digit()) ++pos_;
    }
    return s_.substr(start, pos_ - start);
  }

  // A number token without an exponent and of at most 15 digits (what the file writer gives
  // whole values and short fractions), read in one pass: its digits N and 10^d, d the digits
  // after the point, are exact doubles, so N / 10^d rounds once, correctly, to the value
  // from_chars gives. False for any other token, which from_chars then reads.
  static bool plain_decimal(std::string_view tok, double& out) {
    static constexpr double kPow10[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    std::size_t i = 0;
    const bool negative = !tok.empty() && tok[0] == '-';
    if (negative) i = 1;
    std::uint64_t mantissa = 0;
    int digits = 0, decimals = 0;
    bool point = false;
    for (; i < tok.size(); ++i) {
      const char c = tok[i];
      if (c >= '0' && c <= '9') {
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(c - '0');
        ++digits;
        if (point) ++decimals;
      } else if (c == '.' && !point) {
        point = true;
      } else {
        return false;
      }
    }
    if (digits == 0 || digits > 15) return false;
    const double v = static_cast<double>(mantissa) / kPow10[decimals];
    out = negative ? -v : v;
    return true;
  }

  double number_value() {
    char c = next_token("a value");
    if (c != '-' && (c < '0' || c > '9')) {
      if (c == '"') {
        // Non-finite numbers are stored as these three strings.
        std::size_t start = pos_;
        std::string text = string_value("a value");
        if (text == "inf") return std::numeric_limits<double>::infinity();
        if (text == "-inf") return -std::numeric_limits<double>::infinity();
        if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
        pos_ = start;
      }
      invalid_type("f64");
      return 0;
    }
    auto tok = number_token();
    double v = 0;
    if (!failed_ && plain_decimal(tok, v)) return v;
    auto res = std::from_chars(tok.data(), tok.data() + tok.size(), v);
    if (res.ec == std::errc::result_out_of_range) {
      std::string copy(tok);
      v = std::strtod(copy.c_str(), nullptr);
      if (std::isinf(v)) fail("number out of range");
    } else if (res.ec != std::errc() || res.ptr != tok.data() + tok.size()) {
      fail("invalid number");
    }
    return v;
  }

  std::uint32_t u32_value() {
    char c = next_token("a value");
    if (c != '-' && (c < '0' || c > '9')) {
      invalid_type("u32");
      return 0;
    }
    auto tok = number_token();
    if (tok.find_first_of(".eE") != std::string_view::npos) {
      fail("invalid type: floating point `" + std::string(tok) + "`, expected u32");
    }
    if (tok.front() == '-') {
      if (tok == "-0") return 0;
      fail("invalid value: integer `" + std::string(tok) + "`, expected u32");
    }
    std::uint64_t v = 0;
    auto res = std::from_chars(tok.data(), tok.data() + tok.size(), v);
    if (res.ec != std::errc() || v > std::numeric_limits<std::uint32_t>::max()) {
      fail("invalid value: integer `" + std::string(tok) + "`, expected u32");
    }
    return static_cast<std::uint32_t>(v);
  }

  bool bool_value() {
    char c = next_token("a value");
    if (c == 't') {
      literal("true");
      return true;
    }
    if (c == 'f') {
      literal("false");
      return false;
    }
    invalid_type("a boolean");
    return false;
  }

  unsigned hex4() {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      if (at_end()) {
        fail("EOF while parsing a string");
        return 0;
      }
      int d = util::hex_digit_value(s_[pos_++]);
      if (d < 0) {
        fail("invalid escape");
        return 0;
      }
      v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
  }

  // A JSON string at the cursor (after blanks); fails with an invalid-type text otherwise.
  // The manifest reader of src/workspace/manifest.cpp keeps a loop of its own: its texts for a
  // wrong surrogate escape and a cut-short \u escape differ from these, which stay as they are.
  std::string string_value(const char* what, const char* expected = "a string") {
    if (next_token(what) != '"') {
      invalid_type(expected);
      return {};
    }
    ++pos_;
    // The common string has no escape: it is made from its run in one step.
    if (const std::size_t q = plain_run_end(pos_); q < s_.size() && s_[q] == '"') {
      std::string run(s_.data() + pos_, q - pos_);
      pos_ = q + 1;
      return run;
    }
    std::string out;
    for (;;) {
      if (failed_) return {};
      std::size_t start = pos_;
      pos_ = plain_run_end(pos_);
      out.append(s_.data() + start, pos_ - start);
      if (at_end()) {
        fail("EOF while parsing a string");
        return {};
      }
      char c = s_[pos_++];
      if (c == '"') return out;
      if (c != '\\') {
        fail("control character (\\u0000-\\u001F) found while parsing a string");
        return {};
      }
      if (at_end()) {
        fail("EOF while parsing a string");
        return {};
      }
      char e = s_[pos_++];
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
          unsigned cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u') {
              fail("unexpected end of hex escape");
            }
            pos_ += 2;
            unsigned lo = hex4();
            if (lo < 0xDC00 || lo > 0xDFFF) fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          util::append_utf8(out, cp);
          break;
        }
        default: fail("invalid escape");
      }
    }
  }

  // An object key: a view into the line when it has no escapes, else the decoded text.
  std::string_view key_value() {
    if (next_token("an object") == '"') {
      std::size_t start = pos_ + 1, q = plain_run_end(start);
      if (q < s_.size() && s_[q] == '"') {
        pos_ = q + 1;
        return s_.substr(start, q - start);
      }
    }
    key_buffer_ = string_value("an object", "a string key");
    return key_buffer_;
  }

  std::optional<std::string> optional_string(const char* what) {
    if (null_next(what)) return std::nullopt;
    return string_value(what, "a string");
  }

  void skip_value(int depth = 0) {
    if (depth > kMaxSkipDepth) return fail("recursion limit exceeded");
    char c = next_token("a value");
    switch (c) {
      case '"': string_value("a value"); return;
      case 'n': literal("null"); return;
      case 't': literal("true"); return;
      case 'f': literal("false"); return;
      case '[': {
        ++pos_;
        if (next_token("a list") == ']') {
          ++pos_;
          return;
        }
        for (;;) {
          skip_value(depth + 1);
          if (failed_) return;
          char d = next_token("a list");
          ++pos_;
          if (d == ']') return;
          if (d != ',') fail("expected `,` or `]`");
        }
      }
      case '{': {
        ++pos_;
        if (next_token("an object") == '}') {
          ++pos_;
          return;
        }
        for (;;) {
          if (failed_) return;
          string_value("an object", "a string key");
          if (next_token("an object") != ':') {
            ++pos_;
            fail("expected `:`");
          }
          ++pos_;
          skip_value(depth + 1);
          if (failed_) return;
          char d = next_token("an object");
          ++pos_;
          if (d == '}') return;
          if (d != ',') fail("expected `,` or `}`");
        }
      }
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          number_token();
          return;
        }
        ++pos_;
        fail("expected value");
    }
  }

  // Iterates the members of an object whose '{' is at the cursor; `on_key` returns false for
  // keys it does not know, whose values are then skipped.
  template <typename F>
  void object_members(F&& on_key) {
    ++pos_;  // '{'
    if (next_token("an object") == '}') {
      ++pos_;
      return;
    }
    for (;;) {
      std::string_view key = key_value();
      if (failed_) return;
      if (next_token("an object") != ':') {
        ++pos_;
        fail("expected `:`");
      }
      ++pos_;
      if (!on_key(key)) skip_value(1);
      if (failed_) return;
      char d = next_token("an object");
      ++pos_;
      if (d == '}') return;
      if (d != ',') fail("expected `,` or `}`");
    }
  }

  // Reads a record given as an array of exactly `count` elements, calling `element(i)` for each.
  template <typename F>
  void array_record(std::size_t count, const char* name, F&& element) {
    ++pos_;  // '['
    for (std::size_t i = 0; i < count; ++i) {
      if (failed_) return;
      if (i > 0) {
        char d = next_token("a list");
        if (d == ']') {
          ++pos_;
          fail("invalid length " + std::to_string(i) + ", expected " + name + " with " + std::to_string(count) +
               " elements");
        }
        ++pos_;
        if (d != ',') fail("expected `,` or `]`");
      } else if (next_token("a list") == ']') {
        ++pos_;
        fail(std::string("invalid length 0, expected ") + name + " with " + std::to_string(count) + " elements");
      }
      element(i);
    }
    char d = next_token("a list");
    ++pos_;
    if (d != ']') fail("trailing characters");
  }

  // A JSON array at the cursor, calling `element()` for each element.
  template <typename F>
  void array_elements(const char* expected, F&& element) {
    if (next_token("a value") != '[') return invalid_type(expected);
    ++pos_;
    if (next_token("a list") == ']') {
      ++pos_;
      return;
    }
    for (;;) {
      element();
      if (failed_) return;
      char d = next_token("a list");
      ++pos_;
      if (d == ']') return;
      if (d != ',') fail("expected `,` or `]`");
    }
  }

  void duplicate(const char* field) { fail(std::string("duplicate field `") + field + "`"); }
  void missing(const char* field) { fail(std::string("missing field `") + field + "`"); }

  // ---- records ----

  std::vector<std::string> string_list() {
    std::vector<std::string> out;
    array_elements("a sequence", [&] { out.push_back(string_value("a value")); });
    return out;
  }

  VnssMetadata metadata() {
    VnssMetadata m;
    char c = next_token("a value");
    if (c == '[') {
      array_record(3, "struct VnssMetadata", [&](std::size_t i) {
        if (i == 0) m.type = string_value("a value");
        if (i == 1) m.version = u32_value();
        if (i == 2) m.columns = string_list();
      });
      return m;
    }
    if (c != '{') {
      invalid_type("struct VnssMetadata");
      return m;
    }
    bool has_type = false, has_version = false, has_columns = false;
    object_members([&](std::string_view key) {
      if (key == "type") {
        if (has_type) duplicate("type");
        has_type = true;
        m.type = string_value("a value");
      } else if (key == "version") {
        if (has_version) duplicate("version");
        has_version = true;
        m.version = u32_value();
      } else if (key == "columns") {
        if (has_columns) duplicate("columns");
        has_columns = true;
        m.columns = string_list();
      } else {
        return false;
      }
      return true;
    });
    if (!has_type) missing("type");
    if (!has_version) missing("version");
    if (!has_columns) missing("columns");
    return m;
  }

  static bool tag_kind(std::string_view tag, CellValueKind& kind) {
    // The texts of cell_value_tag, with their lengths known here.
    static constexpr std::pair<std::string_view, CellValueKind> tags[] = {
        {"String", CellValueKind::String}, {"Number", CellValueKind::Number}, {"Boolean", CellValueKind::Boolean},
        {"Date", CellValueKind::Date},     {"Error", CellValueKind::Error},   {"Empty", CellValueKind::Empty}};
    // Every tag has four to seven letters: its first four and its last four decide it, compared
    // as two words each (a call of memcmp per cell costs more than the whole test).
    if (tag.size() < 4 || tag.size() > 7) return false;
    auto word = [](const char* at) {
      std::uint32_t v;
      std::memcpy(&v, at, sizeof v);
      return v;
    };
    const std::uint32_t head = word(tag.data()), tail = word(tag.data() + tag.size() - 4);
    for (const auto& [text, k] : tags) {
      if (tag.size() == text.size() && head == word(text.data()) && tail == word(text.data() + text.size() - 4)) {
        kind = k;
        return true;
      }
    }
    return false;
  }

  CellValueKind tag_value() {
    // A tag without escapes is matched where it stands; any other goes through string_value.
    if (next_token("a value") == '"') {
      std::size_t start = pos_ + 1, q = plain_run_end(start);
      CellValueKind kind = CellValueKind::Empty;
      if (q < s_.size() && s_[q] == '"' && tag_kind(s_.substr(start, q - start), kind)) {
        pos_ = q + 1;
        return kind;
      }
    }
    std::string tag = string_value("a value", "variant identifier");
    CellValueKind kind = CellValueKind::Empty;
    if (!tag_kind(tag, kind)) {
      fail("unknown variant `" + tag + "`, expected one of `String`, `Number`, `Boolean`, `Date`, `Error`, `Empty`");
    }
    return kind;
  }

  void payload(CellValue& v) {
    switch (v.kind) {
      case CellValueKind::String:
      case CellValueKind::Date:
      case CellValueKind::Error: v.text = string_value("a value"); break;
      case CellValueKind::Number: v.number = number_value(); break;
      case CellValueKind::Boolean: v.boolean = bool_value(); break;
      case CellValueKind::Empty:
        if (!null_next("a value")) invalid_type("unit");
        break;
    }
  }

  CellValue cell_value() {
    CellValue v;
    char c = next_token("a value");
    if (c == '[') {
      array_record(2, "adjacently tagged enum CellValue", [&](std::size_t i) {
        if (i == 0) v.kind = tag_value();
        if (i == 1) payload(v);
      });
      return v;
    }
    if (c != '{') {
      invalid_type("adjacently tagged enum CellValue");
      return v;
    }
    bool has_type = false, has_value = false;
    std::size_t value_pos = 0;
    object_members([&](std::string_view key) {
      if (key == "type") {
        if (has_type) duplicate("type");
        has_type = true;
        v.kind = tag_value();
        if (has_value) {
          // The payload came first: read it again now that its type is known.
          std::size_t resume = pos_;
          pos_ = value_pos;
          payload(v);
          pos_ = resume;
        }
      } else if (key == "value") {
        if (has_value) duplicate("value");
        has_value = true;
        if (has_type) {
          payload(v);
        } else {
          skip_ws();
          value_pos = pos_;
          skip_value(1);
        }
      } else {
        return false;
      }
      return true;
    });
    if (!has_type) missing("type");
    if (!has_value && v.kind != CellValueKind::Empty) missing("value");
    return v;
  }

  std::optional<CellFormat> format_value() {
    if (null_next("a value")) return std::nullopt;
    CellFormat f;
    char c = peek();
    if (c == '[') {
      array_record(2, "struct CellFormat", [&](std::size_t i) {
        if (i == 0) f.display_format = optional_string("a value");
        if (i == 1) f.text_align = optional_string("a value");
      });
      return f;
    }
    if (c != '{') {
      invalid_type("struct CellFormat");
      return f;
    }
    bool has_display = false, has_align = false;
    object_members([&](std::string_view key) {
      if (key == "display_format") {
        if (has_display) duplicate("display_format");
        has_display = true;
        f.display_format = optional_string("a value");
      } else if (key == "text_align") {
        if (has_align) duplicate("text_align");
        has_align = true;
        f.text_align = optional_string("a value");
      } else {
        return false;
      }
      return true;
    });
    return f;
  }

  // Consumes `text` when the line holds it at the cursor.
  // Compared eight bytes a step (the last step overlapping the one before), without a call.
  template <std::size_t N>
  bool take(const char (&text)[N]) {
    constexpr std::size_t n = N - 1;
    if (s_.size() - pos_ < n) return false;
    const char* p = s_.data() + pos_;
    auto word = [](const char* at) {
      std::uint64_t v;
      std::memcpy(&v, at, sizeof v);
      return v;
    };
    if constexpr (n >= 8) {
      for (std::size_t i = 0; i + 8 <= n; i += 8) {
        if (word(p + i) != word(text + i)) return false;
      }
      if (n % 8 != 0 && word(p + n - 8) != word(text + n - 8)) return false;
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        if (p[i] != text[i]) return false;
      }
    }
    pos_ += n;
    return true;
  }

  // A cell in the form the file writer gives it (members in its order, no blanks), read without
  // looking its keys up. Anything else, and any failure on the way, leaves the cursor and the
  // failure state as they were, for the general reader to read it (and word its failure).
  bool written_cell(VnssCell& cell) {
    if (failed_) return false;
    const std::size_t start = pos_;
    auto undo = [&] {
      pos_ = start;
      failed_ = false;
      message_.clear();
      return false;
    };
    if (!take("{\"value\":{\"type\":\"")) return undo();
    const std::size_t q = plain_run_end(pos_);
    if (q >= s_.size() || s_[q] != '"' || !tag_kind(s_.substr(pos_, q - pos_), cell.value.kind)) return undo();
    pos_ = q + 1;
    if (take(",\"value\":")) {
      payload(cell.value);
    } else if (cell.value.kind != CellValueKind::Empty) {
      return undo();
    }
    if (failed_ || !take("},\"format\":")) return undo();
    if (!take("null")) {
      if (peek() != '{') return undo();
      cell.format = format_value();
    }
    if (failed_ || !take(",\"raw_input\":") || peek() != '"') return undo();
    cell.raw_input = string_value("a value");
    if (failed_ || !take("}")) return undo();
    return true;
  }

  VnssCell cell() {
    VnssCell cell;
    if (written_cell(cell)) return cell;
    return general_cell();
  }

  // A cell in any form the general rules take, which also give the errors.
  VnssCell general_cell() {
    VnssCell cell;
    char c = next_token("a value");
    if (c == '[') {
      array_record(3, "struct VnssCell", [&](std::size_t i) {
        if (i == 0) cell.value = cell_value();
        if (i == 1) cell.format = format_value();
        if (i == 2) cell.raw_input = string_value("a value");
      });
      return cell;
    }
    if (c != '{') {
      invalid_type("struct VnssCell");
      return cell;
    }
    bool has_value = false, has_format = false, has_raw = false;
    object_members([&](std::string_view key) {
      if (key == "value") {
        if (has_value) duplicate("value");
        has_value = true;
        cell.value = cell_value();
      } else if (key == "format") {
        if (has_format) duplicate("format");
        has_format = true;
        cell.format = format_value();
      } else if (key == "raw_input") {
        if (has_raw) duplicate("raw_input");
        has_raw = true;
        cell.raw_input = string_value("a value");
      } else {
        return false;
      }
      return true;
    });
    if (!has_value) missing("value");
    if (!has_raw) missing("raw_input");
    return cell;
  }

  std::vector<VnssCell> cell_list() {
    // Rows of a sheet are mostly as wide as the row before: the list is made that large at once
    // and read into directly. A row that turns out narrower or wider is allocated to its size.
    thread_local std::size_t width_before = 0;
    std::vector<VnssCell> cells;
    cells.reserve(width_before);
    // Each cell is read where it is kept (the written form fills it in place).
    array_elements("a sequence", [&] {
      VnssCell& c = cells.emplace_back();
      if (!written_cell(c)) c = general_cell();
    });
    if (cells.capacity() != cells.size()) cells.shrink_to_fit();
    width_before = cells.size();
    return cells;
  }

  VnssRow row() {
    VnssRow r;
    char c = next_token("a value");
    if (c == '[') {
      array_record(2, "struct VnssRow", [&](std::size_t i) {
        if (i == 0) r.id = string_value("a value");
        if (i == 1) r.cells = cell_list();
      });
      return r;
    }
    if (c != '{') {
      invalid_type("struct VnssRow");
      return r;
    }
    bool has_id = false, has_cells = false;
    object_members([&](std::string_view key) {
      if (key == "id") {
        if (has_id) duplicate("id");
        has_id = true;
        r.id = string_value("a value");
      } else if (key == "cells") {
        if (has_cells) duplicate("cells");
        has_cells = true;
        r.cells = cell_list();
      } else {
        return false;
      }
      return true;
    });
    if (!has_id) missing("id");
    if (!has_cells) missing("cells");
    return r;
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
  bool failed_ = false;
  bool crossed_newline_ = false;  // a blank skipped was a line break
  std::string message_;
  std::string key_buffer_;
};

}  // namespace

std::expected<VnssMetadata, std::string> read_metadata_line(std::string_view line) {
  Reader r(line);
  auto m = r.metadata();
  if (!r.failed()) r.finish();
  if (r.failed()) return std::unexpected(std::move(r.message()));
  return m;
}

std::optional<VnssRow> read_row_in_text(std::string_view text, std::size_t& pos) {
  // The row is read from the whole rest of the text. A string that succeeds never holds a line
  // break (a raw one is a control character), numbers and literals stop before one, so a row
  // that reads without skipping a line break among its blanks and is followed by blanks and
  // then a line break (or the end) lies within its line and reads there the same way.
  Reader r(text.substr(pos));
  auto row = r.row();
  if (r.failed() || r.crossed_newline()) return std::nullopt;
  std::size_t at = pos + r.pos();
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r')) ++at;
  if (at < text.size() && text[at] != '\n') return std::nullopt;
  pos = at < text.size() ? at + 1 : text.size();
  return row;
}

std::expected<VnssRow, std::string> read_row_line(std::string_view line) {
  Reader r(line);
  auto row = r.row();
  if (!r.failed()) r.finish();
  if (r.failed()) return std::unexpected(std::move(r.message()));
  return row;
}

}  // namespace vorn::sheets::detail

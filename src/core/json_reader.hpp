#pragma once

// A strict pull reader of JSON text for the control channel's records, on nlohmann's own lexer
// (the tokenizer beneath its SAX interface): every member is seen as it comes, so duplicate keys
// can be refused, and skipped values are never stored. Numbers keep their JSON kind (unsigned,
// negative, fraction/exponent or too large), strings are checked UTF-8.
//
// Errors are values: each reading step returns false once the reader has failed, and `error()`
// gives the first failure's text with the line and column where reading stopped, for example
// "missing field `path` at line 1 column 25". Free of <expected> for the fuzz build.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace vorn::core::json {

enum class Token : std::uint8_t {
  Null,
  True,
  False,
  String,
  Unsigned,  // a non-negative integer that fits 64 bits
  Negative,  // a negative integer that fits 64 bits
  Float,     // a fraction, an exponent, or an integer too large for 64 bits
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  NameSeparator,
  ValueSeparator,
  End,    // end of input
  Error,  // the lexer refused the text
};

// What a failed read was about: the text itself (syntax) or its shape and values (data).
enum class FailureKind : std::uint8_t { None, Syntax, Data };

// The nesting depth the reader allows.
inline constexpr std::size_t kMaxDepth = 128;

class Reader {
 public:
  explicit Reader(std::string_view text);
  // A second reader over the same text, starting at byte `offset` inside `depth` open containers
  // (for trying another shape of one value).
  Reader(std::string_view text, std::size_t offset, std::size_t depth);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // ---- state
  bool failed() const { return failure_ != FailureKind::None; }
  FailureKind failure() const { return failure_; }
  const std::string& error() const { return error_; }
  // Fails with `message` + " at line L column C" (only the first failure counts). Returns false.
  bool fail(std::string_view message, FailureKind kind = FailureKind::Data);

  // ---- tokens
  Token peek();
  void consume() { have_ = false; }
  // The byte offset where the current token begins.
  std::size_t token_start();
  // The text of the current string token (decoded) or number token (as written).
  std::string& text();
  std::uint64_t unsigned_value() const { return unsigned_; }
  std::int64_t negative_value() const { return negative_; }
  double float_value() const { return float_; }

  // ---- values
  // A string; anything else is an invalid-type failure expecting "a string".
  bool read_string(std::string& out);
  // A string, or null (absent).
  bool read_optional_string(bool& present, std::string& out);
  bool read_bool(bool& out);
  bool read_u64(std::uint64_t& out);
  bool read_u32(std::uint32_t& out);
  // Any JSON number (integers included).
  bool read_f64(double& out);
  // null and nothing else ("expected unit").
  bool read_null();
  // Skips one complete value of any shape.
  bool skip_value();

  // ---- containers
  // Enters the object or array at the current token; `is_array` says which.
  bool enter_object_or_array(bool& is_array, std::string_view expecting);
  bool enter_object(std::string_view expecting);
  // Inside an object: the next key (its ':' consumed), or `done` at the closing brace. `first`
  // for the first member (no ',' before it).
  bool next_key(std::string& key, bool& done, bool first);
  // Inside an array: positions the reader at the next element, or `done` at the closing bracket.
  bool next_element(bool& done, bool first);
  // Inside an array whose expected elements were all read: the closing bracket, else
  // "trailing characters".
  bool close_array();
  // Inside an object after a variant's one member: the closing brace, else "expected value".
  bool close_single_member_object();
  // After the top value: only white space may follow ("trailing characters").
  bool finish();

  // "invalid type: <what the current token is>, expected <expecting>".
  bool invalid_type(std::string_view expecting);
  // The serde-style description of the current token ("string \"x\"", "map", "integer `5`").
  std::string describe_current();

  // Re-reads from byte `offset` of the same text.
  void rewind_to(std::size_t offset);
  // The byte offset just after the last consumed token.
  std::size_t consumed_offset();
  // Takes over another reader's failure.
  bool adopt_failure(const Reader& other);
  std::size_t depth() const { return depth_; }
  std::string_view source() const { return text_; }

 private:
  struct Lexer;
  void scan();
  bool push();
  void pop() {
    if (depth_ > 0) --depth_;
  }
  std::string position_text(std::size_t offset) const;

  std::string_view text_;
  std::size_t base_ = 0;  // offset of the lexer's input in text_
  std::unique_ptr<Lexer> lexer_;
  bool have_ = false;
  Token token_ = Token::End;
  std::size_t token_start_ = 0;
  std::size_t token_end_ = 0;
  std::uint64_t unsigned_ = 0;
  std::int64_t negative_ = 0;
  double float_ = 0;
  std::size_t depth_ = 0;
  FailureKind failure_ = FailureKind::None;
  std::string error_;
};

}  // namespace vorn::core::json

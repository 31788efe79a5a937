/*
 * Reads JSON as a stream of tokens that callers pull with typed methods, using nlohmann's lexer
 * without building a document tree. peek scans one token ahead and caches it; the read methods
 * check it, copy its value out and consume it. Objects are walked with enter_object and next_key,
 * arrays with enter_object_or_array and next_element, where the call that meets the closing
 * bracket also lowers the depth. Methods return false on failure, and the first failure is kept
 * with its position, so later reads return false at once.
 */
#include "core/json_reader.hpp"

#include <cstdio>
#include <limits>
#include <optional>

#include <nlohmann/json.hpp>

namespace vorn::core::json {

namespace {

using NLexer = nlohmann::detail::lexer<nlohmann::json, nlohmann::detail::contiguous_bytes_input_adapter>;
using NToken = NLexer::token_type;

// The four whitespace characters of JSON; scan relies on them to find where a token starts.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

struct Reader::Lexer {
  explicit Lexer(const char* first, const char* last) : lexer(nlohmann::detail::input_adapter(first, last)) {}
  NLexer lexer;
};

Reader::Reader(std::string_view text) : text_(text) { rewind_to(0); }

// Starts in the middle of a text, at a nesting depth already reached, so that containers opened
// from here count towards the same limit as the ones around them.
Reader::Reader(std::string_view text, std::size_t offset, std::size_t depth) : text_(text), depth_(depth) {
  rewind_to(offset);
}

// Defined here because the unique_ptr needs the complete Lexer type to delete it.
Reader::~Reader() = default;

// A token that was peeked but not consumed does not count as read, so its start is returned.
// Otherwise it is the point the lexer has reached; base_ is added because the lexer counts from
// where it was started.
std::size_t Reader::consumed_offset() {
  if (have_) return token_start_;
  return base_ + lexer_->lexer.get_position().chars_read_total;
}

// Takes over another reader's failure, message and position included, unless this one already has
// its own. It returns false even if the other reader has not failed, so call it only after a
// failure there.
bool Reader::adopt_failure(const Reader& other) {
  if (failure_ != FailureKind::None) return false;
  failure_ = other.failure_;
  error_ = other.error_;
  return false;
}

// The lexer only moves forward, so a jump needs a new one, started at the offset. The cached token
// is dropped, while depth and any recorded failure stay as they are.
void Reader::rewind_to(std::size_t offset) {
  if (offset > text_.size()) offset = text_.size();
  base_ = offset;
  lexer_ = std::make_unique<Lexer>(text_.data() + offset, text_.data() + text_.size());
  have_ = false;
}

std::string Reader::position_text(std::size_t offset) const {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < offset && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Returns false in every case, so callers can write "return fail(...)". A later failure does not
// overwrite the first, which is the one nearest to the cause.
bool Reader::fail(std::string_view message, FailureKind kind) {
  if (failure_ != FailureKind::None) return false;
  failure_ = kind;
  const std::size_t at = have_ ? token_end_ : token_end_;
  error_ = std::string(message) + position_text(at);
  return false;
}

void Reader::scan() {
  // The lexer skips whitespace inside its own scan and does not report where the token began, so
  // the start is worked out before scanning.
  std::size_t from = base_ + lexer_->lexer.get_position().chars_read_total;
  while (from < text_.size() && is_space(text_[from])) ++from;
  token_start_ = from;
  // Checked only ahead of the very first token. The lexer would skip the mark silently, so it has
  // to be caught before scan is called.
  if (base_ == 0 && lexer_->lexer.get_position().chars_read_total == 0 && text_.size() >= 3 &&
      static_cast<unsigned char>(text_[0]) == 0xEF && static_cast<unsigned char>(text_[1]) == 0xBB &&
      static_cast<unsigned char>(text_[2]) == 0xBF) {
    // A byte-order mark is not JSON text.
    token_ = Token::Error;
    token_end_ = 1;
    have_ = true;
    return;
  }
  const NToken t = lexer_->lexer.scan();
  token_end_ = base_ + lexer_->lexer.get_position().chars_read_total;
  switch (t) {
    case NToken::literal_null: token_ = Token::Null; break;
    case NToken::literal_true: token_ = Token::True; break;
    case NToken::literal_false: token_ = Token::False; break;
    case NToken::value_string: token_ = Token::String; break;
    case NToken::value_unsigned:
      token_ = Token::Unsigned;
      unsigned_ = lexer_->lexer.get_number_unsigned();
      break;
    case NToken::value_integer:
      negative_ = lexer_->lexer.get_number_integer();
      // The lexer reports "-0" as a signed integer. Storing it as unsigned 0 lets read_u64 and
      // read_u32 accept it, and means that a Negative token is below zero without exception.
      if (negative_ >= 0) {  // "-0"
        token_ = Token::Unsigned;
        unsigned_ = static_cast<std::uint64_t>(negative_);
      } else {
        token_ = Token::Negative;
      }
      break;
    // Integers that fit no 64-bit type also arrive here: 18446744073709551616, one above the
    // largest u64, becomes a Float, so read_u64 rejects it as a wrong type.
    case NToken::value_float:
      token_ = Token::Float;
      float_ = lexer_->lexer.get_number_float();
      break;
    case NToken::begin_object: token_ = Token::BeginObject; break;
    case NToken::end_object: token_ = Token::EndObject; break;
    case NToken::begin_array: token_ = Token::BeginArray; break;
    case NToken::end_array: token_ = Token::EndArray; break;
    case NToken::name_separator: token_ = Token::NameSeparator; break;
    case NToken::value_separator: token_ = Token::ValueSeparator; break;
    case NToken::end_of_input: token_ = Token::End; break;
    // Keeps the lexer's error message available for invalid_type, which turns the Error token into
    // a syntax failure.
    default: token_ = Token::Error; break;
  }
  have_ = true;
}

Token Reader::peek() {
  if (!have_) scan();
  return token_;
}

// Peeks first, so the offset belongs to the current token and not to the one consumed before it.
std::size_t Reader::token_start() {
  peek();
  return token_start_;
}

// The lexer's own buffer with the current token, escapes already decoded for strings. The next
// scan overwrites it, so move or copy the text out before peeking again.
std::string& Reader::text() { return lexer_->lexer.get_string(); }

std::string Reader::describe_current() {
  switch (peek()) {
    case Token::Null: return "null";
    case Token::True: return "boolean `true`";
    case Token::False: return "boolean `false`";
    case Token::String: {
      std::string out = "string \"";
      for (char c : text()) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
      }
      out.push_back('"');
      return out;
    }
    case Token::Unsigned: return "integer `" + std::to_string(unsigned_) + "`";
    case Token::Negative: return "integer `" + std::to_string(negative_) + "`";
    case Token::Float: return "floating point `" + text() + "`";
    case Token::BeginObject: return "map";
    case Token::BeginArray: return "sequence";
    default: return "token";
  }
}

bool Reader::invalid_type(std::string_view expecting) {
  const Token t = peek();
  if (t == Token::Error) {
    return fail(std::string("syntax error: ") + lexer_->lexer.get_error_message(), FailureKind::Syntax);
  }
  if (t == Token::End) return fail("EOF while parsing a value", FailureKind::Syntax);
  if (t == Token::EndObject || t == Token::EndArray || t == Token::NameSeparator || t == Token::ValueSeparator) {
    return fail("expected value", FailureKind::Syntax);
  }
  return fail("invalid type: " + describe_current() + ", expected " + std::string(expecting));
}

bool Reader::read_string(std::string& out) {
  if (failed()) return false;
  if (peek() != Token::String) return invalid_type("a string");
  // Moved out before consume, while the buffer still belongs to this token.
  out = std::move(text());
  consume();
  return true;
}

// For null, present becomes false and out keeps its old content, so check present before using
// out.
bool Reader::read_optional_string(bool& present, std::string& out) {
  if (failed()) return false;
  if (peek() == Token::Null) {
    consume();
    present = false;
    return true;
  }
  present = true;
  return read_string(out);
}

bool Reader::read_bool(bool& out) {
  if (failed()) return false;
  const Token t = peek();
  if (t != Token::True && t != Token::False) return invalid_type("a boolean");
  out = t == Token::True;
  consume();
  return true;
}

bool Reader::read_u64(std::uint64_t& out) {
  if (failed()) return false;
  const Token t = peek();
  // A negative number is the right type with a bad value, hence a different message from the one
  // for, say, a string.
  if (t == Token::Negative) return fail("invalid value: " + describe_current() + ", expected u64");
  if (t != Token::Unsigned) return invalid_type("u64");
  out = unsigned_;
  consume();
  return true;
}

bool Reader::read_u32(std::uint32_t& out) {
  if (failed()) return false;
  const Token t = peek();
  // The range is checked before the cast, which would otherwise turn 4294967296 into 0.
  if (t == Token::Negative || (t == Token::Unsigned && unsigned_ > std::numeric_limits<std::uint32_t>::max())) {
    return fail("invalid value: " + describe_current() + ", expected u32");
  }
  if (t != Token::Unsigned) return invalid_type("u32");
  out = static_cast<std::uint32_t>(unsigned_);
  consume();
  return true;
}

// Integers are accepted too; above 2^53 the conversion may round.
bool Reader::read_f64(double& out) {
  if (failed()) return false;
  switch (peek()) {
    case Token::Unsigned: out = static_cast<double>(unsigned_); break;
    case Token::Negative: out = static_cast<double>(negative_); break;
    case Token::Float: out = float_; break;
    default: return invalid_type("f64");
  }
  consume();
  return true;
}

bool Reader::read_null() {
  if (failed()) return false;
  if (peek() != Token::Null) return invalid_type("unit");
  consume();
  return true;
}

// Called after each opening bracket and balanced by pop at the closing one. The limit bounds
// nesting, and with it the recursion of callers that read nested values.
bool Reader::push() {
  if (++depth_ > kMaxDepth) return fail("recursion limit exceeded", FailureKind::Syntax);
  return true;
}

// Steps over one complete value of any kind, checking its structure on the way. For {"a":[1,2]}
// the stack grows to "o", then "oa" at the bracket, shrinks to "o" after 2 and is empty after the
// brace, which ends the loop.
bool Reader::skip_value() {
  if (failed()) return false;
  // Iterative, with the kind of each open container (true: object) on a small stack.
  std::string open;  // 'o' or 'a' per container opened here
  bool expect_value = true;
  for (;;) {
    if (expect_value) {
      const Token t = peek();
      switch (t) {
        case Token::Null:
        case Token::True:
        case Token::False:
        case Token::String:
        case Token::Unsigned:
        case Token::Negative:
        case Token::Float: consume(); break;
        case Token::BeginObject:
        case Token::BeginArray: {
          const bool object = t == Token::BeginObject;
          consume();
          if (!push()) return false;
          open.push_back(object ? 'o' : 'a');
          // An empty container is a finished value, so it is closed here and control goes on to
          // the part that handles what follows a value.
          if (peek() == (object ? Token::EndObject : Token::EndArray)) {
            consume();
            pop();
            open.pop_back();
            break;
          }
          if (object) {
            std::string key;
            bool done = false;
            // The empty object is already dealt with, so this reads a key and its colon, and done
            // stays false.
            if (!next_key(key, done, true)) return false;
          }
          continue;  // a value follows
        }
        default: return invalid_type("a value");
      }
      expect_value = false;
    }
    // After a value: done when no container of ours is open, else a separator or the close.
    if (open.empty()) return true;
    const bool object = open.back() == 'o';
    const Token after = peek();
    if (after == Token::ValueSeparator) {
      consume();
      if (object) {
        if (peek() != Token::String) {
          if (peek() == Token::Error || peek() == Token::End) return invalid_type("a key");
          return fail("key must be a string", FailureKind::Syntax);
        }
        consume();
        if (peek() != Token::NameSeparator) {
          if (peek() == Token::Error) return invalid_type("`:`");
          return fail("expected `:`", FailureKind::Syntax);
        }
        consume();
      } else if (peek() == Token::EndArray) {
        // Without this check the closing bracket would be reported as a missing value instead of a
        // trailing comma.
        return fail("trailing comma", FailureKind::Syntax);
      }
      expect_value = true;
      continue;
    }
    if (after == (object ? Token::EndObject : Token::EndArray)) {
      consume();
      pop();
      open.pop_back();
      // The closed container is itself a value of the one around it, so expect_value stays false
      // and the next round looks for a separator, another close or an empty stack.
      continue;
    }
    if (after == Token::Error || after == Token::End) return invalid_type("a value");
    return fail(object ? "expected `,` or `}`" : "expected `,` or `]`", FailureKind::Syntax);
  }
}

// For values that may be written in either form; is_array tells the caller whether to go on with
// next_element or next_key.
bool Reader::enter_object_or_array(bool& is_array, std::string_view expecting) {
  if (failed()) return false;
  const Token t = peek();
  if (t == Token::BeginObject) {
    is_array = false;
  } else if (t == Token::BeginArray) {
    is_array = true;
  } else {
    return invalid_type(expecting);
  }
  consume();
  return push();
}

bool Reader::enter_object(std::string_view expecting) {
  if (failed()) return false;
  if (peek() != Token::BeginObject) return invalid_type(expecting);
  consume();
  return push();
}

// Pass first as true right after entering and false after each member's value, as it decides
// whether a comma is required. On success either done is true and the object is closed, or the key
// and colon are consumed and the caller must read or skip the value.
bool Reader::next_key(std::string& key, bool& done, bool first) {
  if (failed()) return false;
  Token t = peek();
  if (t == Token::EndObject) {
    consume();
    pop();
    done = true;
    return true;
  }
  if (!first) {
    if (t != Token::ValueSeparator) {
      if (t == Token::Error || t == Token::End) return invalid_type("`,` or `}`");
      return fail("expected `,` or `}`", FailureKind::Syntax);
    }
    consume();
    t = peek();
  }
  if (t != Token::String) {
    if (t == Token::Error || t == Token::End) return invalid_type("a key");
    return fail("key must be a string", FailureKind::Syntax);
  }
  key = std::move(text());
  consume();
  if (peek() != Token::NameSeparator) {
    if (peek() == Token::Error || peek() == Token::End) return invalid_type("`:`");
    return fail("expected `:`", FailureKind::Syntax);
  }
  consume();
  done = false;
  return true;
}

// Unlike next_key it leaves the element itself unread, so the caller must consume exactly one
// value before the next call. When done is true the bracket has been consumed and the depth
// lowered.
bool Reader::next_element(bool& done, bool first) {
  if (failed()) return false;
  Token t = peek();
  if (t == Token::EndArray) {
    consume();
    pop();
    done = true;
    return true;
  }
  if (!first) {
    if (t != Token::ValueSeparator) {
      if (t == Token::Error || t == Token::End) return invalid_type("`,` or `]`");
      return fail("expected `,` or `]`", FailureKind::Syntax);
    }
    consume();
    t = peek();
    if (t == Token::EndArray) return fail("trailing comma", FailureKind::Syntax);
  }
  // Other misplaced tokens, such as the comma in "[,1]", pass here and are rejected by the read
  // that follows.
  if (t == Token::End || t == Token::Error) return invalid_type("a value");
  done = false;
  return true;
}

// Ends an array from which the caller has taken all the elements it expects. A comma means there
// are more, which is reported as a data failure because the JSON itself may be well formed.
bool Reader::close_array() {
  if (failed()) return false;
  const Token t = peek();
  if (t == Token::EndArray) {
    consume();
    pop();
    return true;
  }
  if (t == Token::ValueSeparator) return fail("trailing characters", FailureKind::Data);
  if (t == Token::End || t == Token::Error) return invalid_type("`]`");
  return fail("expected `,` or `]`", FailureKind::Syntax);
}

// Call it after the value of the only member allowed. A comma or other unexpected token is a data
// failure, while the end of the text or a lexer error is a syntax failure.
bool Reader::close_single_member_object() {
  if (failed()) return false;
  const Token t = peek();
  if (t == Token::EndObject) {
    consume();
    pop();
    return true;
  }
  if (t == Token::End || t == Token::Error) return invalid_type("`}`");
  return fail("expected value", FailureKind::Data);
}

bool Reader::finish() {
  if (failed()) return false;
  const Token t = peek();
  if (t == Token::End) return true;
  // An Error token that starts at or beyond the end of the text has no characters behind it, so it
  // is accepted as the end.
  if (t == Token::Error && token_start_ >= text_.size()) return true;
  return fail("trailing characters", FailureKind::Syntax);
}

}  // namespace vorn::core::json

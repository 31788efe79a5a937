#pragma once

// JSON text in the exact layouts the record files use. Values are nlohmann's ordered_json, so
// members keep the order in which they were inserted (or read).

#if __cplusplus > 202002L
#include <expected>
#endif
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorn::util {

using Json = nlohmann::ordered_json;

// Two-space pretty print: every member and element on its own line, ": " between name and
// value, "{}" and "[]" for empty containers, non-ASCII written as is, no final newline.
std::string write_json_pretty(const Json& value);

// Compact form: no spaces or line breaks at all.
std::string write_json_compact(const Json& value);

// A double as the record files write it: the shortest text that reads back to the same value;
// whole values keep a fraction (3 -> "3.0", -0.0 -> "-0.0"); decimal notation while the decimal
// exponent lies in [-5, 16], otherwise "1e16", "1.5e-7" (no "+", no padding); non-finite -> "null".
std::string format_json_double(double value);

// The shortest decimal digits that read back to a finite, non-zero `value`:
// value = (negative ? -1 : 1) * d.ddd * 10^exp10, where "dddd" is `digits` (no trailing zeros).
struct ShortestDigits {
  bool negative = false;
  std::string digits;
  int exp10 = 0;
};
ShortestDigits shortest_digits(double value);

// Appends `text` as a JSON string literal: quotation mark and backslash escaped with a backslash,
// \b \t \n \f \r, other characters below U+0020 as \u00xx (lower-case hex), everything else as is.
void append_json_string(std::string& out, std::string_view text);
// The length of the longest prefix of `text` that append_json_string copies without an escape.
std::size_t json_plain_prefix(std::string_view text);

// The readers need std::expected, which the fuzz builds (clang-14, C++20) do not have.
#if __cplusplus > 202002L
// Reads JSON text; the error is the parser's sentence.
std::expected<Json, std::string> parse_json(std::string_view text);

// Which repeated keys `parse_json_strict` refuses: in every object, or in the top-level one only.
enum class RepeatedKeys { RefuseEverywhere, RefuseAtTop };
// Reads JSON text refusing a repeated key (as `which` says) and anything after the value. The
// error is the parser's sentence, or "duplicate field `{key}`" for the first repeated key.
std::expected<Json, std::string> parse_json_strict(std::string_view text,
                                                   RepeatedKeys which = RepeatedKeys::RefuseEverywhere);
#endif

}  // namespace vorn::util

/*
 * Writes JSON values as pretty or compact text and parses text into values, with an optional
 * refusal of repeated keys. Both writers share one recursive function that appends to a single
 * string, handing strings to an escaper and doubles to a formatter. The escaper relies on a scan
 * that finds the next byte needing an escape, eight bytes at a time where the byte order allows.
 * The parsers turn the library's exceptions into error texts, so callers only see an expected
 * value.
 */
#include "util/json.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <unordered_set>
#include <vector>

#include "util/hex.hpp"

namespace vorn::util {

std::size_t json_plain_prefix(std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  // The high bit of each byte of `v` that needs an escape; only the lowest one set is sure (a
  // borrow runs towards higher bytes), and it is the only one used.
  auto hits = [](std::uint64_t v) {
    // XOR makes a matching byte zero, and subtracting one from zero sets its high bit. The third
    // term catches bytes below 0x20 the same way; `& ~v` leaves out bytes from 0x80 up, so UTF-8
    // text counts as plain.
    const std::uint64_t quote = v ^ (ones * '"'), backslash = v ^ (ones * '\\');
    return (((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) | ((v - ones * 0x20) & ~v)) & highs;
  };
  // The bit count below finds the first byte of the text only when that byte is the lowest of the
  // word; other byte orders use the plain loop at the end.
  if constexpr (std::endian::native == std::endian::little) {
    for (; end - p >= 8; p += 8) {
      std::uint64_t v;
      std::memcpy(&v, p, sizeof v);
      // The lowest set bit is bit 7 of its byte, so dividing by 8 gives the byte's index: bit 23
      // gives 2.
      if (const std::uint64_t h = hits(v)) return static_cast<std::size_t>(p - text.data()) + std::countr_zero(h) / 8;
    }
    if (p == end) return text.size();
    // The last bytes as one word, padded with bytes that need no escape.
    std::uint64_t v = ones * 'a';
    std::memcpy(&v, p, static_cast<std::size_t>(end - p));
    const std::uint64_t h = hits(v);
    return h ? static_cast<std::size_t>(p - text.data()) + std::countr_zero(h) / 8 : text.size();
  }
  while (p < end) {
    auto c = static_cast<unsigned char>(*p);
    if (c < 0x20 || c == '"' || c == '\\') break;
    ++p;
  }
  return static_cast<std::size_t>(p - text.data());
}

void append_json_string(std::string& out, std::string_view text) {
  // The common text needs no escape: the quotes and the text go in with one resize.
  if (json_plain_prefix(text) == text.size()) {
    const std::size_t at = out.size();
    out.resize(at + text.size() + 2);
    char* d = out.data() + at;
    d[0] = '"';
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty()) std::memcpy(d + 1, text.data(), text.size());
    d[text.size() + 1] = '"';
    return;
  }
  out.push_back('"');
  const char* p = text.data();
  const char* end = p + text.size();
  while (p < end) {
    // Runs that need no escape are copied in one go.
    const std::size_t plain = json_plain_prefix(std::string_view(p, static_cast<std::size_t>(end - p)));
    out.append(p, plain);
    p += plain;
    if (p == end) break;
    auto c = static_cast<unsigned char>(*p++);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default: {
        out += "\\u00";
        append_hex(out, static_cast<std::uint8_t>(c));
      }
    }
  }
  out.push_back('"');
}

// Splits a finite value into sign, digits and the exponent of the first digit: 1234.5 is printed
// as "1.2345e+03" and gives "12345" and 3. Infinity and NaN must be kept out by the caller, as
// their text has no exponent.
ShortestDigits shortest_digits(double value) {
  // Shortest round-trip digits in scientific form: [-]d[.ddd]e[+-]xx
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  ShortestDigits out;
  if (sci.front() == '-') {
    out.negative = true;
    sci.remove_prefix(1);
  }
  auto e = sci.find('e');
  for (char c : sci.substr(0, e)) {
    if (c != '.') out.digits.push_back(c);
  }
  // from_chars accepts a minus but not a plus, so the plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), out.exp10);
  return out;
}

std::string format_json_double(double value) {
  // JSON has no spelling for infinity or NaN.
  if (!std::isfinite(value)) return "null";
  // Negative zero compares equal to zero, so only the sign bit tells them apart.
  if (value == 0) return std::signbit(value) ? "-0.0" : "0.0";
  auto [negative, digits, exp10] = shortest_digits(value);
  std::string out;
  if (negative) out.push_back('-');
  // value = digits * 10^k with `length` digits; kk is the position of the decimal point.
  int length = static_cast<int>(digits.size());
  // For 1234.5, five digits and exponent 3 give k = -1 and kk = 4, which puts the point after the
  // fourth digit.
  int k = exp10 - (length - 1);
  int kk = length + k;
  // Whole numbers of up to 16 digits: 1500 has the digits "15" and k = 2, giving "1500.0". The
  // ".0" keeps the number a float when read back.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // Small fractions: 0.00012 has the digits "12" and kk = -3, so three zeros follow the point.
    // At kk = -5, as for 0.000001, the exponent form takes over.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // One digit stands before the point, so the exponent is kk - 1: 1e16 has kk = 17 and is
    // written "1e16", without a plus sign.
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out += digits.substr(1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

namespace {

// `indent` is the level of the value itself; its items go one level deeper and the closing bracket
// returns to it. Compact output takes the same path without line breaks or the space after a
// colon. Empty containers stay on one line in both forms.
void write_value(std::string& out, const Json& v, int indent, bool pretty) {
  auto newline = [&](int level) {
    out.push_back('\n');
    out.append(static_cast<std::size_t>(level) * 2, ' ');
  };
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); break;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); break;
    case Json::value_t::number_float: out += format_json_double(v.get<double>()); break;
    case Json::value_t::string: append_json_string(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : v) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(indent + 1);
        write_value(out, item, indent + 1, pretty);
      }
      if (pretty) newline(indent);
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) newline(indent + 1);
        append_json_string(out, it.key());
        out += pretty ? ": " : ":";
        write_value(out, it.value(), indent + 1, pretty);
      }
      if (pretty) newline(indent);
      out.push_back('}');
      break;
    }
    // Neither this kind nor a discarded value has a JSON form; null keeps the surrounding text
    // valid.
    case Json::value_t::binary: out += "null"; break;
    case Json::value_t::discarded: out += "null"; break;
  }
}

}  // namespace

std::string write_json_pretty(const Json& value) {
  std::string out;
  write_value(out, value, 0, true);
  return out;
}

std::string write_json_compact(const Json& value) {
  std::string out;
  write_value(out, value, 0, false);
  return out;
}

#if __cplusplus > 202002L
std::expected<Json, std::string> parse_json(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// The library accepts repeated keys by itself, so a callback watches each key as it is parsed and
// the verdict is given once the whole text has been read.
std::expected<Json, std::string> parse_json_strict(std::string_view text, RepeatedKeys which) {
  // One set for each object still open, innermost last, so the same key in two different objects
  // is no repeat: {"a":{"x":1},"b":{"x":2}} passes.
  std::vector<std::unordered_set<std::string>> open_objects;
  std::optional<std::string> repeated;
  Json::parser_callback_t check = [&](int depth, Json::parse_event_t event, Json& parsed) -> bool {
    switch (event) {
      case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case Json::parse_event_t::key:
        if (open_objects.empty() || !parsed.is_string()) break;
        // Depth 1 is a key of the outermost object; keys of nested objects, or of objects inside a
        // top-level array, are let through.
        if (which == RepeatedKeys::RefuseAtTop && depth != 1) break;
        // A failed insert means that the key was seen before in this object; only the first such
        // key is kept for the message.
        if (!open_objects.back().insert(parsed.get_ref<const std::string&>()).second && !repeated)
          repeated = parsed.get_ref<const std::string&>();
        break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      default: break;
    }
    // Returning false would make the library drop the value; the callback only observes.
    return true;
  };
  Json value;
  try {
    value = Json::parse(text.begin(), text.end(), check);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // Checked after the parse, so a syntax error anywhere in the text is reported in preference to a
  // repeated key.
  if (repeated) return std::unexpected("duplicate field `" + *repeated + "`");
  return value;
}

#endif

}  // namespace vorn::util

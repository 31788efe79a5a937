/*
 * Turns typed cell text into cell values, moves the references of a parsed formula and handles
 * column names and columns. Input is trimmed of Unicode blanks, then tried as a formula, a number
 * and a boolean before it is kept as a string. Number text is checked against the grammar first,
 * and decimal_to_double relies on that check. The functions share no state; everything passes
 * through arguments and results.
 */
#include "sheets/grid_utils.hpp"

#include <charconv>
#include <limits>
#include <string>

#include "numbers.hpp"

namespace vorn::sheets {

namespace detail {

// Expects text already checked as a decimal literal, with at most a leading '-'. A leading '+'
// would make from_chars fail and give 0, so parse_typed_number drops it beforehand.
double decimal_to_double(std::string_view text) {
  // from_chars wants a digit on both sides of the point.
  std::string canon;
  std::string_view t = text;
  bool negative = false;
  if (!t.empty() && t.front() == '-') {
    negative = true;
    canon.push_back('-');
    t.remove_prefix(1);
  }
  std::size_t epos = t.find_first_of("eE");
  std::string_view mant = t.substr(0, epos);
  std::string_view exp = epos == std::string_view::npos ? std::string_view() : t.substr(epos + 1);
  std::size_t dot = mant.find('.');
  std::string_view ip = mant.substr(0, dot);
  std::string_view fp = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
  // ".5" becomes "0.5" here, while "5." loses its point below because its fraction is empty.
  canon += ip.empty() ? std::string_view("0") : ip;
  if (!fp.empty()) {
    canon.push_back('.');
    canon += fp;
  }
  if (!exp.empty()) {
    canon.push_back('e');
    canon += exp;
  }
  double v = 0;
  auto res = std::from_chars(canon.data(), canon.data() + canon.size(), v);
  // from_chars leaves v unchanged when the result is out of range and does not tell too large from
  // too small, so only that case goes on.
  if (res.ec != std::errc::result_out_of_range) return v;
  // Out of range: decide between overflow and underflow from the decimal magnitude.
  long long magnitude = 0;
  // The magnitude m places the nonzero value below 10^m and at or above 10^(m-1). "1e400" gives 1
  // + 400 = 401, hence infinity; "0.001e-400" gives -2 - 400 = -402, hence zero.
  std::size_t lead = ip.find_first_not_of('0');
  if (lead != std::string_view::npos) {
    magnitude = static_cast<long long>(ip.size() - lead);
  } else {
    std::size_t flead = fp.find_first_not_of('0');
    magnitude = flead == std::string_view::npos ? -1000000 : -static_cast<long long>(flead);
  }
  long long e = 0;
  bool eneg = false;
  std::string_view ed = exp;
  if (!ed.empty() && (ed.front() == '+' || ed.front() == '-')) {
    eneg = ed.front() == '-';
    ed.remove_prefix(1);
  }
  for (char c : ed) {
    e = e * 10 + (c - '0');
    // The cap keeps an exponent of any length from overflowing the accumulator.
    if (e > 1000000000) {
      e = 1000000000;
      break;
    }
  }
  magnitude += eneg ? -e : e;
  double r = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  // The sign is kept for zero too, so a negative underflow gives -0.0.
  return negative ? -r : r;
}

}  // namespace detail

namespace {

// Length of the Unicode White_Space character at the start of `s`, or 0.
std::size_t ws_front(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned c = b(0);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  // UTF-8 forms of U+0085 and U+00A0.
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    unsigned c1 = b(1), c2 = b(2);
    if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;
    if (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF)) return 3;
    if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;
    if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;
  }
  return 0;
}

// Length of the Unicode White_Space character at the end of `s`, or 0.
std::size_t ws_back(std::string_view s) {
  if (s.empty()) return 0;
  unsigned last = static_cast<unsigned char>(s.back());
  if (last < 0x80) return ((last >= 0x09 && last <= 0x0D) || last == 0x20) ? 1 : 0;
  // The exact length matters: for a space followed by a stray byte 0x85, ws_front returns 1 for
  // the space, which is not the character at the end.
  if (s.size() >= 2 && ws_front(s.substr(s.size() - 2)) == 2) return 2;
  if (s.size() >= 3 && ws_front(s.substr(s.size() - 3)) == 3) return 3;
  return 0;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The number a trimmed input stands for, when the whole text is a decimal float literal.
std::optional<double> parse_typed_number(std::string_view t) {
  bool negative = false;
  std::string_view body = t;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    // The sign is split off so that the words and the digits below share one path.
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body.empty()) return std::nullopt;
  if (ascii_iequals(body, "inf") || ascii_iequals(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  }
  if (ascii_iequals(body, "nan")) {
    double n = std::numeric_limits<double>::quiet_NaN();
    return negative ? -n : n;
  }
  std::size_t i = 0, digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  }
  // One count covers both sides of the point, so "5." and ".5" pass but "." does not.
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < body.size() && is_digit(body[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  // Leftover text such as in "12abc" means this is no number, and the caller goes on to its other
  // readings.
  if (i != body.size()) return std::nullopt;
  std::string text;
  if (negative) text.push_back('-');
  text += body;
  return detail::decimal_to_double(text);
}

// Moves an index by a signed distance and stops at 0: index 2 moved by -5 gives 0. The addition is
// unsigned because signed overflow would be undefined.
std::uint64_t shift(std::uint64_t c, std::int64_t d) {
  auto sum = static_cast<std::int64_t>(c + static_cast<std::uint64_t>(d));
  return sum <= 0 ? 0 : static_cast<std::uint64_t>(sum);
}

}  // namespace

// The result is a view into `s` and is valid only as long as that text is.
std::string_view trim_unicode_whitespace(std::string_view s) {
  while (std::size_t n = ws_front(s)) s.remove_prefix(n);
  while (std::size_t n = ws_back(s)) s.remove_suffix(n);
  return s;
}

std::optional<std::string_view> formula_source(std::string_view input) {
  // Most cells begin with "=" or with an ASCII character that is no blank: decided at once.
  if (!input.empty()) {
    const auto c = static_cast<unsigned char>(input.front());
    if (c == '=') return input;
    // Bytes from 0x80 up may start a Unicode blank, so they go to the full test below along with
    // the ASCII blanks.
    if (c < 0x80 && c != ' ' && (c < 0x09 || c > 0x0D)) return std::nullopt;
  }
  while (std::size_t n = ws_front(input)) input.remove_prefix(n);
  if (input.empty() || input.front() != '=') return std::nullopt;
  // Leading blanks are gone but trailing ones stay; the view starts at '='.
  return input;
}

// The raw input keeps its blanks whatever the kind: " 42 " gives the number 42 and raw text " 42
// ". Blank or empty input ends as a string, not as an empty value.
VnssCell classify_cell_input(std::string_view input) {
  VnssCell cell;
  cell.raw_input = std::string(input);
  std::string_view t = trim_unicode_whitespace(input);
  if (!t.empty() && t.front() == '=') {
    // The formula text lives only in raw_input; nothing is evaluated here.
    cell.value = CellValue::empty();
  } else if (auto n = parse_typed_number(t)) {
    cell.value = CellValue::num(*n);
  } else if (ascii_iequals(t, "true")) {
    cell.value = CellValue::boolean_value(true);
  } else if (ascii_iequals(t, "false")) {
    cell.value = CellValue::boolean_value(false);
  } else {
    cell.value = CellValue::string(std::string(input));
  }
  return cell;
}

// Builds a new tree and leaves `expr` as it was. Parts marked absolute keep their index, and each
// other part moves by its own delta.
Expr shift_formula_refs(const Expr& expr, std::int64_t row_delta, std::int64_t col_delta) {
  return std::visit(
      [&](const auto& n) -> Expr {
        using T = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<T, Literal>) {
          return Literal{n.value};
        } else if constexpr (std::is_same_v<T, CellRef>) {
          CellRef r = n;
          if (!r.col_abs) r.col = shift(r.col, col_delta);
          if (!r.row_abs) r.row = shift(r.row, row_delta);
          return r;
        } else if constexpr (std::is_same_v<T, Range>) {
          Range r = n;
          // Each end stops at 0 separately, so a range can narrow: columns 1 to 3 moved by -2
          // become 0 to 1.
          if (!r.start_col_abs) r.start_col = shift(r.start_col, col_delta);
          if (!r.start_row_abs) r.start_row = shift(r.start_row, row_delta);
          if (!r.end_col_abs) r.end_col = shift(r.end_col, col_delta);
          if (!r.end_row_abs) r.end_row = shift(r.end_row, row_delta);
          return r;
        } else if constexpr (std::is_same_v<T, ColRange>) {
          ColRange r = n;
          if (!r.start_abs) r.start_col = shift(r.start_col, col_delta);
          if (!r.end_abs) r.end_col = shift(r.end_col, col_delta);
          return r;
        } else if constexpr (std::is_same_v<T, FunctionCall>) {
          FunctionCall f;
          f.name = n.name;
          f.args.reserve(n.args.size());
          for (const auto& a : n.args) f.args.push_back(shift_formula_refs(a, row_delta, col_delta));
          return f;
        } else {
          // Every alternative not tested above lands here, so a new node type needs its own branch
          // first. Both operands must be non-null.
          InfixOp op;
          op.op = n.op;
          op.left = std::make_unique<Expr>(shift_formula_refs(*n.left, row_delta, col_delta));
          op.right = std::make_unique<Expr>(shift_formula_refs(*n.right, row_delta, col_delta));
          return op;
        }
      },
      expr.node);
}

std::string column_letters(std::uint64_t index) {
  std::string out;
  std::uint64_t n = index;
  for (;;) {
    out.insert(out.begin(), static_cast<char>('A' + n % 26));
    if (n < 26) break;
    // There is no zero digit, hence the minus one: 25 is "Z", and 26 writes 'A', leaves 26 / 26 -
    // 1 = 0 and puts another 'A' in front, giving "AA".
    n = n / 26 - 1;
  }
  return out;
}

// Each row gets its own copy at its own end; rows of unequal length are not padded to line up.
void append_column(std::vector<VnssRow>& rows, const VnssCell& fill) {
  for (auto& r : rows) r.cells.push_back(fill);
}

}  // namespace vorn::sheets

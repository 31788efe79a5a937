/*
 * Implements cell value equality, the tag names of the value kinds and the plain decimal text of
 * numbers. Equality compares the kind first and then the one member that kind uses, so leftovers
 * in the other members do not count. The number text has no exponent, whatever the size of the
 * value.
 */
#include <bit>
#include <cmath>
#include <cstring>

#include "sheets/formulas.hpp"
#include "sheets/records.hpp"
#include "util/json.hpp"

namespace vorn::sheets {

bool CellValue::operator==(const CellValue& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    // Comparing bits makes a NaN equal to an identical NaN and keeps 0 and -0 apart, the reverse
    // of == on doubles.
    case CellValueKind::Number: return std::bit_cast<std::uint64_t>(number) == std::bit_cast<std::uint64_t>(o.number);
    case CellValueKind::Boolean: return boolean == o.boolean;
    case CellValueKind::Empty: return true;
    default: return text == o.text;
  }
}

const char* cell_value_tag(CellValueKind kind) {
  switch (kind) {
    case CellValueKind::String: return "String";
    case CellValueKind::Number: return "Number";
    case CellValueKind::Boolean: return "Boolean";
    case CellValueKind::Date: return "Date";
    case CellValueKind::Error: return "Error";
    case CellValueKind::Empty: return "Empty";
  }
  return "Empty";
}

std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  auto [negative, digits, exp10] = util::shortest_digits(value);
  std::string out;
  if (negative) out.push_back('-');
  // The value is 0.d1d2d3... x 10^point.
  int point = exp10 + 1;
  int length = static_cast<int>(digits.size());
  // With digits "125", point -2 gives "0.00125" and point 1 gives "1.25"; with digits "12", point
  // 4 gives "1200".
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= length) {
    out += digits;
    out.append(static_cast<std::size_t>(point - length), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out.push_back('.');
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace vorn::sheets

// Reading a double with std::from_chars, which the C++ library of the guest toolchain lacks.
// Force-included into every back-end source after <charconv>. The grammar is from_chars's
// general format: an optional '-', then digits with an optional point and exponent, or "inf",
// "infinity" or "nan"; the value is correctly rounded (the C library's strtod).
#pragma once

#ifdef __cplusplus
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace std {

inline from_chars_result from_chars(const char* first, const char* last, double& value,
                                    chars_format fmt = chars_format::general) {
  (void)fmt;
  const char* p = first;
  bool negative = false;
  if (p < last && *p == '-') {
    negative = true;
    ++p;
  }
  auto lower_is = [&](const char* at, std::string_view word) {
    const std::size_t n = word.size();
    if (static_cast<std::size_t>(last - at) < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
      char c = at[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != word[i]) return false;
    }
    return true;
  };
  const bool letter = p < last && ((*p | 0x20) == 'i' || (*p | 0x20) == 'n');
  if (letter && lower_is(p, "inf")) {
    const char* end = lower_is(p, "infinity") ? p + 8 : p + 3;
    value = negative ? -HUGE_VAL : HUGE_VAL;
    return {end, errc()};
  }
  if (letter && lower_is(p, "nan")) {
    const char* end = p + 3;
    if (end < last && *end == '(') {
      const char* q = end + 1;
      while (q < last && (std::isalnum(static_cast<unsigned char>(*q)) || *q == '_')) ++q;
      if (q < last && *q == ')') end = q + 1;
    }
    value = negative ? -NAN : NAN;
    return {end, errc()};
  }
  const char* digits_start = p;
  bool nonzero = false;
  std::size_t digits = 0;
  while (p < last && *p >= '0' && *p <= '9') nonzero |= *p++ != '0', ++digits;
  if (p < last && *p == '.') {
    ++p;
    while (p < last && *p >= '0' && *p <= '9') nonzero |= *p++ != '0', ++digits;
  }
  if (digits == 0) return {first, errc::invalid_argument};
  if (p < last && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    if (q < last && (*q == '+' || *q == '-')) ++q;
    if (q < last && *q >= '0' && *q <= '9') {
      while (q < last && *q >= '0' && *q <= '9') ++q;
      p = q;
    }
  }
  // Up to 15 significant digits and a power of ten up to 22: the digits and the power are both
  // exact doubles, so one multiplication or division rounds once, correctly, as strtod does
  // (WebAssembly's arithmetic is IEEE double throughout). The C library's strtod reads a
  // character at a time through a stream shim and costs far more.
  {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    std::uint64_t mantissa = 0;
    int significant = 0, exponent = 0;
    bool after_point = false;
    const char* q = digits_start;
    for (; q < p && *q != 'e' && *q != 'E'; ++q) {
      if (*q == '.') {
        after_point = true;
        continue;
      }
      if (significant > 0 || *q != '0') {
        mantissa = mantissa * 10 + static_cast<std::uint64_t>(*q - '0');
        ++significant;
      }
      if (after_point) --exponent;
    }
    bool simple = significant <= 15;
    if (simple && q < p) {
      ++q;  // 'e' or 'E'
      const bool minus = *q == '-';
      if (*q == '+' || *q == '-') ++q;
      int e = 0;
      for (; q < p && simple; ++q) {
        e = e * 10 + (*q - '0');
        if (e > 400) simple = false;
      }
      exponent += minus ? -e : e;
    }
    if (simple && exponent >= -22 && exponent <= 22) {
      const auto m = static_cast<double>(mantissa);
      const double v = exponent >= 0 ? m * kPow10[exponent] : m / kPow10[-exponent];
      value = negative ? -v : v;
      return {p, errc()};
    }
  }
  std::string text(digits_start, p);
  errno = 0;
  double v = std::strtod(text.c_str(), nullptr);
  if ((std::isinf(v) || (v == 0 && nonzero)) && errno == ERANGE) return {p, errc::result_out_of_range};
  value = negative ? -v : v;
  return {p, errc()};
}

}  // namespace std
#endif

#include "sender/read_value_text.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace {

constexpr std::size_t max_significant_digits = 36;

// Far beyond any power of ten that double can reach, and small enough that adding the
// significand's magnitude can never overflow.
constexpr std::int64_t exponent_limit = 1'000'000'000'000;

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

bool is_zero(unsigned char c) { return c == '0'; }

// Passes over a run of the bytes in `set`, which `matches` tells apart: a short run byte by byte,
// a long one by the C library's vectorised span search.
std::int64_t skip_run(const unsigned char*& p, bool (*matches)(unsigned char), const char* set) {
  const auto* start = p;
  for (int i = 0; i < 16 && matches(*p); ++i) ++p;
  if (matches(*p)) p += std::strspn(reinterpret_cast<const char*>(p), set);
  return p - start;
}

}  // namespace

std::optional<float> read_value_text(const char* text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);

  bool negative = false;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }

  // The significand is 0.d1d2...dk x 10^magnitude, d1 its first nonzero digit.
  char digits[max_significant_digits];
  std::size_t kept = 0;
  const auto keep_digits = [&] {
    while (is_digit(*p) && kept < max_significant_digits) digits[kept++] = static_cast<char>(*p++);
  };
  const auto* integer_start = p;
  skip_run(p, is_zero, "0");
  keep_digits();
  // A dropped integer digit still counts, as a zero would.
  std::int64_t magnitude = static_cast<std::int64_t>(kept) + skip_run(p, is_digit, "0123456789");
  bool any_digit = p != integer_start;

  if (*p == '.') {
    const auto* fraction_start = ++p;
    if (kept == 0) magnitude = -skip_run(p, is_zero, "0");
    keep_digits();
    skip_run(p, is_digit, "0123456789");
    any_digit = any_digit || p != fraction_start;
  }
  if (!any_digit) return std::nullopt;

  std::int64_t exponent = 0;
  if (*p == 'e' || *p == 'E') {
    ++p;
    bool negative_exponent = false;
    if (*p == '+' || *p == '-') {
      negative_exponent = *p == '-';
      ++p;
    }
    if (!is_digit(*p)) return std::nullopt;
    for (; is_digit(*p); ++p) {
      if (exponent < exponent_limit) exponent = exponent * 10 + (*p - '0');
    }
    if (negative_exponent) exponent = -exponent;
  }
  if (*p != 0) return std::nullopt;

  if (kept == 0) return negative ? -0.0f : 0.0f;

  const std::int64_t scale = std::clamp<std::int64_t>(magnitude + exponent, -99'999, 99'999);
  // Up to 15 digits and a power of ten up to 22 are both exact in double, so one multiplication
  // or division, rounded once, is the correctly rounded value: no conversion of text is needed.
  // Only where double arithmetic is done in double: x87 code rounds twice.
  const std::int64_t power = scale - static_cast<std::int64_t>(kept);
  if (FLT_EVAL_METHOD == 0 && kept <= 15 && power >= -22 && power <= 22) {
    static constexpr double powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                               1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                               1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    std::int64_t integer = 0;
    for (std::size_t i = 0; i < kept; ++i) integer = integer * 10 + (digits[i] - '0');
    const double significand = static_cast<double>(integer);
    const double value = power >= 0 ? significand * powers_of_ten[power]
                                    : significand / powers_of_ten[-power];
    return static_cast<float>(negative ? -value : value);
  }

  // Otherwise the kept digits go to one correctly rounded conversion; it reports both overflow
  // and a nonzero number that comes out as zero.
  char number[max_significant_digits + 17];
  char* end = std::copy(digits, digits + kept, number);
  *end++ = 'e';
  end = std::to_chars(end, number + sizeof number, scale - static_cast<std::int64_t>(kept)).ptr;

  *end = 0;
  // The C library's conversion, under the "C" conventions, as the program never sets a locale;
  // std::from_chars would bring in start-up work of the C++ runtime that costs more than it.
  const double value = std::strtod(number, nullptr);
  if (std::isinf(value) || value == 0) return std::nullopt;
  // IEEE-754 conversion: to nearest, ties to even, an infinity beyond the float range.
  return static_cast<float>(negative ? -value : value);
}

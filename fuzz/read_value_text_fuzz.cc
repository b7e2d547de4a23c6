// Differential fuzzing of the value text reader against a reference written apart from it: a
// state machine for the grammar, and strtod followed by a cast to float for the value.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sender/read_value_text.h"

namespace {

enum class state { start, sign, integer, lone_point, fraction, mark, exponent_sign, exponent };

bool digit(char c) { return c >= '0' && c <= '9'; }

bool grammar_accepts(const std::string& text) {
  state s = state::start;
  for (const char c : text) {
    switch (s) {
      case state::start:
      case state::sign:
        if (s == state::start && (c == '+' || c == '-')) {
          s = state::sign;
        } else if (digit(c)) {
          s = state::integer;
        } else if (c == '.') {
          s = state::lone_point;
        } else {
          return false;
        }
        break;
      case state::integer:
        if (c == '.') {
          s = state::fraction;
        } else if (c == 'e' || c == 'E') {
          s = state::mark;
        } else if (!digit(c)) {
          return false;
        }
        break;
      case state::lone_point:
        if (!digit(c)) return false;
        s = state::fraction;
        break;
      case state::fraction:
        if (c == 'e' || c == 'E') {
          s = state::mark;
        } else if (!digit(c)) {
          return false;
        }
        break;
      case state::mark:
        if (c == '+' || c == '-') {
          s = state::exponent_sign;
        } else if (digit(c)) {
          s = state::exponent;
        } else {
          return false;
        }
        break;
      case state::exponent_sign:
      case state::exponent:
        if (!digit(c)) return false;
        s = state::exponent;
        break;
    }
  }
  return s == state::integer || s == state::fraction || s == state::exponent;
}

struct shape {
  std::size_t significant_digits = 0;  // from the first nonzero digit of the significand
  std::size_t exponent_digits = 0;     // without leading zeros
};

shape shape_of(const std::string& text) {
  shape result;
  std::size_t i = 0;
  bool seen_nonzero = false;
  for (; i < text.size() && text[i] != 'e' && text[i] != 'E'; ++i) {
    if (!digit(text[i])) continue;
    seen_nonzero = seen_nonzero || text[i] != '0';
    if (seen_nonzero) ++result.significant_digits;
  }
  bool leading = true;
  for (; i < text.size(); ++i) {
    if (!digit(text[i])) continue;
    leading = leading && text[i] == '0';
    if (!leading) ++result.exponent_digits;
  }
  return result;
}

std::uint32_t bits_of(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The reader sees the text up to its first zero byte, as a command line would hand it over.
  const std::string text(reinterpret_cast<const char*>(data),
                         strnlen(reinterpret_cast<const char*>(data), size));

  const auto read = read_value_text(text.c_str());
  const bool accepted = read.has_value();
  const float value = read.value_or(0);

  if (!grammar_accepts(text)) {
    if (accepted) std::abort();  // a text outside the grammar was read
    return 0;
  }
  if (accepted && std::isnan(value)) std::abort();

  const shape s = shape_of(text);
  const bool negative = text[0] == '-';
  if (s.significant_digits == 0) {
    // A zero significand is a zero of the text's sign, whatever the exponent.
    if (!accepted || bits_of(value) != bits_of(negative ? -0.0f : 0.0f)) std::abort();
    return 0;
  }

  const double reference = std::strtod(text.c_str(), nullptr);
  const bool in_double_range = std::isfinite(reference) && reference != 0;
  if (s.significant_digits <= 36 && s.exponent_digits <= 4) {
    // Here the reader must agree with one rounding to double, then to float, bit for bit.
    if (accepted != in_double_range) std::abort();
    if (accepted && bits_of(value) != bits_of(static_cast<float>(reference))) std::abort();
    return 0;
  }
  // Longer texts drop digits past the 36th, which may move the last bit, and range edges may
  // differ; well inside the range the reader must accept and land within one float step.
  const double magnitude = std::fabs(reference);
  if (std::isfinite(reference) && magnitude > 1e-300 && magnitude < 1e300) {
    if (!accepted) std::abort();
    const auto expected = static_cast<std::int64_t>(bits_of(static_cast<float>(reference)));
    const auto got = static_cast<std::int64_t>(bits_of(value));
    if (std::llabs(expected - got) > 1) std::abort();
  }
  return 0;
}

#pragma once

#include <optional>

// Reads `text` (never null) as exactly one decimal number: an optional sign, digits with an
// optional point, an optional exponent, and nothing else. Only the first 36 significant digits
// count; the number is rounded once to double and then to float, so a value beyond the float
// range becomes an infinity.
// Returns nothing for any other text, for a number beyond the double range, and for a nonzero
// number that is zero in double. Throws nothing: in a statically linked program the first
// exception thrown costs millions of instructions.
std::optional<float> read_value_text(const char* text);

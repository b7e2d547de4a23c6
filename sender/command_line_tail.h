#pragma once

#include <optional>
#include <string>
#include <type_traits>

// Returns where the tail of a raw command line starts: past the program name, which may be
// quoted, and past every separator (characters 0x01 to 0x20) after it. There is no escape
// character. The tail runs to the terminating zero, unsplit and unchanged. A null line has an
// empty tail. The scan never passes the terminating zero. Takes a line of any character type:
// bytes, or the UTF-16 units of Windows' wide command line, in which no character above 0x7F is
// a quote or a separator, whatever it looks like.
template <typename character>
const character* command_line_tail(const character* command_line) {
  static constexpr character empty[1] = {};
  if (command_line == nullptr) return empty;
  const auto code = [](character c) { return static_cast<std::make_unsigned_t<character>>(c); };
  const auto is_separator = [&](character c) { return code(c) >= 0x01 && code(c) <= 0x20; };

  const character* p = command_line;
  bool inside_quotes = false;
  for (; *p != 0; ++p) {
    if (is_separator(*p) && !inside_quotes) break;
    if (code(*p) == '"') inside_quotes = !inside_quotes;
  }
  while (is_separator(*p)) ++p;
  return p;
}

// The text up to the terminating zero as ASCII; nothing when a character of it lies above 0x7F,
// which no value text holds. Throws std::bad_alloc.
template <typename character>
std::optional<std::string> ascii_text(const character* text) {
  std::string ascii;
  for (; *text != 0; ++text) {
    const auto code = static_cast<std::make_unsigned_t<character>>(*text);
    if (code > 0x7f) return std::nullopt;
    ascii += static_cast<char>(code);
  }
  return ascii;
}

// Forms the tail where the platform gives only the arguments: those after the program name,
// joined by single spaces. Where they lie one after another, as Linux lays them out, they are
// joined where they lie, each zero byte between them becoming a space; otherwise the text is
// formed in memory taken from malloc and never given back, as the process ends after its one
// run. Returns null when there is no memory for it. Throws nothing.
const char* tail_from_arguments(int argument_count, char** arguments);

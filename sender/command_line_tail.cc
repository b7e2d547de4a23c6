#include "sender/command_line_tail.h"

#include <cstdlib>
#include <cstring>

namespace {

bool is_separator(unsigned char byte) { return byte >= 0x01 && byte <= 0x20; }

}  // namespace

const char* command_line_tail(const char* command_line, lead_byte_test is_lead_byte) {
  if (command_line == nullptr) return "";
  const auto* p = reinterpret_cast<const unsigned char*>(command_line);

  bool inside_quotes = false;
  for (; *p != 0; ++p) {
    if (is_separator(*p) && !inside_quotes) break;
    if (*p == '"') {
      inside_quotes = !inside_quotes;
    } else if (is_lead_byte(*p) && p[1] != 0) {
      ++p;  // the trailing byte of a double-byte character is never a quote or a separator
    }
  }
  while (is_separator(*p)) ++p;
  return reinterpret_cast<const char*>(p);
}

const char* tail_from_arguments(int argument_count, char** arguments) {
  if (argument_count < 2) return "";
  bool adjacent = true;
  std::size_t length = 0;
  for (int i = 1; i < argument_count; ++i) {
    const std::size_t part = std::strlen(arguments[i]);
    if (i + 1 < argument_count && arguments[i] + part + 1 != arguments[i + 1]) adjacent = false;
    length += part + 1;
  }
  if (adjacent) {
    for (int i = 2; i < argument_count; ++i) arguments[i][-1] = ' ';
    return arguments[1];
  }
  char* tail = static_cast<char*>(std::malloc(length));
  if (tail == nullptr) return nullptr;
  char* end = tail;
  for (int i = 1; i < argument_count; ++i) {
    if (i > 1) *end++ = ' ';
    const std::size_t part = std::strlen(arguments[i]);
    std::memcpy(end, arguments[i], part);
    end += part;
  }
  *end = 0;
  return tail;
}

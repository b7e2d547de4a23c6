#include "sender/command_line_tail.h"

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

std::string tail_from_arguments(int argument_count, const char* const* arguments) {
  std::string tail;
  for (int i = 1; i < argument_count; ++i) {
    if (i > 1) tail += ' ';
    tail += arguments[i];
  }
  return tail;
}

#include "sender/command_line_tail.h"

std::string tail_from_arguments(int argument_count, const char* const* arguments) {
  std::string tail;
  for (int i = 1; i < argument_count; ++i) {
    if (i > 1) tail += ' ';
    tail += arguments[i];
  }
  return tail;
}

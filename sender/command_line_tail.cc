/*
 * Turns a program's split arguments into one text: a first pass measures them and checks their
 * layout, which decides between overwriting and copying.
 */
#include "sender/command_line_tail.h"

#include <cstdlib>
#include <cstring>

const char* tail_from_arguments(int argument_count, char** arguments) {
  if (argument_count < 2) return "";
  // The common case, one argument, is the tail as it stands.
  if (argument_count == 2) return arguments[1];
  bool adjacent = true;
  std::size_t length = 0;
  for (int i = 1; i < argument_count; ++i) {
    const std::size_t part = std::strlen(arguments[i]);
    if (i + 1 < argument_count && arguments[i] + part + 1 != arguments[i + 1]) adjacent = false;
    length += part + 1;
  }
  if (adjacent) {
    // The byte before each argument is the zero that ended the previous one.
    for (int i = 2; i < argument_count; ++i) arguments[i][-1] = ' ';
    return arguments[1];
  }
  // The length counts one byte extra per argument, for the spaces and the final zero: "a" and "bc"
  // give 2 + 3 = 5.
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

#include "tools/standard_input.h"

#include <windows.h>

// A pipe tells what it holds and whether its writer has gone (ERROR_BROKEN_PIPE, then a read
// ends at once); a console has no such question, so its end waits for the next read; a file or
// the NUL device never makes a read wait.
bool standard_input_ready() {
  const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
  if (input == nullptr || input == INVALID_HANDLE_VALUE) return true;
  DWORD mode = 0;
  switch (GetFileType(input)) {
    case FILE_TYPE_PIPE: {
      DWORD available = 0;
      return !PeekNamedPipe(input, nullptr, 0, nullptr, &available, nullptr) || available > 0;
    }
    case FILE_TYPE_CHAR:
      return !GetConsoleMode(input, &mode);
    default:
      return true;
  }
}

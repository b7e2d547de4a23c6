#include "tools/stop_request.h"

#include <atomic>

#include <io.h>
#include <windows.h>

#include "tools/standard_input.h"

namespace {

std::atomic<bool> stop_flag{false};
// Whether the main thread is in a read of standard input, which a stop cancels.
std::atomic<bool> reading{false};
HANDLE main_thread = nullptr;
HANDLE completed = nullptr;

// Runs on a thread of its own. A console read does not return for a stop, so the handler cancels
// it, again and again until the listener is done, in case the read had not started at the first
// try. For the console window closed, log-off and shutdown the system ends the process as soon
// as this returns, so it must not return before the listener has removed its queue.
BOOL WINAPI request_stop(DWORD) {
  stop_flag = true;
  while (WaitForSingleObject(completed, 10) == WAIT_TIMEOUT) {
    if (reading) CancelSynchronousIo(main_thread);
  }
  return TRUE;
}

}  // namespace

void install_stop_handlers() {
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &main_thread, 0,
                  FALSE, DUPLICATE_SAME_ACCESS);
  completed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(request_stop, TRUE);
}

bool stop_requested() { return stop_flag; }

// A pipe, a file or the NUL device tells whether a read would wait; a console does not, so its
// read is made and cancelled by a stop.
bool wait_for_input_unless_stopped() {
  while (!stop_flag) {
    if (standard_input_ready()) return true;
    const HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (GetFileType(input) == FILE_TYPE_CHAR && GetConsoleMode(input, &mode)) return true;
    Sleep(10);
  }
  return false;
}

long read_standard_input(char* bytes, unsigned size) {
  reading = true;
  const long got = stop_flag ? -1 : _read(0, bytes, size);
  reading = false;
  return got;
}

void stop_completed() {
  if (completed != nullptr) SetEvent(completed);
}

#include <windows.h>

#include <exception>
#include <optional>
#include <string>

#include "sender/command_line_tail.h"
#include "sender/run_sender.h"

// A GUI-subsystem program has nowhere to report to, and must not pop anything up.
void report_queue_failure(const char*) {}

// The tail is formed from the wide command line, as the system keeps it: the ANSI line that
// GetCommandLineA gives is a best-fit conversion, which turns characters of a folder's name into
// quotes or spaces (U+FF02 into ", U+2002 into a space under code page 1252) and so moves the
// tail. A value text is ASCII, so a tail with any other character is unreadable. lpCmdLine is
// not used for the same reason.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  std::optional<std::string> text;
  try {
    text = ascii_text(command_line_tail(GetCommandLineW()));
  } catch (const std::exception&) {
    return status_unreadable_value;  // only the allocation of the text can fail here
  }
  if (!text) return status_unreadable_value;
  return run_sender(text->c_str());
}

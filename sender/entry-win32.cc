#include <windows.h>

#include "sender/command_line_tail.h"
#include "sender/run_sender.h"

// A GUI-subsystem program has nowhere to report to, and must not pop anything up.
void report_queue_failure(const char*) {}

namespace {

bool is_ansi_lead_byte(unsigned char byte) { return IsDBCSLeadByte(byte) != 0; }

}  // namespace

// lpCmdLine is not used: mingw-w64's start-up code forms it comparing signed bytes, so that a
// byte from 0x80 up in an unquoted program name cuts the name short. The tail is formed from the
// raw command line instead.
int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
  return run_sender(command_line_tail(GetCommandLineA(), is_ansi_lead_byte));
}

// Starts a program with an exact raw command line and reports its exit status, for the tests.
// usage: launch_command_line PROGRAM COMMAND_LINE
// It prints "started" once the program runs and "exit N" when it ended, and ends with its status;
// when the program cannot start it says why on standard error and ends with 201.
// Both are given in hexadecimal, as the bytes of their UTF-8 text: PROGRAM is the file to run, and
// COMMAND_LINE the wide command line it gets, unit for unit as CreateProcessW hands it over. Bytes
// that are not UTF-8 become U+FFFD.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The wide text whose UTF-8 bytes `hex` gives, with its terminating zero; nothing when `hex` is
// not hexadecimal.
bool wide_from_hex(const char* hex, std::vector<wchar_t>& wide) {
  const std::size_t length = std::strlen(hex);
  if (length % 2 != 0) return false;
  std::string utf8;
  for (const char* p = hex; *p != 0; p += 2) {
    const int high = hex_digit(p[0]), low = hex_digit(p[1]);
    if (high < 0 || low < 0) return false;
    utf8 += static_cast<char>(high * 16 + low);
  }
  const int size = static_cast<int>(utf8.size());
  const int units = size == 0 ? 0 : MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, nullptr, 0);
  wide.assign(static_cast<std::size_t>(units) + 1, L'\0');
  if (units > 0) MultiByteToWideChar(CP_UTF8, 0, utf8.data(), size, wide.data(), units);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<wchar_t> program, command_line;
  if (argc != 3 || !wide_from_hex(argv[1], program) || !wide_from_hex(argv[2], command_line)) {
    std::fputs("usage: launch_command_line PROGRAM_HEX COMMAND_LINE_HEX\n", stderr);
    return 200;
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessW(program.data(), command_line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      nullptr, &startup, &process)) {
    std::fprintf(stderr, "launch_command_line: cannot start the program: error %lu\n",
                 GetLastError());
    return 201;
  }
  // A launch that hangs shows as one that never said this.
  std::puts("started");
  std::fflush(stdout);
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  std::printf("exit %lu\n", status);
  return static_cast<int>(status);
}

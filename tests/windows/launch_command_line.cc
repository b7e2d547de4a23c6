// Starts a program with an exact raw command line and reports its exit status, for the tests.
// usage: launch_command_line PROGRAM HEX
// PROGRAM is the file to run; HEX is the command line it gets, byte for byte, in hexadecimal.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || std::strlen(argv[2]) % 2 != 0) {
    std::fputs("usage: launch_command_line PROGRAM HEX\n", stderr);
    return 200;
  }
  std::vector<char> command_line;
  for (const char* p = argv[2]; *p != 0; p += 2) {
    const int high = hex_digit(p[0]), low = hex_digit(p[1]);
    if (high < 0 || low < 0) return 200;
    command_line.push_back(static_cast<char>(high * 16 + low));
  }
  command_line.push_back(0);

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(argv[1], command_line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    std::fprintf(stderr, "launch_command_line: cannot start %s: error %lu\n", argv[1],
                 GetLastError());
    return 201;
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  std::printf("exit %lu\n", status);
  return static_cast<int>(status);
}

// Starts a program, then delivers a console control event to it as the system does (a thread of
// the system's CtrlRoutine started in the program, which calls the program's handlers), and
// reports the program's exit status, for the tests:
//   send_console_event EVENT PROGRAM [ARGUMENT...]
// EVENT is the event's number (0 Ctrl+C, 1 Ctrl+Break, 2 the console closed, 5 log-off,
// 6 shutdown). The program shares this process's standard streams; the event goes once a line has
// been read on standard input. Prints "exit STATUS" at the end.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: send_console_event EVENT PROGRAM [ARGUMENT...]\n", stderr);
    return 200;
  }
  const DWORD event = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
  std::string command_line;
  for (int i = 2; i < argc; ++i) {
    if (i > 2) command_line += ' ';
    command_line += std::string("\"") + argv[i] + "\"";
  }
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(argv[2], command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                      &startup, &process)) {
    std::fprintf(stderr, "send_console_event: cannot start %s: error %lu\n", argv[2],
                 GetLastError());
    return 201;
  }
  char line[16];
  DWORD got = 0;
  ReadFile(GetStdHandle(STD_INPUT_HANDLE), line, 1, &got, nullptr);

  // The system's own routine lies at the same address in every process of this word size.
  using any_function = void (*)();
  const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<any_function>(
      GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine")));
  HANDLE thread =
      routine == nullptr
          ? nullptr
          : CreateRemoteThread(process.hProcess, nullptr, 0, routine,
                               reinterpret_cast<void*>(static_cast<ULONG_PTR>(event)), 0, nullptr);
  if (thread == nullptr) {
    std::fprintf(stderr, "send_console_event: cannot deliver event %lu: error %lu\n", event,
                 GetLastError());
    TerminateProcess(process.hProcess, 202);
  } else {
    CloseHandle(thread);
  }
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(process.hProcess, &status);
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  std::printf("exit %lu\n", status);
  std::fflush(stdout);
  return static_cast<int>(status);
}

#pragma once

#include <sys/ptrace.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// A program run under ptrace (x86_64 Linux), so that a test stops it at an exact instruction or
// system call. Its standard streams are /dev/null. A failed system call throws std::system_error.
class traced_process {
 public:
  // Starts `arguments[0]` (a path), stopped before its first instruction.
  explicit traced_process(const std::vector<std::string>& arguments);
  // Kills a process still there.
  ~traced_process();
  traced_process(const traced_process&) = delete;
  traced_process& operator=(const traced_process&) = delete;

  pid_t pid() const { return pid_; }
  bool ended() const { return ended_; }
  // Its exit status, or -signal; meaningful once it ended.
  int status() const { return status_; }

  // Runs it to its next system call's entry or exit; nothing once it ended.
  std::optional<__ptrace_syscall_info> next_system_call_stop();
  // Lets it run on to its next system call's entry or exit without waiting for it there, so that
  // the caller can act while it sleeps in the system call; wait_for_system_call_stop() then
  // waits for the stop.
  void run_on_to_system_call_stop();
  std::optional<__ptrace_syscall_info> wait_for_system_call_stop();
  // Runs it until it reaches `address`, by a breakpoint removed again there; false if it ended.
  bool run_to(std::uintptr_t address);
  // Executes one instruction; false if it ended.
  bool single_step();
  std::uintptr_t instruction_pointer();
  // The word at the top of its stack: the return address at a function's first instruction.
  std::uintptr_t top_of_stack();

  void kill();
  // Lets it run on untraced and waits at most `timeout` for its end: its status, or -1.
  int detach_and_wait(std::chrono::milliseconds timeout);

 private:
  // Resumes it with `request` and waits for its next stop; false if it ended instead.
  bool resume(int request);
  void resume_without_waiting(int request);
  bool wait_for_stop();
  std::optional<__ptrace_syscall_info> system_call_stop();

  pid_t pid_ = -1;
  bool ended_ = false;
  int status_ = -1;
  int pending_signal_ = 0;
};

// Where a program's functions are, from `nm -C` on its unstripped file.
class program_symbols {
 public:
  explicit program_symbols(const std::string& program);
  // The entry address of the function whose demangled name starts with `name` in the program's
  // file, or nothing.
  std::optional<std::uintptr_t> find(const std::string& name) const;
  // The function that holds `address` (in the file), as "name+offset".
  std::string describe(std::uintptr_t address) const;
  // Whether the file is position independent: its addresses then count from its load base.
  bool position_independent() const { return position_independent_; }

 private:
  struct symbol {
    std::uintptr_t address;
    std::string name;
  };
  std::vector<symbol> symbols_;  // by address
  bool position_independent_ = false;
};

// The address where process `pid` loaded the program file `program`: 0 for a program that is
// not position independent.
std::uintptr_t load_base(pid_t pid, const std::string& program, const program_symbols& symbols);

// "file:line" of `address` in `program`, by addr2line, or "??:0" without debug information.
std::string source_line(const std::string& program, std::uintptr_t address);

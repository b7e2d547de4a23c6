#include "traced_process.h"

#include <elf.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <system_error>
#include <thread>

namespace {

[[noreturn]] void throw_system_error(const char* call) {
  throw std::system_error(errno, std::generic_category(), call);
}

// The output of a shell command.
std::string command_output(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) throw_system_error("popen");
  std::string text;
  char buffer[4096];
  std::size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, pipe.get())) > 0) text.append(buffer, got);
  return text;
}

std::string quoted(const std::string& text) {
  std::string result = "'";
  for (char c : text) result += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return result + "'";
}

}  // namespace

traced_process::traced_process(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw_system_error("fork");
  if (pid_ == 0) {
    const int null_device = ::open("/dev/null", O_RDWR);
    for (int stream = 0; stream < 3; ++stream) ::dup2(null_device, stream);
    // A sanitizer's leak check cannot run under a tracer: it would end the program with status 1.
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    ::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int raw = 0;
  if (::waitpid(pid_, &raw, 0) != pid_) throw_system_error("waitpid");
  if (!WIFSTOPPED(raw)) {
    ended_ = true;
    status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
    return;
  }
  ::ptrace(PTRACE_SETOPTIONS, pid_, nullptr,
           reinterpret_cast<void*>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
}

traced_process::~traced_process() {
  if (!ended_) kill();
}

bool traced_process::resume(int request) {
  if (ended_) return false;
  resume_without_waiting(request);
  return wait_for_stop();
}

void traced_process::resume_without_waiting(int request) {
  if (::ptrace(static_cast<__ptrace_request>(request), pid_, nullptr,
               reinterpret_cast<void*>(static_cast<long>(pending_signal_))) != 0) {
    throw_system_error("ptrace");
  }
  pending_signal_ = 0;
}

bool traced_process::wait_for_stop() {
  for (;;) {
    int raw = 0;
    if (::waitpid(pid_, &raw, 0) != pid_) {
      if (errno == EINTR) continue;
      throw_system_error("waitpid");
    }
    if (WIFEXITED(raw) || WIFSIGNALED(raw)) {
      ended_ = true;
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
      return false;
    }
    const int signal = WSTOPSIG(raw);
    // A signal of its own (its timer's, say) is handed on at the next resume.
    if (signal != SIGTRAP && signal != (SIGTRAP | 0x80)) pending_signal_ = signal;
    return true;
  }
}

std::optional<__ptrace_syscall_info> traced_process::system_call_stop() {
  __ptrace_syscall_info info{};
  if (::ptrace(PTRACE_GET_SYSCALL_INFO, pid_, reinterpret_cast<void*>(sizeof info), &info) <= 0) {
    throw_system_error("ptrace(PTRACE_GET_SYSCALL_INFO)");
  }
  if (info.op == PTRACE_SYSCALL_INFO_ENTRY || info.op == PTRACE_SYSCALL_INFO_EXIT) return info;
  return std::nullopt;
}

std::optional<__ptrace_syscall_info> traced_process::next_system_call_stop() {
  for (;;) {
    if (!resume(PTRACE_SYSCALL)) return std::nullopt;
    if (pending_signal_ != 0) continue;
    if (auto stop = system_call_stop()) return stop;
  }
}

void traced_process::run_on_to_system_call_stop() {
  if (!ended_) resume_without_waiting(PTRACE_SYSCALL);
}

std::optional<__ptrace_syscall_info> traced_process::wait_for_system_call_stop() {
  if (ended_ || !wait_for_stop()) return std::nullopt;
  if (pending_signal_ == 0) {
    if (auto stop = system_call_stop()) return stop;
  }
  return next_system_call_stop();
}

bool traced_process::run_to(std::uintptr_t address) {
  errno = 0;
  const long original = ::ptrace(PTRACE_PEEKTEXT, pid_, reinterpret_cast<void*>(address), nullptr);
  if (errno != 0) throw_system_error("ptrace(PTRACE_PEEKTEXT)");
  const long with_breakpoint = (original & ~0xffL) | 0xcc;
  if (::ptrace(PTRACE_POKETEXT, pid_, reinterpret_cast<void*>(address),
               reinterpret_cast<void*>(with_breakpoint)) != 0) {
    throw_system_error("ptrace(PTRACE_POKETEXT)");
  }
  while (resume(PTRACE_CONT)) {
    if (pending_signal_ == 0 && instruction_pointer() == address + 1) {
      ::ptrace(PTRACE_POKETEXT, pid_, reinterpret_cast<void*>(address),
               reinterpret_cast<void*>(original));
      user_regs_struct registers{};
      ::ptrace(PTRACE_GETREGS, pid_, nullptr, &registers);
      registers.rip = address;
      ::ptrace(PTRACE_SETREGS, pid_, nullptr, &registers);
      return true;
    }
  }
  return false;
}

bool traced_process::single_step() { return resume(PTRACE_SINGLESTEP); }

std::uintptr_t traced_process::instruction_pointer() {
  user_regs_struct registers{};
  if (::ptrace(PTRACE_GETREGS, pid_, nullptr, &registers) != 0) throw_system_error("ptrace");
  return registers.rip;
}

std::uintptr_t traced_process::top_of_stack() {
  user_regs_struct registers{};
  if (::ptrace(PTRACE_GETREGS, pid_, nullptr, &registers) != 0) throw_system_error("ptrace");
  errno = 0;
  const long word =
      ::ptrace(PTRACE_PEEKDATA, pid_, reinterpret_cast<void*>(registers.rsp), nullptr);
  if (errno != 0) throw_system_error("ptrace(PTRACE_PEEKDATA)");
  return static_cast<std::uintptr_t>(word);
}

void traced_process::kill() {
  if (ended_) return;
  ::kill(pid_, SIGKILL);
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) == pid_ && !WIFEXITED(raw) && !WIFSIGNALED(raw)) {
  }
  ended_ = true;
  status_ = -SIGKILL;
}

int traced_process::detach_and_wait(std::chrono::milliseconds timeout) {
  if (ended_) return status_;
  ::ptrace(PTRACE_DETACH, pid_, nullptr,
           reinterpret_cast<void*>(static_cast<long>(pending_signal_)));
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int raw = 0;
    const pid_t got = ::waitpid(pid_, &raw, WNOHANG);
    if (got == pid_ && (WIFEXITED(raw) || WIFSIGNALED(raw))) {
      ended_ = true;
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -WTERMSIG(raw);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

program_symbols::program_symbols(const std::string& program) {
  std::istringstream lines(command_output("nm -C " + quoted(program) + " 2>/dev/null"));
  std::string line;
  while (std::getline(lines, line)) {
    // "ADDRESS TYPE NAME"; only code counts, and a weak symbol left undefined has no address.
    if (line.size() < 20 || line[0] == ' ' || line[16] != ' ' || line[18] != ' ') continue;
    const char type = line[17];
    if (type != 'T' && type != 't' && type != 'W' && type != 'w') continue;
    symbols_.push_back({std::stoull(line.substr(0, 16), nullptr, 16), line.substr(19)});
  }
  std::sort(symbols_.begin(), symbols_.end(),
            [](const symbol& a, const symbol& b) { return a.address < b.address; });
  std::ifstream file(program, std::ios::binary);
  Elf64_Ehdr header{};
  if (file.read(reinterpret_cast<char*>(&header), sizeof header)) {
    position_independent_ = header.e_type == ET_DYN;
  }
}

std::optional<std::uintptr_t> program_symbols::find(const std::string& name) const {
  for (const auto& s : symbols_) {
    // The compiler's parts split off a function ("[clone .cold]") are not its entry.
    if (s.name.rfind(name, 0) == 0 && s.name.find("[clone ") == std::string::npos) return s.address;
  }
  return std::nullopt;
}

std::string program_symbols::describe(std::uintptr_t address) const {
  auto after = std::upper_bound(symbols_.begin(), symbols_.end(), address,
                                [](std::uintptr_t a, const symbol& s) { return a < s.address; });
  if (after == symbols_.begin()) return "?";
  --after;
  std::ostringstream text;
  text << after->name << "+0x" << std::hex << (address - after->address);
  return text.str();
}

std::uintptr_t load_base(pid_t pid, const std::string& program, const program_symbols& symbols) {
  if (!symbols.position_independent()) return 0;
  std::error_code failure;
  const auto path = std::filesystem::canonical(program, failure).string();
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.size() > path.size() &&
        line.compare(line.size() - path.size(), path.size(), path) == 0) {
      return std::stoull(line.substr(0, line.find('-')), nullptr, 16);
    }
  }
  return 0;
}

std::string source_line(const std::string& program, std::uintptr_t address) {
  std::ostringstream command;
  command << "addr2line -e " << quoted(program) << " 0x" << std::hex << address << " 2>/dev/null";
  std::string line = command_output(command.str());
  if (!line.empty() && line.back() == '\n') line.pop_back();
  return line.empty() ? "??:0" : line;
}

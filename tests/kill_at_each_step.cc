// Kills the real sender at each instruction from the entry of its take of the queue's lock to the
// return from its wake-up of a receiver (x86_64 Linux, by ptrace single steps), and then checks
// that a later sender and a receiver of the library go on:
//   kill_at_each_step SENDER RECEIVER
// For every step k, on a fresh queue in a private /dev/shm, with a robust lock (Boost 1.81) and
// a plain one (Boost 1.74): (i) a receiver that comes after the kill, asleep on the lock if it is
// held, then a later sender; (ii) a receiver asleep in receive on a queue of one message, then a
// later sender. On a robust lock the later value must arrive, or, when the kill left the lock
// held, the later sender ends with status 3 and the receiver meets the library's error; nobody
// is left asleep, no later sender stuck. A plain lock left held stays held, as the library's own
// send leaves it: accepted and reported. So is a receiver that sleeps on in the receive condition
// over a robust lock given up, which the library's receive cannot be told of (woken, it would
// spin: that fails). Prints a line per step and a summary of the steps that
// failed, with their source lines; status 1 when any failed, 77 when it cannot run (not root).
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <link.h>
#include <pthread.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "channel/queue_header.h"
#include "child_process.h"
#include "futex_sleep.h"
#include "sender_functions.h"
#include "traced_process.h"

namespace {

using namespace std::chrono_literals;

const sender_functions function_names = sender_function_names;

constexpr int skip_status = 77;
constexpr auto sender_bound = 3s;
constexpr auto line_bound = 2s;
const char storage_path[] = "/dev/shm/zenq_control";

std::string sender_path, receiver_path;
std::unique_ptr<program_symbols> symbols;
std::uintptr_t take_address = 0, release_address = 0, wake_address = 0;

struct lock_kind {
  const char* name;
  bool plain;
};
const lock_kind lock_kinds[] = {{"robust", false}, {"plain", true}};

struct scenario {
  const char* name;
  int capacity;
  bool receiver_asleep_first;
};
const scenario scenarios[] = {
    {"(i) receiver comes after", 16, false},
    {"(ii) receiver asleep in receive, capacity 1", 1, true},
};

// A mount namespace of this process's own, with a fresh /dev/shm.
std::optional<std::string> private_shared_memory() {
  if (::unshare(CLONE_NEWNS) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("mount --make-rprivate /: ") + std::strerror(errno);
  }
  if (::mount("tmpfs", "/dev/shm", "tmpfs", 0, nullptr) != 0) {
    return std::string("mount /dev/shm: ") + std::strerror(errno);
  }
  return std::nullopt;
}

std::optional<unsigned> lock_word() {
  const int storage = ::open(storage_path, O_RDONLY | O_CLOEXEC);
  if (storage < 0) return std::nullopt;
  unsigned word = 0;
  const bool read_whole =
      ::pread(storage, &word, sizeof word,
              queue_layout::header_offset + queue_layout::field::lock) == sizeof word;
  ::close(storage);
  return read_whole ? std::optional<unsigned>(word) : std::nullopt;
}

// Whether the receive condition's own lock, glibc's, is left held: the low bits of its
// __g1_orig_size, which pthread_cond_signal takes while it hands out a signal. A sender killed
// there leaves the condition so, as the library's own send does: that is the C library's state.
bool condition_lock_left_held() {
  const int storage = ::open(storage_path, O_RDONLY | O_CLOEXEC);
  if (storage < 0) return false;
  unsigned size_and_lock = 0;
  const bool read_whole =
      ::pread(storage, &size_and_lock, sizeof size_and_lock,
              queue_layout::header_offset + queue_layout::field::receive_condition +
                  offsetof(pthread_cond_t, __data.__g1_orig_size)) == sizeof size_and_lock;
  ::close(storage);
  return read_whole && (size_and_lock & 3) != 0;
}

// Whether `address`, in the process `pid`, lies in the C library's pthread_cond_signal: the same
// file as this program's C library, mapped at its own base there. A sender killed inside it leaves
// the condition as the C library leaves it, as the library's own send killed there does: a
// signal counted but never woken, or the condition's own lock held.
bool in_the_c_library_signal(pid_t pid, std::uintptr_t address) {
  void* own = dlsym(RTLD_DEFAULT, "pthread_cond_signal");
  Dl_info info;
  void* entry = nullptr;
  if (own == nullptr || dladdr1(own, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr) {
    return false;
  }
  const auto* symbol = static_cast<const ElfW(Sym)*>(entry);
  char library[PATH_MAX];
  if (realpath(info.dli_fname, library) == nullptr) return false;
  const auto base = mapping_start(pid, library);
  if (!base) return false;
  const std::uintptr_t start = *base + (reinterpret_cast<std::uintptr_t>(own) -
                                        reinterpret_cast<std::uintptr_t>(info.dli_fbase));
  return address >= start && address < start + symbol->st_size;
}

std::unique_ptr<child_process> start_receiver(const lock_kind& kind, const scenario& s) {
  std::vector<std::string> command{receiver_path, "create", std::to_string(s.capacity), "8"};
  if (kind.plain) command.push_back("--plain");
  auto receiver = std::make_unique<child_process>(command);
  if (receiver->read_line(line_bound) != "ready") return nullptr;
  if (s.receiver_asleep_first) {
    receiver->write_line();
    if (!wait_until_asleep_in_futex(receiver->pid(), 10s)) return nullptr;
  }
  return receiver;
}

// Starts the sender under ptrace and runs it to the entry of its take of the lock.
std::unique_ptr<traced_process> sender_at_take() {
  auto sender = std::make_unique<traced_process>(std::vector<std::string>{sender_path, "0.5"});
  const std::uintptr_t base = load_base(sender->pid(), sender_path, *symbols);
  if (!sender->run_to(base + take_address)) return nullptr;
  return sender;
}

// The steps of one uninterrupted run from the take's entry to the return from the wake-up (or,
// where no receiver is woken, from the release), with the address of each in the file.
// The extent of the program's own image: a step beyond it runs in a shared library (the dynamic
// loader binding a first call, the C library's wrappers and its condition code).
std::uintptr_t own_image_size = 0;

bool is_own(std::uintptr_t step) { return step < own_image_size; }

// Whether the sender is killed at step k: at every step of its own code, and in a shared library
// at each entry and return and every 16th step between, where every step leaves the queue alike.
bool killed_at(const std::vector<std::uintptr_t>& steps, std::size_t k) {
  constexpr std::size_t library_stride = 16;
  if (is_own(steps[k]) || k == 0 || k + 1 == steps.size()) return true;
  return is_own(steps[k - 1]) || is_own(steps[k + 1]) || k % library_stride == 0;
}

std::vector<std::uintptr_t> reference_steps(const lock_kind& kind, const scenario& s) {
  std::vector<std::uintptr_t> steps;
  ::unlink(storage_path);
  auto receiver = start_receiver(kind, s);
  auto sender = receiver ? sender_at_take() : nullptr;
  if (!sender) return steps;
  const std::uintptr_t base = load_base(sender->pid(), sender_path, *symbols);
  std::optional<std::uintptr_t> release_return, wake_return;
  for (;;) {
    const std::uintptr_t at = sender->instruction_pointer() - base;
    steps.push_back(at);
    if (at == release_address) release_return = sender->top_of_stack() - base;
    if (at == wake_address) wake_return = sender->top_of_stack() - base;
    if (wake_return && at == *wake_return) break;
    // A sender that wakes nobody runs on to its end; the steps then end at the release's return.
    if (!sender->single_step() || steps.size() > 400000) break;
  }
  // Without a wake-up the steps end at the release's return.
  if (!wake_return && release_return) {
    const auto end = std::find(steps.begin(), steps.end(), *release_return);
    if (end != steps.end()) steps.erase(end + 1, steps.end());
  }
  sender->kill();
  return steps;
}

// Where a receiver that should have been woken is.
std::string whereabouts(pid_t pid) {
  const auto start = mapping_start(pid, storage_path);
  const std::uintptr_t lock =
      start ? *start + queue_layout::header_offset + queue_layout::field::lock : 0;
  if (start && asleep_in_futex(pid, lock)) return "asleep on the lock";
  if (asleep_in_futex(pid)) return "asleep in the receive condition";
  return "running";
}

// Whether the receiver sleeps in the receive condition at each of a few looks.
bool stays_asleep_in_condition(child_process& receiver) {
  for (int look = 0; look < 5; ++look) {
    if (!receiver.running() || whereabouts(receiver.pid()) != "asleep in the receive condition") {
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

struct step_result {
  bool passed;
  bool accepted;  // a plain lock left held, or a receiver the library's receive cannot tell
  std::string text;
};

std::string lines_of(child_process& receiver, const std::string& awaited) {
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + line_bound;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto line = receiver.read_line(std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    if (!line) break;
    seen += (seen.empty() ? "" : ", ") + *line;
    if (*line == awaited || line->rfind("error: ", 0) == 0) break;
  }
  return seen.empty() ? "nothing" : seen;
}

step_result kill_at(const lock_kind& kind, const scenario& s, std::size_t k) {
  ::unlink(storage_path);
  auto receiver = start_receiver(kind, s);
  if (!receiver) return {false, false, "the receiver did not start"};
  auto sender = sender_at_take();
  if (!sender) return {false, false, "the sender never reached the take"};
  const std::uintptr_t base = load_base(sender->pid(), sender_path, *symbols);
  std::size_t done = 0;
  while (done < k && sender->single_step()) ++done;
  bool in_signal = false;
  std::ostringstream text;
  if (sender->ended()) {
    text << "ended by itself with status " << sender->status() << " after " << done << " steps; ";
  } else {
    text << "killed at " << symbols->describe(sender->instruction_pointer() - base) << "; ";
    in_signal = in_the_c_library_signal(sender->pid(), sender->instruction_pointer());
    sender->kill();
  }
  const auto word = lock_word();
  const bool held = word && *word != 0;
  text << "lock " << (held ? "left held" : "free");
  if (word) text << " (word 0x" << std::hex << *word << std::dec << ")";
  if (!s.receiver_asleep_first) receiver->write_line();
  if (held && kind.plain) {
    text << "; accepted: a plain lock names no holder";
    return {true, true, text.str()};
  }
  if (!held && in_signal) {
    text << "; accepted: killed inside the C library's pthread_cond_signal";
    if (condition_lock_left_held()) text << ", holding the condition's own lock";
    return {true, true, text.str()};
  }
  child_process later({sender_path, "0.25"}, {child_stream::null_device, child_stream::null_device,
                                              child_stream::null_device});
  const int later_status = later.wait(sender_bound);
  const std::string seen = lines_of(*receiver, "received 0.25");
  text << "; later sender " << (later_status == -1 ? "stuck" : std::to_string(later_status))
       << "; receiver got " << seen;
  if (later_status == 0 && seen.find("received 0.25") != std::string::npos) {
    return {true, false, text.str()};
  }
  if (later_status == 3 && held && !kind.plain) {
    if (seen.find("error: ") != std::string::npos) return {true, false, text.str()};
    // The library's receive cannot report a lock given up to a receiver that waits in its
    // condition: woken, its relock fails, which it ignores, and it loops. Left asleep there, it
    // is accepted; spinning, it fails.
    if (s.receiver_asleep_first && stays_asleep_in_condition(*receiver)) {
      text << "; accepted: the receiver sleeps on in the receive condition";
      return {true, true, text.str()};
    }
  }
  if (receiver->running()) text << " (receiver " << whereabouts(receiver->pid()) << ")";
  return {false, false, text.str()};
}

struct work {
  const lock_kind* kind;
  const scenario* s;
  std::vector<std::uintptr_t> steps;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: kill_at_each_step SENDER RECEIVER\n", stderr);
    return 64;
  }
  sender_path = argv[1];
  receiver_path = argv[2];
  if (::geteuid() != 0) {
    std::puts("skipped: needs root, for a private /dev/shm");
    return skip_status;
  }
  if (auto refusal = private_shared_memory()) {
    std::printf("skipped: no private /dev/shm: %s\n", refusal->c_str());
    return skip_status;
  }
  symbols = std::make_unique<program_symbols>(sender_path);
  {
    struct stat image;
    if (::stat(sender_path.c_str(), &image) != 0) return 1;
    own_image_size = static_cast<std::uintptr_t>(image.st_size);
  }
  const struct {
    const char* name;
    std::uintptr_t* address;
  } wanted[] = {{function_names.take, &take_address},
                {function_names.release, &release_address},
                {function_names.wake, &wake_address}};
  for (const auto& w : wanted) {
    const auto found = symbols->find(w.name);
    if (!found) {
      std::fprintf(stderr,
                   "kill_at_each_step: no function %s... in %s (nm -C): renamed, or the program "
                   "stripped; the names are in tests/sender_functions.h\n",
                   w.name, sender_path.c_str());
      return 1;
    }
    *w.address = *found;
  }

  std::vector<work> table;
  for (const auto& kind : lock_kinds) {
    for (const auto& s : scenarios) {
      auto steps = reference_steps(kind, s);
      if (steps.empty()) {
        std::fprintf(stderr, "kill_at_each_step: %s lock, %s: no reference run\n", kind.name,
                     s.name);
        return 1;
      }
      std::printf(
          "%s lock, %s: %zu steps from the take to the %s\n", kind.name, s.name, steps.size(),
          std::find(steps.begin(), steps.end(), wake_address) != steps.end() ? "wake-up's return"
                                                                             : "release's return");
      table.push_back({&kind, &s, std::move(steps)});
    }
  }
  std::fflush(stdout);

  // Each worker has a /dev/shm of its own, so that the steps run side by side; they mostly wait.
  const unsigned workers = std::max(1u, std::min(12u, std::thread::hardware_concurrency()));
  std::vector<std::pair<pid_t, int>> running;
  for (unsigned w = 0; w < workers; ++w) {
    int ends[2];
    if (::pipe(ends) != 0) return 1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ends[0]);
      if (auto refusal = private_shared_memory()) {
        dprintf(ends[1], "F\t0\t0\t0\tworker: %s\n", refusal->c_str());
        ::_exit(1);
      }
      std::size_t item = 0;
      for (std::size_t t = 0; t < table.size(); ++t) {
        for (std::size_t k = 0; k < table[t].steps.size(); ++k) {
          if (!killed_at(table[t].steps, k)) continue;
          if (item++ % workers != w) continue;
          const step_result r = kill_at(*table[t].kind, *table[t].s, k);
          dprintf(ends[1], "%c\t%zu\t%zu\t%s\n", r.passed ? (r.accepted ? 'A' : 'P') : 'F', t, k,
                  r.text.c_str());
        }
      }
      ::_exit(0);
    }
    ::close(ends[1]);
    running.push_back({pid, ends[0]});
  }
  std::map<std::pair<std::size_t, std::size_t>, std::pair<char, std::string>> results;
  for (const auto& [pid, from] : running) {
    std::string text;
    char buffer[4096];
    ssize_t got;
    while ((got = ::read(from, buffer, sizeof buffer)) > 0) text.append(buffer, got);
    ::close(from);
    ::waitpid(pid, nullptr, 0);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream fields(line);
      std::string verdict, t, k, rest;
      std::getline(fields, verdict, '\t');
      std::getline(fields, t, '\t');
      std::getline(fields, k, '\t');
      std::getline(fields, rest);
      results[{std::stoul(t), std::stoul(k)}] = {verdict[0], rest};
    }
  }
  std::size_t failures = 0, accepted = 0;
  std::ostringstream summary;
  for (std::size_t t = 0; t < table.size(); ++t) {
    const auto& w = table[t];
    std::printf("== %s lock, %s\n", w.kind->name, w.s->name);
    std::size_t passed_over = 0;
    for (std::size_t k = 0; k < w.steps.size(); ++k) {
      if (!killed_at(w.steps, k)) {
        ++passed_over;
        continue;
      }
      const auto found = results.find({t, k});
      const char verdict = found == results.end() ? 'F' : found->second.first;
      const std::string text = found == results.end() ? "no result" : found->second.second;
      const char* shown = verdict == 'P' ? "pass" : verdict == 'A' ? "accepted" : "FAIL";
      std::printf("k=%zu %s: %s\n", k, shown, text.c_str());
      if (verdict == 'A') ++accepted;
      if (verdict == 'F') {
        ++failures;
        summary << "  " << w.kind->name << " lock, " << w.s->name << ", k=" << k << ": before "
                << symbols->describe(w.steps[k]) << " at " << source_line(sender_path, w.steps[k])
                << "\n";
      }
    }
    std::printf("%zu steps in shared libraries passed over, between every 16th\n", passed_over);
  }
  std::printf("== %zu steps failed, %zu accepted\n", failures, accepted);
  if (failures != 0) std::printf("failed:\n%s", summary.str().c_str());
  return failures == 0 ? 0 : 1;
}

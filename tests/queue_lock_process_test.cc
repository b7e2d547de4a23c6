// The sender beside receivers of the library itself that sleep on the queue's lock or in its
// receive, on a robust lock (Boost 1.81) and on a plain one (as Boost 1.74 makes it): whoever
// sleeps on the lock is woken, into the value or, when a holder of a robust lock died, into the
// library's error; one in the receive condition gets the value, and is never left spinning over a
// lock given up. Sleeping is seen in /proc (the futex system call, on the lock's word), not guessed
// by pauses; every wait is bounded, so a receiver left asleep fails the test instead of hanging it.
#include <signal.h>
#include <sys/syscall.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "channel/library_types.h"
#include "channel/queue_header.h"
#include "futex_sleep.h"
#include "queue_fixture.h"
#if defined(__x86_64__)
#include "sender_functions.h"
#include "traced_process.h"
#endif

namespace {

using namespace std::chrono_literals;

const std::string receiver_path = LIBRARY_RECEIVER_PATH;
const std::string holder_path = HOLD_QUEUE_LOCK_PATH;

// Bounds generous enough for a loaded machine; a peer that sleeps on is found at the bound.
constexpr auto asleep_bound = 10s;
constexpr auto line_bound = 10s;

struct lock_case {
  const char* lock;
  std::vector<std::string> receiver_options;
};
const lock_case lock_cases[] = {
    {"robust", {}},
    {"plain", {"--plain"}},
};

// The lock's word (glibc's __lock, the mutex's first word) in the address space of `pid`.
std::optional<std::uintptr_t> lock_word_of(pid_t pid) {
  const auto start = mapping_start(pid, queue_storage.string());
  if (!start) return std::nullopt;
  return *start + queue_layout::header_offset + queue_layout::field::lock;
}

bool asleep_on_lock(pid_t pid) {
  const auto word = lock_word_of(pid);
  return word && asleep_in_futex(pid, word);
}

// The process may not have mapped the queue yet.
bool wait_until_asleep_on_lock(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + asleep_bound;
  while (!asleep_on_lock(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Where a process that should have been woken is, for a failure's message.
std::string whereabouts(child_process& process) {
  if (!process.running()) return "it ended";
  if (asleep_on_lock(process.pid())) return "it sleeps on the queue's lock";
  if (asleep_in_futex(process.pid())) return "it sleeps in a futex other than the lock's";
  return "it runs, neither asleep nor ended";
}

// A receiver that made the queue and waits for the word to start receiving.
std::unique_ptr<child_process> start_receiver(const lock_case& c, int capacity = 16) {
  std::vector<std::string> command{receiver_path, "create", std::to_string(capacity), "8"};
  command.insert(command.end(), c.receiver_options.begin(), c.receiver_options.end());
  auto receiver = std::make_unique<child_process>(command);
  EXPECT_EQ(receiver->read_line(line_bound), "ready") << c.lock;
  return receiver;
}

// A live holder of the queue's lock, which releases it when told.
std::unique_ptr<child_process> start_holder() {
  auto holder =
      std::make_unique<child_process>(std::vector<std::string>{holder_path, "--until-input"});
  EXPECT_EQ(holder->read_line(line_bound), "holding the lock of \"zenq_control\"");
  return holder;
}

void release(child_process& holder) {
  holder.write_line();
  EXPECT_EQ(holder.read_line(line_bound), "released the lock");
}

// Whether a receiver's line gives the library's exception text.
bool is_error_line(const std::optional<std::string>& line) {
  return line && line->rfind("error: ", 0) == 0;
}

TEST_F(sender_process, receiver_asleep_on_the_lock_receives_what_the_sender_stores) {
  for (const auto& c : lock_cases) {
    auto receiver = start_receiver(c);
    auto holder = start_holder();
    receiver->write_line();
    ASSERT_TRUE(wait_until_asleep_on_lock(receiver->pid())) << c.lock;
    child_process sender({sender_path, "0.5"});
    ASSERT_TRUE(wait_until_asleep_on_lock(sender.pid())) << c.lock << ": the sender waits too";
    release(*holder);
    EXPECT_EQ(sender.wait(line_bound), 0) << c.lock;
    EXPECT_EQ(receiver->read_line(line_bound), "received 0.5")
        << c.lock << ": " << whereabouts(*receiver);
    boost::interprocess::message_queue::remove("zenq_control");
  }
}

TEST_F(sender_process, receiver_asleep_in_receive_gets_the_value_stored) {
  for (const auto& c : lock_cases) {
    for (int capacity : {1, 16}) {
      auto receiver = start_receiver(c, capacity);
      receiver->write_line();
      ASSERT_TRUE(wait_until_asleep_in_futex(receiver->pid(), asleep_bound)) << c.lock;
      EXPECT_FALSE(asleep_on_lock(receiver->pid())) << c.lock << ": it waits for a message";
      EXPECT_EQ(send({"0.25"}), 0) << c.lock;
      EXPECT_EQ(receiver->read_line(line_bound), "received 0.25")
          << c.lock << ", capacity " << capacity << ": " << whereabouts(*receiver);
      boost::interprocess::message_queue::remove("zenq_control");
    }
  }
}

// A holder killed while a receiver sleeps on the lock: the system marks a robust lock's holder
// dead and wakes the receiver into the library's error; a plain lock stays held, and the
// receiver asleep on it, as with the library's own senders.
TEST_F(sender_process, holder_killed_while_a_receiver_sleeps_on_the_lock_is_status_three) {
  for (const auto& c : lock_cases) {
    const bool robust = c.receiver_options.empty();
    auto receiver = start_receiver(c);
    auto holder = start_holder();
    receiver->write_line();
    ASSERT_TRUE(wait_until_asleep_on_lock(receiver->pid())) << c.lock;
    holder->send_signal(SIGKILL);
    EXPECT_EQ(holder->wait(line_bound), -SIGKILL);
    child_process sender({sender_path, "0.5"});
    EXPECT_EQ(sender.wait(30s), 3) << c.lock;
    EXPECT_NE(sender.error_output().find("held by a process that seems to have died"),
              std::string::npos)
        << c.lock;
    if (robust) {
      const auto line = receiver->read_line(line_bound);
      EXPECT_TRUE(is_error_line(line)) << c.lock << ": " << line.value_or(whereabouts(*receiver));
    } else {
      EXPECT_TRUE(asleep_on_lock(receiver->pid())) << c.lock << ": " << whereabouts(*receiver);
    }
    boost::interprocess::message_queue::remove("zenq_control");
  }
}

// Whether `process` has ended or sleeps at each of a few looks over half a second: a receiver
// that runs on through them spins in a loop.
bool ended_or_asleep(child_process& process) {
  for (int look = 0; look < 5; ++look) {
    if (!process.running()) return true;
    if (!asleep_in_futex(process.pid())) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// A sender S that waited on a robust lock behind a live holder, stopped while the holder
// releases it, and a process P that takes the free lock and dies before S goes on: S gives the
// lock up as not recoverable. A stopped S has left the futex's queue, so the holder's release
// wakes the receiver R that came to the lock after S; R then waits in the receive condition,
// counted by the header as blocked. The library's receive cannot report a lock given up to a
// receiver in that wait: woken, its wait's relock fails, which the receive ignores, and each
// wait after it fails at once, a loop without end. So R must be left asleep (or given the
// library's error), never spinning.
TEST_F(sender_process,
       receiver_in_the_receive_condition_is_not_left_spinning_when_the_lock_is_given_up) {
  auto receiver = start_receiver(lock_cases[0]);
  auto holder = start_holder();
  child_process sender({sender_path, "0.5"});
  ASSERT_TRUE(wait_until_asleep_on_lock(sender.pid()));
  receiver->write_line();
  ASSERT_TRUE(wait_until_asleep_on_lock(receiver->pid()));
  sender.send_signal(SIGSTOP);
  const auto stop_deadline = std::chrono::steady_clock::now() + asleep_bound;
  while (!stopped_by_signal(sender.pid()) && std::chrono::steady_clock::now() < stop_deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(stopped_by_signal(sender.pid()));
  release(*holder);
  const auto moved_deadline = std::chrono::steady_clock::now() + asleep_bound;
  while ((asleep_on_lock(receiver->pid()) || !asleep_in_futex(receiver->pid())) &&
         std::chrono::steady_clock::now() < moved_deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(whereabouts(*receiver), "it sleeps in a futex other than the lock's")
      << "R waits in the receive condition";
  ASSERT_EQ(run_to_end({holder_path}), 0) << "P takes the free lock and dies holding it";
  sender.send_signal(SIGCONT);
  EXPECT_EQ(sender.wait(line_bound), 3);
  EXPECT_TRUE(ended_or_asleep(*receiver)) << whereabouts(*receiver);
  if (!receiver->running()) {
    EXPECT_TRUE(is_error_line(receiver->read_line(line_bound)));
  }
}

#if defined(__x86_64__)
// Runs the traced sender to the entry of its wait on the lock's word; false if it ended first.
bool run_to_wait_on_lock(traced_process& sender) {
  for (;;) {
    const auto stop = sender.next_system_call_stop();
    if (!stop) return false;
    if (stop->op != PTRACE_SYSCALL_INFO_ENTRY || stop->entry.nr != SYS_futex) continue;
    const auto word = lock_word_of(sender.pid());
    if (word && stop->entry.args[0] == *word) return true;
  }
}

// A receiver R asleep on the lock behind a sender S that the holder's release woke, first in
// the futex's queue; S is held by the tracer at its wait's return, so that R still sleeps on the
// lock's word. S's wait on the lock is a timed one: a round in which it ended by its time rather
// than by the release (R then came first) is tried again.
struct sender_woken_first {
  std::unique_ptr<child_process> receiver, holder;
  std::unique_ptr<traced_process> sender;
};

std::optional<sender_woken_first> stage_sender_woken_first(const lock_case& c) {
  for (int round = 0; round < 5; ++round) {
    boost::interprocess::message_queue::remove("zenq_control");
    sender_woken_first stage{
        start_receiver(c), start_holder(),
        std::make_unique<traced_process>(std::vector<std::string>{sender_path, "0.5"})};
    if (!run_to_wait_on_lock(*stage.sender)) return std::nullopt;
    stage.sender->run_on_to_system_call_stop();
    if (!wait_until_asleep_on_lock(stage.sender->pid())) return std::nullopt;
    stage.receiver->write_line();
    if (!wait_until_asleep_on_lock(stage.receiver->pid())) return std::nullopt;
    release(*stage.holder);
    const auto woken = stage.sender->wait_for_system_call_stop();
    if (!woken || woken->op != PTRACE_SYSCALL_INFO_EXIT) return std::nullopt;
    if (woken->exit.rval == 0 && asleep_on_lock(stage.receiver->pid())) return stage;
  }
  return std::nullopt;
}

// S took the lock after a wait that it shared with R: its release must wake R.
TEST_F(sender_process, receiver_asleep_on_the_lock_behind_the_sender_is_woken_by_its_release) {
  for (const auto& c : lock_cases) {
    auto stage = stage_sender_woken_first(c);
    ASSERT_TRUE(stage) << c.lock << ": the release never woke the sender first";
    EXPECT_EQ(stage->sender->detach_and_wait(line_bound), 0) << c.lock;
    EXPECT_EQ(stage->receiver->read_line(line_bound), "received 0.5")
        << c.lock << ": " << whereabouts(*stage->receiver);
  }
}

// S woken first, then a process P takes the free robust lock and dies before S goes on: S gives
// the lock up as not recoverable, and must keep the mark of the waiters that its wait shared
// with R, and so wake R into the library's error.
TEST_F(sender_process, receiver_asleep_on_the_lock_is_woken_when_the_sender_gives_up_after_a_wait) {
  auto stage = stage_sender_woken_first(lock_cases[0]);
  ASSERT_TRUE(stage) << "the release never woke the sender first";
  ASSERT_EQ(run_to_end({holder_path}), 0) << "P takes the free lock and dies holding it";
  EXPECT_TRUE(asleep_on_lock(stage->receiver->pid())) << "P's death wakes nobody: it never waited";
  EXPECT_EQ(stage->sender->detach_and_wait(line_bound), 3);
  const auto line = stage->receiver->read_line(line_bound);
  EXPECT_TRUE(is_error_line(line)) << line.value_or(whereabouts(*stage->receiver));
}

// A receiver that comes while the sender holds the lock (the sender stopped at its release)
// sleeps on it, and the release wakes it.
TEST_F(sender_process,
       receiver_that_comes_while_the_sender_holds_the_lock_is_woken_by_its_release) {
  const program_symbols symbols(sender_path);
  const auto release_at = symbols.find(sender_function_names.release);
  ASSERT_TRUE(release_at) << "no " << sender_function_names.release << "... in " << sender_path
                          << " (nm -C): renamed, or stripped";
  for (const auto& c : lock_cases) {
    auto receiver = start_receiver(c);
    traced_process sender({sender_path, "0.5"});
    ASSERT_TRUE(sender.run_to(load_base(sender.pid(), sender_path, symbols) + *release_at))
        << c.lock << ": the sender ended with status " << sender.status();
    receiver->write_line();
    ASSERT_TRUE(wait_until_asleep_on_lock(receiver->pid())) << c.lock;
    EXPECT_EQ(sender.detach_and_wait(line_bound), 0) << c.lock;
    EXPECT_EQ(receiver->read_line(line_bound), "received 0.5")
        << c.lock << ": " << whereabouts(*receiver);
    boost::interprocess::message_queue::remove("zenq_control");
  }
}

// The lock made not recoverable while the sender waits for it (past its look before the lock):
// the holder killed wakes R, the only one asleep, which gives the lock up; the sender, held by
// the tracer on its way into the wait, then takes a lock that nobody can use, and must end with
// status 3 rather than store.
TEST_F(sender_process, sender_that_takes_a_lock_given_up_while_it_waited_is_status_three) {
  auto receiver = start_receiver(lock_cases[0]);
  auto holder = start_holder();
  receiver->write_line();
  ASSERT_TRUE(wait_until_asleep_on_lock(receiver->pid()));
  traced_process sender({sender_path, "0.5"});
  ASSERT_TRUE(run_to_wait_on_lock(sender)) << "the sender ended with status " << sender.status();
  holder->send_signal(SIGKILL);
  const auto line = receiver->read_line(line_bound);
  ASSERT_TRUE(is_error_line(line)) << line.value_or(whereabouts(*receiver));
  EXPECT_EQ(sender.detach_and_wait(line_bound), 3);
}
#endif

// Stores `value` under the queue's lock as the library's send does, without the wake-up after it:
// what a sender killed between its release of the lock and its wake-up leaves.
void store_without_wake_up(float value) {
  namespace ipc = boost::interprocess;
  const ipc::shared_memory_object storage(ipc::open_only, "zenq_control", ipc::read_write);
  const ipc::mapped_region region(storage, ipc::read_write);
  auto& header = *reinterpret_cast<queue_layout::queue_header*>(
      static_cast<char*>(region.get_address()) + queue_layout::header_offset);
  header.m_mutex.lock();
  auto& slot = header.queue_free_msg(0);
  slot.priority = 0;
  slot.len = sizeof(control_message);
  const control_message message{0, value};
  std::memcpy(slot.data(), &message, sizeof message);
  header.m_mutex.unlock();
}

// A receiver asleep in receive beside a message whose wake-up was missed: --inspect names the
// state, and the next sender wakes it, whether it stores or finds the queue full (one slot, where
// without the wake-up every later sender would wait in line for ever).
TEST_F(sender_process, missed_wake_up_is_given_by_the_next_sender) {
  for (const int capacity : {2, 1}) {
    auto receiver = start_receiver(lock_cases[0], capacity);
    receiver->write_line();
    ASSERT_TRUE(wait_until_asleep_in_futex(receiver->pid(), asleep_bound)) << capacity;
    store_without_wake_up(1.5f);
    child_process inspector({listener_path, "--inspect"});
    EXPECT_EQ(inspector.wait(), 0) << capacity;
    EXPECT_NE(inspector.remaining_output().find(
                  "a receiver waits beside 1 stored message: a wake-up was missed; the next "
                  "sender wakes it"),
              std::string::npos)
        << capacity;
    EXPECT_TRUE(asleep_in_futex(receiver->pid())) << capacity << ": " << whereabouts(*receiver);
    child_process sender({sender_path, "2"});
    EXPECT_EQ(sender.wait(line_bound), 0) << capacity;
    EXPECT_EQ(receiver->read_line(line_bound), "received 1.5") << capacity;
    EXPECT_EQ(receiver->read_line(line_bound), "received 2") << capacity;
    receiver.reset();
    boost::interprocess::message_queue::remove("zenq_control");
  }
}

// Ten senders at once, again and again, into a queue that four receivers of the library take from
// in its blocking receive, waking and sleeping in its condition while the senders look: no sender
// refuses the queue, and every value arrives once.
TEST_F(sender_process, senders_at_once_beside_receivers_in_receive_all_store) {
  auto first = start_receiver(lock_cases[0], 16);
  std::vector<std::unique_ptr<child_process>> receivers;
  for (int i = 0; i < 3; ++i) {
    receivers.push_back(
        std::make_unique<child_process>(std::vector<std::string>{receiver_path, "open"}));
    ASSERT_EQ(receivers.back()->read_line(line_bound), "ready");
  }
  receivers.push_back(std::move(first));
  for (auto& receiver : receivers) receiver->write_line();
  constexpr int rounds = 60, at_once = 10;
  int refused = 0, failed = 0;
  for (int round = 0; round < rounds; ++round) {
    std::vector<std::unique_ptr<child_process>> senders;
    for (int i = 0; i < at_once; ++i) {
      senders.push_back(std::make_unique<child_process>(
          std::vector<std::string>{sender_path, std::to_string(round * at_once + i)},
          child_streams{child_stream::null_device, child_stream::null_device, child_stream::pipe}));
    }
    for (auto& sender : senders) {
      if (sender->wait(line_bound) != 0) ++failed;
      if (sender->error_output().find("not a queue of this build") != std::string::npos) {
        ++refused;
      }
    }
  }
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(failed, 0);
  std::vector<int> times_received(rounds * at_once, 0);
  for (auto& receiver : receivers) {
    receiver->send_signal(SIGTERM);
    receiver->wait(line_bound);
    std::string line;
    for (const char c : receiver->remaining_output()) {
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.rfind("received ", 0) == 0) {
        const int value = std::stoi(line.substr(9));
        if (value >= 0 && value < rounds * at_once) ++times_received[value];
      }
      line.clear();
    }
  }
  for (int value = 0; value < rounds * at_once; ++value) {
    EXPECT_EQ(times_received[value], 1) << "value " << value;
  }
}

}  // namespace

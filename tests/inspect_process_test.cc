// control_listen --inspect on the queues that the sender's tests build: what it says, its status,
// that it leaves the storage as it was, and that the real sender then does as it said.
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "file_bytes.h"
#include "queue_fixture.h"
#include "queue_storage_builders.h"

namespace {

using namespace queue_storage_builders;

const std::string hold_queue_lock_path = HOLD_QUEUE_LOCK_PATH;

struct inspection {
  int status;
  std::string output;

  bool says(const std::string& text) const { return output.find(text) != std::string::npos; }
  std::string last_line() const {
    std::string text = output;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text.substr(text.rfind('\n') + 1);  // npos + 1 is 0
  }
};

inspection inspect() {
  child_process inspector({listener_path, "--inspect"});
  const int status = inspector.wait();
  return {status, inspector.remaining_output()};
}

// What lies under the queue's name, to see that the inspection changed nothing: the bytes of a
// file, or the kind of anything else (a FIFO is not read, which would block).
std::string what_lies_there() {
  struct stat status;
  if (::lstat(queue_storage.c_str(), &status) != 0) return "nothing";
  if (!S_ISREG(status.st_mode)) return "mode " + std::to_string(status.st_mode);
  return read_file(queue_storage);
}

// The storage with its lock held by `thread`, as a mutex that is not robust keeps it: older
// versions of the library made such mutexes, and no one marks their holder's death.
std::string with_lock_held_by(std::string bytes, pid_t thread) {
  pthread_mutex_t mutex;
  char* at = bytes.data() + header_offset + offsetof(queue_header, m_mutex);
  std::memcpy(&mutex, at, sizeof mutex);
  mutex.__data.__lock = 1;
  mutex.__data.__owner = thread;
  mutex.__data.__kind &= ~16;  // glibc's mark of a robust mutex
  std::memcpy(at, &mutex, sizeof mutex);
  return bytes;
}

// The id of a process, and so of its one thread, that has ended.
pid_t ended_thread() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

const std::string stores = "verdict: a sender of this build would store into it";
const std::string refuses = "verdict: a sender of this build would refuse it: ";
const std::string damaged = refuses + "the storage is damaged: the receiver must make a new queue";
const std::string otherwise = refuses +
                              "it is laid out otherwise: another library version or other library "
                              "settings, or damaged: the receiver must make a new queue";

TEST_F(sender_process, inspection_tells_what_a_sender_would_do_and_changes_nothing) {
  const std::string fresh = fresh_storage();
  const pid_t ended = ended_thread();
  const auto storage = [](std::string bytes) {
    return [bytes] {
      write_file(queue_storage, bytes);
      return std::unique_ptr<child_process>();
    };
  };
  // A queue that a receiver of another build made and left behind.
  const auto made_by = [](const std::string& receiver) {
    return [receiver] {
      EXPECT_EQ(run_to_end({receiver}), 0) << receiver;
      return std::unique_ptr<child_process>();
    };
  };
  struct inspect_case {
    const char* queue;
    std::function<std::unique_ptr<child_process>()> make;  // the listener, if there is one
    int status;
    std::string fact;     // a line it prints
    std::string verdict;  // its last line
    bool sender_waits;    // so the real sender is not run
  };
  const inspect_case cases[] = {
      {"sound", [&] { return start_listener({"--step"}); }, 0, "layout: this build's queue, as ",
       stores, false},
      {"full",
       [&] {
         auto listener = start_listener({"--capacity", "2", "--step"});
         EXPECT_EQ(send({"1"}), 0);
         EXPECT_EQ(send({"2"}), 0);
         return listener;
       },
       0, "messages stored: 2, full: a sender waits for room", stores, true},
#ifdef CONTROL_LISTEN_32_PATH
      {"other word size", [&] { return start_listener({"--step"}, CONTROL_LISTEN_32_PATH); }, 3,
       "layout: not this build's queue: laid out by a 32-bit Linux process",
       refuses + "it is laid out by a 32-bit Linux process: use the 32-bit Linux build of "
                 "control_sender (built with -m32)",
       false},
#endif
      {"64-bit generic emulation", made_by(GENERIC_EMULATION_QUEUE_PATH), 3,
       "layout: not this build's queue: laid out by a 64-bit process built with the library's "
       "generic emulation (BOOST_INTERPROCESS_FORCE_GENERIC_EMULATION)",
       refuses + "it is laid out by a 64-bit process built with the library's generic emulation "
                 "(BOOST_INTERPROCESS_FORCE_GENERIC_EMULATION): the receiver must be built "
                 "without that setting",
       false},
#ifdef GENERIC_EMULATION_QUEUE_32_PATH
      // Its header starts at 4, not at 8 as on Windows.
      {"32-bit generic emulation", made_by(GENERIC_EMULATION_QUEUE_32_PATH), 3,
       "layout: not this build's queue: laid out by a 32-bit Linux process built with the "
       "library's generic emulation (BOOST_INTERPROCESS_FORCE_GENERIC_EMULATION) with the "
       "library's default settings: the receiver must be built without that setting\n"
       "capacity: 16 messages\n",
       refuses + "it is laid out by a 32-bit Linux process built with the library's generic "
                 "emulation (BOOST_INTERPROCESS_FORCE_GENERIC_EMULATION): the receiver must be "
                 "built without that setting",
       false},
#endif
      {"truncated", storage(truncated(fresh, 719)), 3,
       "a queue of that shape takes 720 bytes, not 719", otherwise, false},
      {"capacity 0",
       storage(damaged_storage(16, [](queue_header& h) { overwrite(h.m_max_num_msg, 0); })), 3,
       "header, read as this build lays it out: capacity 0, ", damaged, false},
      {"count above capacity",
       storage(damaged_storage(16, [](queue_header& h) { overwrite(h.m_cur_num_msg, 17); })), 3,
       "its size fits that shape: a count, the first message's position or the index is out of"
       " place",
       damaged, false},
      {"entry below the first message outside the storage",
       storage(damaged_storage(16, [](queue_header& h) { move_entry(h.mp_index[15], 1 << 20); })),
       3, "its size fits that shape", damaged, false},
      {"maximum size 4",
       [&] {
         return start_listener({"--max-size", "4", "--step"});
       },
       3, "maximum message size: 4 bytes, below the 8 bytes of a message",
       refuses + "its maximum message size, 4 bytes, is below the 8 bytes of a message: the "
                 "receiver must make a queue of at least 8",
       false},
      {"one message of one byte",
       [&] {
         return start_listener({"--max-size", "1", "--capacity", "1", "--step"});
       },
       3, "capacity: 1 message\nmaximum message size: 1 byte, below the 8 bytes of a message\n",
       refuses + "its maximum message size, 1 byte, is below the 8 bytes of a message: the "
                 "receiver must make a queue of at least 8",
       false},
      {"lock of a thread that ended, not robust", storage(with_lock_held_by(fresh, ended)), 3,
       "lock: held by thread " + std::to_string(ended) + ", which no longer exists\n",
       refuses + "its lock is held by thread " + std::to_string(ended) +
           ", which no longer exists: the receiver must make a new queue",
       false},
      {"set-up under way", storage(with_first_word(fresh, setup_under_way)), 3,
       "set-up: under way (word 1)",
       "verdict: a sender of this build would wait for the set-up to end (up to 300 s) and has "
       "stored nothing yet",
       true},
      {"set-up failed", storage(with_first_word(fresh, setup_failed)), 3, "set-up: failed (word 3)",
       refuses + "its set-up failed: the receiver must make a new queue", false},
      {"FIFO",
       [] {
         EXPECT_EQ(::mkfifo(queue_storage.c_str(), 0666), 0);
         return std::unique_ptr<child_process>();
       },
       3, "storage: a FIFO, not a queue",
       refuses + "a FIFO lies under the queue's name: remove it, and let the receiver make the "
                 "queue",
       false},
      {"none", [] { return std::unique_ptr<child_process>(); }, 2,
       "storage: none: no receiver has made the queue",
       "verdict: there is no queue: a sender of this build would end with status 2", false},
  };
  for (const auto& c : cases) {
    auto listener = c.make();
    const std::string before = what_lies_there();
    const inspection seen = inspect();
    EXPECT_EQ(seen.status, c.status) << c.queue << ":\n" << seen.output;
    EXPECT_EQ(seen.output.rfind("queue \"zenq_control\": /dev/shm/zenq_control\n", 0), 0u)
        << c.queue << ":\n"
        << seen.output;
    EXPECT_TRUE(seen.says(c.fact)) << c.queue << ":\n" << seen.output;
    EXPECT_EQ(seen.last_line(), c.verdict) << c.queue << ":\n" << seen.output;
    EXPECT_TRUE(what_lies_there() == before) << c.queue << ": the storage changed";
    if (!c.sender_waits) {
      EXPECT_EQ(send({"0.5"}), c.status) << c.queue << ": the real sender";
    }
    if (listener) {
      listener->close_input();
      listener->wait();
    }
    std::filesystem::remove(queue_storage);
  }
}

TEST_F(sender_process, inspection_finds_the_lock_s_holder_dead) {
  auto listener = start_listener({"--step"});
  ASSERT_EQ(run_to_end({hold_queue_lock_path}), 0);
  const std::string before = read_file(queue_storage);
  const inspection seen = inspect();
  EXPECT_EQ(seen.status, 3) << seen.output;
  EXPECT_TRUE(seen.says("lock: held by thread ")) << seen.output;
  EXPECT_TRUE(
      seen.says(", which no longer exists: it died holding the lock, as the robust mutex"
                " records\n"))
      << seen.output;
  EXPECT_EQ(seen.last_line().rfind(refuses + "its lock's holder, thread ", 0), 0u) << seen.output;
  EXPECT_TRUE(read_file(queue_storage) == before) << "the storage changed";

  // The real sender is refused too, and the library then gives the lock up for good.
  EXPECT_EQ(send({"0.5"}), 3);
  const inspection after = inspect();
  EXPECT_EQ(after.status, 3) << after.output;
  EXPECT_TRUE(after.says("lock: not recoverable")) << after.output;
  listener->close_input();
  listener->wait();
}

// A plain lock (Boost 1.74) names no dead holder: the inspection finds it held by a thread that no
// longer exists, or watches it as a sender does, and agrees with the sender.
TEST_F(sender_process, inspection_agrees_with_the_sender_on_a_plain_lock_left_held) {
  auto listener = start_listener({"--step"});
  ASSERT_EQ(run_to_end({hold_queue_lock_path, "--plain"}), 0);
  const inspection seen = inspect();
  EXPECT_EQ(seen.status, 3) << seen.output;
  EXPECT_EQ(seen.last_line().rfind(refuses, 0), 0u) << seen.output;
  EXPECT_EQ(send({"0.5"}), 3);
  listener->close_input();
  listener->wait();
}

// A robust lock whose word names no thread of this system, written once by a peer that left: the
// system will never report its holder's death, so it is judged as a plain lock is, by a word
// unchanged at every look for 2 s. The inspection and the sender both say 3, in under 5 s.
TEST_F(sender_process, robust_lock_naming_no_thread_is_a_dead_holder_for_both) {
  namespace ipc = boost::interprocess;
  unsigned beyond_every_id = 4194304;  // the most the kernel allows, unless told less
  if (std::FILE* limit = std::fopen("/proc/sys/kernel/pid_max", "r")) {
    if (std::fscanf(limit, "%u", &beyond_every_id) != 1) beyond_every_id = 4194304;
    std::fclose(limit);
  }
  const unsigned ended = static_cast<unsigned>(ended_thread());
  const std::pair<const char*, unsigned> words[] = {
      {"the waiters mark alone", 0x80000000u},
      {"a thread that ended", ended},
      {"a thread that ended, with the waiters mark", ended | 0x80000000u},
      {"beyond every thread id", beyond_every_id},
  };
  for (const auto& [name, word] : words) {
    auto listener = start_listener({"--step"});
    {
      const ipc::shared_memory_object storage(ipc::open_only, "zenq_control", ipc::read_write);
      ipc::mapped_region region(storage, ipc::read_write);
      auto& header = *reinterpret_cast<queue_header*>(static_cast<char*>(region.get_address()) +
                                                      header_offset);
      reinterpret_cast<pthread_mutex_t*>(&header.m_mutex)->__data.__lock = static_cast<int>(word);
    }
    auto start = std::chrono::steady_clock::now();
    const inspection seen = inspect();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << name;
    EXPECT_EQ(seen.status, 3) << name << ":\n" << seen.output;
    EXPECT_TRUE(seen.says(", which does not exist, unchanged at every look for 2 s")) << name;
    start = std::chrono::steady_clock::now();
    child_process sender({sender_path, "0.5"});
    EXPECT_EQ(sender.wait(std::chrono::seconds(10)), 3) << name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << name;
    EXPECT_NE(sender.error_output().find("held by a process that seems to have died"),
              std::string::npos)
        << name << ": " << sender.error_output();
    listener->close_input();
    listener->wait(std::chrono::seconds(30));
  }
}

TEST_F(sender_process, inspection_names_a_living_holder_of_the_lock) {
  namespace ipc = boost::interprocess;
  auto listener = start_listener({"--step"});
  {
    const ipc::shared_memory_object storage(ipc::open_only, "zenq_control", ipc::read_write);
    ipc::mapped_region region(storage, ipc::read_write);
    auto& header =
        *reinterpret_cast<queue_header*>(static_cast<char*>(region.get_address()) + header_offset);
    header.m_mutex.lock();
    const inspection seen = inspect();
    header.m_mutex.unlock();
    EXPECT_EQ(seen.status, 0) << seen.output;
    EXPECT_TRUE(seen.says("lock: held by thread " + std::to_string(::syscall(SYS_gettid)) +
                          " of process " + std::to_string(::getpid()) + " (sender_process_"))
        << seen.output;
    EXPECT_EQ(seen.last_line(), stores) << seen.output;
  }
  EXPECT_EQ(stop_stepping(*listener), "stopped: 0 messages left in the queue\n");
}

}  // namespace

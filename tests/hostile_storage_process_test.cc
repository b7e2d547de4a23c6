// The sender against storage that another process damages, rewrites or holds, with real processes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "channel/library_types.h"
#include "file_bytes.h"
#include "queue_fixture.h"

namespace {

namespace ipc = boost::interprocess;
using namespace std::chrono_literals;
using queue_layout::header_offset;

const std::string hold_queue_lock_path = HOLD_QUEUE_LOCK_PATH;
const std::string rewrite_storage_path = REWRITE_STORAGE_PATH;
const std::string strace_path = "/usr/bin/strace";

// The header's words that no store changes: capacity, maximum size, the index pointer, and the
// conditions and counts after the lock.
std::string unchanging_header_words(const std::string& storage) {
  using namespace queue_layout;
  return storage.substr(header_offset, field::count) +
         storage.substr(header_offset + field::receive_condition,
                        field::first - field::receive_condition) +
         storage.substr(header_offset + field::blocked_senders, 2 * word_size);
}

// A peer that rewrites the index entry the store uses and the first position while senders run
// chooses nothing: no sender dies of a signal or hangs, and none writes into the header.
TEST_F(sender_process, storage_rewritten_while_senders_store_directs_no_write) {
  for (const char* mode : {"entries", "size"}) {
    ipc::message_queue queue(ipc::create_only, "zenq_control", 4096, 8);
    const std::string before = read_file(queue_storage);
    child_process peer({rewrite_storage_path, mode});
    ASSERT_EQ(peer.read_line(), "rewriting") << mode;
    std::vector<std::unique_ptr<child_process>> senders;
    for (int round = 0; round < 20; ++round) {
      for (int i = 0; i < 10; ++i) {
        senders.push_back(std::make_unique<child_process>(
            std::vector<std::string>{sender_path, std::to_string(round * 10 + i)}));
      }
      for (auto& sender : senders) {
        const int status = sender->wait(10s);
        EXPECT_TRUE(status == 0 || status == 3) << mode << ": status " << status;
      }
      senders.clear();
    }
    peer.send_signal(SIGKILL);
    peer.wait();
    if (std::string(mode) == "entries") {
      EXPECT_TRUE(unchanging_header_words(read_file(queue_storage)) ==
                  unchanging_header_words(before))
          << "a store wrote into the header";
    }
    ipc::message_queue::remove("zenq_control");
  }
}

// A robust lock whose holder died: every sender ends with 3 at once, not only the first, and the
// lock is left not recoverable, so that the receiver is told instead of waiting for ever.
TEST_F(sender_process, dead_robust_holder_gives_every_sender_three_and_the_receiver_an_error) {
  ipc::message_queue queue(ipc::create_only, "zenq_control", 4, 8);
  ASSERT_EQ(run_to_end({hold_queue_lock_path}), 0);
  for (int i = 0; i < 4; ++i) {
    const auto start = std::chrono::steady_clock::now();
    child_process sender({sender_path, "0.5"});
    EXPECT_EQ(sender.wait(10s), 3) << "sender " << i;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms)
        << "sender " << i << " took the holder for dead by the clock, not by the system's word";
  }
  auto receive = std::async(std::launch::async, [&queue] {
    control_message message;
    ipc::message_queue::size_type length;
    unsigned priority;
    try {
      queue.try_receive(&message, sizeof message, length, priority);
      return std::string("received");
    } catch (const ipc::interprocess_exception&) {
      return std::string("refused");
    }
  });
  ASSERT_EQ(receive.wait_for(5s), std::future_status::ready) << "the receiver hangs";
  EXPECT_EQ(receive.get(), "refused");
}

// The receive condition's lock word taken for good (here by damage) makes a wake-up wait for
// ever inside the C library. The message is stored and the queue's lock released before it: the
// receiver takes the message meanwhile, a sender killed then leaves nothing held, and one left
// alone ends with 0 after 2 s.
TEST_F(sender_process, wake_up_that_never_ends_holds_no_lock_and_ends_stored) {
  for (const bool kill : {true, false}) {
    ipc::message_queue queue(ipc::create_only, "zenq_control", 4, 8);
    {
      ipc::shared_memory_object storage(ipc::open_only, "zenq_control", ipc::read_write);
      ipc::mapped_region region(storage, ipc::read_write);
      auto& header = *reinterpret_cast<queue_layout::queue_header*>(
          static_cast<char*>(region.get_address()) + header_offset);
      auto& condition = *reinterpret_cast<pthread_cond_t*>(&header.m_cond_recv);
      header.m_blocked_receivers = 1;
      condition.__data.__wrefs = 9;         // one waiter, process-shared
      condition.__data.__g1_orig_size = 2;  // its internal lock held, with waiters
    }
    const auto start = std::chrono::steady_clock::now();
    child_process sender({sender_path, "0.25"});
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(sender.running()) << "the wake-up waits";
    control_message message{};
    ipc::message_queue::size_type length = 0;
    unsigned priority = 0;
    EXPECT_TRUE(queue.try_receive(&message, sizeof message, length, priority));
    EXPECT_EQ(message.value, 0.25f);
    if (kill) {
      sender.send_signal(SIGKILL);
      EXPECT_EQ(sender.wait(), -SIGKILL);
      EXPECT_FALSE(queue.try_receive(&message, sizeof message, length, priority))
          << "the lock is free and the queue empty";
    } else {
      EXPECT_EQ(sender.wait(10s), 0);
      EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
    }
    ipc::message_queue::remove("zenq_control");
  }
}

// The receive condition's words are the receiver's C library's business: laid out as another
// update of glibc lays them out (the word that marks the condition process-shared at byte 36 or
// at byte 28), or any bytes at all, the sender stores, wakes through the machine's own glibc
// within its bound, and the receiver gets the exact bytes.
TEST_F(sender_process, receive_condition_of_any_layout_is_stored_beside) {
  constexpr std::size_t own_references = offsetof(pthread_cond_t, __data.__wrefs);
  const std::size_t other_references = own_references == 28 ? 36 : 28;
  struct condition_case {
    std::string name;
    std::vector<unsigned char> bytes;  // empty: as the library made it
  };
  std::vector<condition_case> cases(1);
  cases[0].name = "as made";
  std::vector<unsigned char> other(sizeof(pthread_cond_t), 0);
  other[other_references] = 1;
  cases.push_back({"the other glibc's layout", other});
  std::mt19937 random(20270102);
  for (int i = 0; i < 4; ++i) {
    std::vector<unsigned char> bytes(sizeof(pthread_cond_t));
    for (auto& byte : bytes) byte = static_cast<unsigned char>(random());
    cases.push_back({"random " + std::to_string(i), bytes});
  }
  const std::vector<std::string> stepping{"--step"};
  for (const auto& c : cases) {
    for (const std::size_t blocked : {0, 1}) {
      const std::string label = c.name + ", receivers counted " + std::to_string(blocked);
      auto listener = start_listener(stepping);
      {
        ipc::shared_memory_object storage(ipc::open_only, "zenq_control", ipc::read_write);
        ipc::mapped_region region(storage, ipc::read_write);
        auto& header = *reinterpret_cast<queue_layout::queue_header*>(
            static_cast<char*>(region.get_address()) + header_offset);
        if (!c.bytes.empty()) {
          std::memcpy(static_cast<void*>(&header.m_cond_recv), c.bytes.data(), c.bytes.size());
        }
        header.m_blocked_receivers = blocked;
      }
      const auto start = std::chrono::steady_clock::now();
      child_process sender({sender_path, "0.75"});
      EXPECT_EQ(sender.wait(10s), 0) << label << ": " << sender.error_output();
      EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << label;
      listener->write_line();
      EXPECT_EQ(listener->read_line(),
                "length 8 priority 0 code 0 value 0.75 bytes 00 00 00 00 00 00 40 3f")
          << label;
      listener->close_input();
      listener->wait();
    }
  }
}

// A peer that holds the lock while it cuts the storage, then frees the lock, leaves the sender a
// storage smaller than it checked: inside the last page mapped, where no fault tells, or a sparse
// one cut to a page. The sender stores nothing and ends with 3, and the size stays as the peer
// left it.
TEST_F(sender_process, storage_cut_while_the_sender_waits_for_the_lock_is_status_three) {
  struct cut_case {
    const char* name;
    std::size_t max_size;
    off_t cut_to;
    bool sparse;
  };
  const cut_case cases[] = {{"inside the last page", 8, 256, false},
                            {"sparse, to one page", 16384, 4096, true}};
  for (const auto& c : cases) {
    ipc::message_queue queue(ipc::create_only, "zenq_control", 1, c.max_size);
    if (c.sparse) {
      const int storage = ::open(queue_storage.c_str(), O_RDWR);
      ASSERT_GE(storage, 0);
      struct stat status;
      ASSERT_EQ(::fstat(storage, &status), 0);
      ASSERT_EQ(::fallocate(storage, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 4096,
                            status.st_size - 4096),
                0);
      ::close(storage);
    }
    child_process holder({hold_queue_lock_path, "--for", "700"});
    ASSERT_EQ(holder.read_line(), "holding the lock of \"zenq_control\"") << c.name;
    child_process sender({sender_path, "0.5"});
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(sender.running()) << c.name << ": the sender waits for the lock";
    ASSERT_EQ(::truncate(queue_storage.c_str(), c.cut_to), 0);
    EXPECT_EQ(holder.wait(), 0) << c.name;
    EXPECT_EQ(sender.wait(10s), 3) << c.name;
    EXPECT_NE(sender.error_output().find("shrank or vanished"), std::string::npos)
        << c.name << ": " << sender.error_output();
    struct stat after;
    ASSERT_EQ(::stat(queue_storage.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, c.cut_to) << c.name << ": the sender changed the storage's size";
    ipc::message_queue::remove("zenq_control");
  }
}

// A read of the storage that the system interrupts again and again ends in 3, not in a loop.
TEST_F(sender_process, read_interrupted_again_and_again_is_status_three) {
  if (::access(strace_path.c_str(), X_OK) != 0) GTEST_SKIP() << "needs strace";
  ipc::message_queue queue(ipc::create_only, "zenq_control", 4, 8);
  // Only the reads of the queue's storage: a dynamic loader reads its libraries so too.
  child_process sender({"/usr/bin/env", "ASAN_OPTIONS=detect_leaks=0", strace_path, "-o",
                        "/dev/null", "-P", queue_storage.string(), "-e", "trace=pread64", "-e",
                        "inject=pread64:error=EINTR", sender_path, "0.5"});
  EXPECT_EQ(sender.wait(10s), 3);
}

// A queue of one slot of 300 MiB, all of it a hole: the sender gives space to the pages it writes
// and no more.
TEST_F(sender_process, sparse_slot_gets_space_only_where_the_store_writes) {
  const std::size_t slot = std::size_t{300} << 20;
  ipc::message_queue queue(ipc::create_only, "zenq_control", 1, slot);
  struct stat before, after;
  {
    // The library gives its storage space as it makes it; a receiver of Boost 1.74 does not.
    const int storage = ::open(queue_storage.c_str(), O_RDWR);
    ASSERT_GE(storage, 0);
    ASSERT_EQ(::fstat(storage, &before), 0);
    const off_t slots = 4096;
    ASSERT_EQ(::fallocate(storage, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, slots,
                          before.st_size - slots),
              0);
    ::close(storage);
  }
  ASSERT_EQ(::stat(queue_storage.c_str(), &before), 0);
  ASSERT_LT(before.st_blocks * 512, 1 << 20);
  EXPECT_EQ(send({"0.5"}), 0);
  ASSERT_EQ(::stat(queue_storage.c_str(), &after), 0);
  EXPECT_LT((after.st_blocks - before.st_blocks) * 512, 1 << 20);
  EXPECT_EQ(queue.get_num_msg(), 1u);
  ipc::message_queue::remove("zenq_control");
}

}  // namespace

// The queue's faults, crowds of senders and long tails, with the real sender and the real listener.
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/interprocess/ipc/message_queue.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "file_bytes.h"
#include "queue_fixture.h"
#include "queue_storage_builders.h"

namespace {

namespace ipc = boost::interprocess;
using namespace std::chrono_literals;
using namespace queue_storage_builders;

// Takes the messages out of the queue directly, as a later receiver would.
std::vector<float> drain_queue() {
  // Opening requires that the queue exists already; open_only throws otherwise, which fails the
  // calling test.
  ipc::message_queue queue(ipc::open_only, "zenq_control");
  std::vector<float> values;
  control_message message;
  ipc::message_queue::size_type length;
  unsigned priority;
  // try_receive returns false once the queue is empty, so the loop ends without blocking. The
  // buffer must hold at least the queue's maximum message size, or the library throws. Draining
  // changes the storage, so a caller comparing images has to read the file first.
  while (queue.try_receive(&message, sizeof message, length, priority)) {
    EXPECT_EQ(length, sizeof message);
    EXPECT_EQ(message.code, 0);
    values.push_back(message.value);
  }
  return values;
}

// The message slots that differ between two images of a storage of 16 slots of 8 bytes, or -1
// when a byte outside the queue header and the slots differs.
std::set<long> changed_slots(const std::string& before, const std::string& after) {
  // The slots fill the end of the storage, so their start is counted back from its size. That
  // holds for a capacity of 16 and no other.
  const std::size_t first_slot = before.size() - 16 * slot_size;
  std::set<long> slots;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] == after[i]) continue;
    // Changes inside the queue header are passed over, since a successful store has to update it.
    // The index lies between the header and the slots, so a changed index entry counts as outside.
    if (i >= first_slot) {
      // Integer division gives every byte of a slot the same number: offsets 0 to slot_size - 1
      // give 0, and offset slot_size gives 1.
      slots.insert(static_cast<long>((i - first_slot) / slot_size));
    } else if (i < header_offset || i >= header_offset + sizeof(queue_header)) {
      slots.insert(-1);
    }
  }
  return slots;
}

TEST_F(sender_process, storage_not_laid_out_as_a_queue_is_status_three_and_left_as_it_was) {
  const auto none = [](queue_header&) {};
  const std::string fresh = fresh_storage();
  // The cut lengths below (40, 150, 250, 719) are chosen for this size. With another layout they
  // would fall into other parts of the storage.
  ASSERT_EQ(fresh.size(), 720u) << "a queue of 16 messages of 8 bytes";
  struct damage_case {
    const char* damage;
    std::string storage;
  };
  // The huge figures make sizes computed from them wrap around, so multiplying and comparing is
  // not enough to refuse them. In the page case, 1000 messages need 8000 bytes for their contents
  // alone, more than the 4096 left. A store uses the entry below the first message, wrapping at 0:
  // an empty queue has its first message at 0 and uses entry 15; with one message stored the first
  // is at 15 and entry 14 is used.
  const damage_case cases[] = {
      {"set-up failed", with_first_word(fresh, setup_failed)},
      {"truncated to one byte", truncated(fresh, 1)},
      {"truncated to 40 bytes", truncated(fresh, 40)},
      {"truncated within the header", truncated(fresh, 150)},
      {"truncated within the index", truncated(fresh, 250)},
      {"truncated by one byte", truncated(fresh, 719)},
      {"one byte too long", fresh + std::string(1, '\0')},
      {"1000 messages truncated to a page", truncated(damaged_storage(1000, none), 4096)},
      {"capacity 0", damaged_storage(16, [](queue_header& h) { overwrite(h.m_max_num_msg, 0); })},
      {"capacity beyond the storage",
       damaged_storage(16, [](queue_header& h) { overwrite(h.m_max_num_msg, 17); })},
      {"absurd capacity",
       damaged_storage(16, [](queue_header& h) { overwrite(h.m_max_num_msg, SIZE_MAX / 8); })},
      {"absurd maximum message size",
       damaged_storage(16, [](queue_header& h) { overwrite(h.m_max_msg_size, SIZE_MAX); })},
      {"maximum message size beyond the storage",
       damaged_storage(16, [](queue_header& h) { overwrite(h.m_max_msg_size, 16); })},
      {"count above capacity",
       damaged_storage(16, [](queue_header& h) { overwrite(h.m_cur_num_msg, 17); })},
      // The library passes through the capacity only within its own store, under the lock.
      {"first message at the capacity",
       damaged_storage(16, [](queue_header& h) { overwrite(h.m_cur_first_msg, 16); })},
      {"first message past the index",
       damaged_storage(16, [](queue_header& h) { overwrite(h.m_cur_first_msg, 17); })},
      {"first message far outside",
       damaged_storage(16, [](queue_header& h) { overwrite(h.m_cur_first_msg, SIZE_MAX / 2); })},
      {"index moved", damaged_storage(16, [](queue_header& h) { move_entry(h.mp_index, 8); })},
      // The entry below the first message, which the store writes through.
      {"entry below the first message past the last slot",
       damaged_storage(16, [](queue_header& h) { move_entry(h.mp_index[15], slot_size); })},
      {"entry below the first message outside the storage",
       damaged_storage(
           16, [](queue_header& h) { move_entry(h.mp_index[14], 1 << 20); }, 1)},
      {"entry below the first message between two slots",
       damaged_storage(
           16, [](queue_header& h) { move_entry(h.mp_index[14], 1); }, 1)},
  };
  for (const auto& c : cases) {
    // Each case replaces the whole file, so no damage carries over from the case before.
    write_file(queue_storage, c.storage);
    child_process sender({sender_path, "0.5"});
    EXPECT_EQ(sender.wait(), 3) << c.damage;
    const std::string errors = sender.error_output();
    EXPECT_NE(errors.find("\"zenq_control\""), std::string::npos) << c.damage << ": " << errors;
    // Compared after the sender has ended, so a write made before it refused would show too.
    // EXPECT_TRUE keeps the binary images out of the failure text.
    EXPECT_TRUE(read_file(queue_storage) == c.storage) << c.damage << ": a byte changed";
  }
}

// Damage in an entry that this send does not use is left to the send that later uses it: the
// message goes into a sound slot, and nothing outside the slots is written.
TEST_F(sender_process, damage_in_an_entry_this_send_does_not_use_is_left_alone) {
  struct damage_case {
    const char* damage;
    std::string storage;
    std::vector<float> values;  // in the queue after the send
  };
  // Entries 0 and 3 are far from the one used: an empty queue stores through entry 15, and one
  // with two messages through entry 13. Messages 9 and 10 were there before the send, so 0.5 comes
  // out behind them.
  const damage_case cases[] = {
      {"entry outside the storage",
       damaged_storage(16, [](queue_header& h) { move_entry(h.mp_index[3], 1 << 20); }),
       {0.5f}},
      {"entry between two slots",
       damaged_storage(16, [](queue_header& h) { move_entry(h.mp_index[0], 1); }),
       {0.5f}},
      {"entry before the first slot",
       damaged_storage(16, [](queue_header& h) { move_entry(h.mp_index[0], -slot_size); }),
       {0.5f}},
      {"entry outside the storage, two messages stored",
       damaged_storage(
           16, [](queue_header& h) { move_entry(h.mp_index[3], 1 << 20); }, 2),
       {9, 10, 0.5f}},
  };
  for (const auto& c : cases) {
    write_file(queue_storage, c.storage);
    EXPECT_EQ(send({"0.5"}), 0) << c.damage;
    // The image is read before drain_queue runs, because receiving changes the header as well.
    const auto slots = changed_slots(c.storage, read_file(queue_storage));
    EXPECT_EQ(slots.size(), 1u) << c.damage << ": the store writes one slot";
    // Needed beside the size check: a set holding just -1 also has size 1.
    EXPECT_EQ(slots.count(-1), 0u) << c.damage << ": a byte outside the slots changed";
    EXPECT_EQ(drain_queue(), c.values) << c.damage;
  }
}

TEST_F(sender_process, layout_guard_names_what_it_refused) {
  write_file(queue_storage,
             damaged_storage(16, [](queue_header& h) { overwrite(h.m_max_num_msg, 0); }));
  child_process sender({sender_path, "0.5"});
  EXPECT_EQ(sender.wait(), 3);
  // The whole text is compared, final newline included, so any change of the sender's wording has
  // to be made here too.
  EXPECT_EQ(sender.error_output(),
            "control_sender: cannot send to queue \"zenq_control\": not a queue of this build: "
            "word size or library version differ, or its storage is damaged; control_listen "
            "--inspect tells which\n");
}

TEST_F(sender_process, name_that_is_no_file_is_status_three) {
  struct kind_case {
    const char* kind;
    bool (*make)();
  };
  const kind_case cases[] = {
      {"FIFO", [] { return ::mkfifo(queue_storage.c_str(), 0666) == 0; }},
      {"folder", [] { return std::filesystem::create_directory(queue_storage); }},
      {"device",
       [] {
         // The user is checked first, so mknod is not even tried without root and the case is
         // passed over.
         return ::geteuid() == 0 &&
                ::mknod(queue_storage.c_str(), S_IFCHR | 0666, ::makedev(1, 3)) == 0;
       }},
  };
  for (const auto& c : cases) {
    if (!c.make()) {
      EXPECT_STREQ(c.kind, "device") << "cannot make a " << c.kind;  // a device needs root
      continue;
    }
    child_process sender({sender_path, "0.5"});
    EXPECT_EQ(sender.wait(), 3) << c.kind;
    // The name must be free again before the next kind is made, as making it fails when something
    // lies there.
    std::filesystem::remove(queue_storage);
  }
}

TEST_F(sender_process, empty_storage_is_waited_on_as_a_setup_under_way) {
  write_file(queue_storage, "");
  child_process sender({sender_path, "0.5"});
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(sender.running()) << "the library waits for a size, as its creator sets one";
  // Nobody will give this storage a size, so the test has to end the waiting sender itself.
  sender.send_signal(SIGKILL);
  // wait() gives death by a signal as the negated signal number, which tells it from an exit
  // status.
  EXPECT_EQ(sender.wait(), -SIGKILL);
  EXPECT_EQ(read_file(queue_storage), "");
}

TEST_F(sender_process, refused_access_is_status_three_and_stores_nothing) {
  if (const auto refusal = another_user_refusal()) GTEST_SKIP() << *refusal;
  auto listener = start_listener({"--step"});
  // Mode 0600 shuts out every ordinary user but the owner. The listener made the queue and has it
  // open already, so it can still report on it below.
  ASSERT_EQ(::chmod(queue_storage.c_str(), 0600), 0);
  child_process sender(as_another_user({sender_path, "0.5"}));
  EXPECT_EQ(sender.wait(), 3);
  const std::string errors = sender.error_output();
  EXPECT_NE(errors.find("zenq_control"), std::string::npos) << errors;
  // The listener's own count shows that the refused sender stored nothing.
  EXPECT_EQ(stop_stepping(*listener), "stopped: 0 messages left in the queue\n");
}

TEST_F(sender_process, sender_waits_for_a_setup_under_way) {
  const std::string ready = fresh_storage();
  // Everything is in place but the first word, so that word alone keeps the sender waiting.
  write_file(queue_storage, with_first_word(ready, setup_under_way));
  child_process sender({sender_path, "0.75"});
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(sender.running()) << "opening waits while the set-up is under way";

  // Finish the set-up: the rest of the storage first, the first word last.
  {
    // Opening for both reading and writing keeps the file and its content; std::ios::out alone
    // would cut it to nothing under the waiting sender.
    std::fstream storage(queue_storage, std::ios::binary | std::ios::in | std::ios::out);
    storage.seekp(4);
    storage.write(ready.data() + 4, static_cast<std::streamsize>(ready.size() - 4));
    // Hands the rest to the system before the first word is written, so a sender that sees the
    // set-up done finds the storage complete. The closing brace then flushes the word itself,
    // before the wait below.
    storage.flush();
    storage.seekp(0);
    storage.write(with_first_word(ready, setup_done).data(), 4);
  }
  EXPECT_EQ(sender.wait(), 0);
  EXPECT_EQ(drain_queue(), std::vector<float>{0.75f});
}

TEST_F(sender_process, message_outlives_a_receiver_that_died) {
  auto listener = start_listener({"--step"});
  // SIGKILL cannot be caught, so the listener gets no chance to remove its queue.
  listener->send_signal(SIGKILL);
  // Waiting here makes sure that the listener is gone before the send, so it cannot take the
  // message.
  listener->wait();
  ASSERT_TRUE(queue_exists()) << "a killed receiver leaves its queue behind";
  EXPECT_EQ(send({"-3.5"}), 0);
  EXPECT_EQ(drain_queue(), std::vector<float>{-3.5f});
}

TEST_F(sender_process, crowd_of_senders_into_a_queue_of_one) {
  const int senders = 500;
  raise_open_file_limit();
  // With room for one message, nearly the whole crowd has to wait for its turn. The listener ends
  // by itself after the given count, which the last check relies on.
  auto listener = start_listener({"--capacity", "1", "--count", std::to_string(senders)});
  std::vector<std::unique_ptr<child_process>> crowd;
  const child_streams none{child_stream::null_device, child_stream::null_device,
                           child_stream::null_device};
  for (int i = 0; i < senders; ++i) {
    crowd.push_back(std::make_unique<child_process>(
        std::vector<std::string>{sender_path, std::to_string(i)}, none));
  }
  // Senders get their turn in no fixed order, so the values are collected first and checked
  // afterwards. A multiset keeps duplicates, which a set would hide.
  std::multiset<std::string> values;
  for (int i = 0; i < senders; ++i) {
    const auto line = listener->read_line(30s);
    ASSERT_TRUE(line) << "after " << i << " messages";
    ASSERT_EQ(line->rfind("length 8 priority 0 code 0 value ", 0), 0u) << *line;
    values.insert(value_in(*line));
  }
  for (auto& sender : crowd) EXPECT_EQ(sender->wait(30s), 0);
  // 500 lines were read and each of the 500 values must occur once, so no message was lost,
  // doubled or made up.
  for (int i = 0; i < senders; ++i) {
    EXPECT_EQ(values.count(std::to_string(i)), 1u) << i;
  }
  EXPECT_EQ(listener->wait(), 0);
}

TEST_F(sender_process, senders_killed_while_waiting_leave_the_queue_whole) {
  // The two sends below fill the queue, so each sender started after them has to wait for room.
  auto listener = start_listener({"--capacity", "2", "--step"});
  EXPECT_EQ(send({"1"}), 0);
  EXPECT_EQ(send({"2"}), 0);
  std::vector<std::unique_ptr<child_process>> waiting;
  // The values 100 to 107 belong to the senders to be killed. None of them may come out later.
  for (int i = 0; i < 8; ++i) {
    waiting.push_back(std::make_unique<child_process>(
        std::vector<std::string>{sender_path, std::to_string(100 + i)}));
  }
  // Gives all eight time to start and reach their wait; the checks below show that they have not
  // ended.
  std::this_thread::sleep_for(300ms);
  for (auto& sender : waiting) {
    EXPECT_TRUE(sender->running());
    sender->send_signal(SIGKILL);
    EXPECT_EQ(sender->wait(), -SIGKILL);
  }

  // The two stored messages come out whole, and the queue works on for later senders.
  const std::vector<std::string> expected = {
      "length 8 priority 0 code 0 value 1 bytes 00 00 00 00 00 00 80 3f",
      "length 8 priority 0 code 0 value 2 bytes 00 00 00 00 00 00 00 40",
      "length 8 priority 0 code 0 value 3 bytes 00 00 00 00 00 00 40 40",
      "length 8 priority 0 code 0 value 4 bytes 00 00 00 00 00 00 80 40",
  };
  for (int i = 0; i < 2; ++i) {
    listener->write_line();
    // The bytes are the message in memory, little-endian: four for the code 0, then the float. For
    // example 1 is 0x3f800000, shown as 00 00 80 3f.
    EXPECT_EQ(listener->read_line(), expected[i]);
  }
  EXPECT_EQ(send({"3"}), 0);
  EXPECT_EQ(send({"4"}), 0);
  // 3 and 4 have filled the queue again, so this sender waits until the loop below takes 3 out.
  child_process later({sender_path, "5"});
  std::this_thread::sleep_for(100ms);
  for (int i = 2; i < 4; ++i) {
    listener->write_line();
    EXPECT_EQ(listener->read_line(), expected[i]);
  }
  EXPECT_EQ(later.wait(), 0) << "a sender that waited after the kills gets its turn";
  listener->write_line();
  EXPECT_EQ(listener->read_line(),
            "length 8 priority 0 code 0 value 5 bytes 00 00 00 00 00 00 a0 40");
  // With 1 to 5 received and nothing left, no killed sender stored its message.
  EXPECT_EQ(stop_stepping(*listener), "stopped: 0 messages left in the queue\n");
}

TEST_F(sender_process, longest_single_argument_is_read_in_full) {
  const std::size_t longest = 128 * 1024 - 1;  // one argument, with its zero byte, fills a page run
  struct long_case {
    std::string text;
    int status;
    std::string value;
  };
  // Each text is 131071 characters long. All nines, or an exponent of nines, is beyond a float and
  // gives status 1. Zeros in front of the exponent's 7 change nothing: 1e7. In the last case
  // 131061 zeros put the 1 at the 131062nd decimal place and the exponent 131061 moves it back to
  // 0.1, printed with nine digits as 0.100000001. Reading just part of a text would give another
  // result.
  const long_case cases[] = {
      {std::string(longest, '9'), 1, ""},
      {std::string(longest, '0'), 0, "0"},
      {"1e" + std::string(longest - 3, '0') + "7", 0, "10000000"},
      {"1e" + std::string(longest - 2, '9'), 1, ""},
      {"0." + std::string(longest - 10, '0') + "1e" + std::to_string(longest - 10), 0,
       "0.100000001"},
  };
  // The count is the number of cases with status 0. It has to change with them, or the listener
  // ends too early or waits on.
  auto listener = start_listener({"--count", "3"});
  for (const auto& c : cases) {
    ASSERT_EQ(c.text.size(), longest);
    // The failure text shows 20 characters, enough to tell the cases apart without printing 128
    // KiB.
    EXPECT_EQ(send({c.text}), c.status) << c.text.substr(0, 20);
    if (c.status == 0) {
      const auto line = listener->read_line();
      ASSERT_TRUE(line);
      EXPECT_EQ(value_in(*line), c.value);
    }
  }
  EXPECT_EQ(listener->wait(), 0);
}

}  // namespace

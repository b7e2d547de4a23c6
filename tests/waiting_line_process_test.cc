// Senders that find the queue full wait in a line and store in the order they started: the real
// senders against the real listener, whose --step mode holds its queue of one message full.
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "file_bytes.h"
#include "queue_fixture.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path line_folder = "/dev/shm/zenq_control.waiting_line";

// How far apart senders are started. A dynamically linked sender (the sanitizer build) takes some
// milliseconds, varying, before its start is read.
const auto start_spacing = CONTROL_SENDER_LINKED_STATICALLY ? 3ms : 20ms;

const std::string hold_queue_lock_path = HOLD_QUEUE_LOCK_PATH;

using clock = std::chrono::steady_clock;

double seconds_since(clock::time_point start) {
  return std::chrono::duration<double>(clock::now() - start).count();
}

const child_streams no_streams{child_stream::null_device, child_stream::null_device,
                               child_stream::null_device};

// The names of the waiters' files in the line's folder, in the order of their places.
std::vector<std::string> waiter_files() {
  std::vector<std::string> names;
  std::error_code failure;
  for (fs::directory_iterator it(line_folder, failure), end; !failure && it != end;
       it.increment(failure)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("new-", 0) != 0) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Waits, at most 60 s, until `holds` is true.
template <typename condition>
bool comes_true(condition holds) {
  for (int i = 0; i < 6000; ++i) {
    if (holds()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// The value given on the command line of the sender whose file is `name` ("...-PLACE-PID"); empty
// when no sender runs as that process.
std::string value_of_waiter(const std::string& name) {
  const pid_t pid = static_cast<pid_t>(std::stoul(name.substr(name.rfind('-') + 1), nullptr, 16));
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string program, value;
  std::getline(in, program, '\0');
  std::getline(in, value, '\0');
  return program == sender_path ? value : "";
}

// The values of the live senders waiting in the line, in the line's order, leaving out `left_out`.
std::vector<int> values_in_line(const std::vector<int>& left_out = {}) {
  std::vector<int> values;
  for (const std::string& name : waiter_files()) {
    const std::string value = value_of_waiter(name);
    if (value.empty()) continue;  // a killed sender's file
    if (std::find(left_out.begin(), left_out.end(), std::stoi(value)) == left_out.end()) {
      values.push_back(std::stoi(value));
    }
  }
  return values;
}

// Spearman's rank correlation of a sequence of distinct numbers against their sorted order.
double rank_correlation(const std::vector<int>& values) {
  std::vector<int> sorted = values;
  std::sort(sorted.begin(), sorted.end());
  const double n = static_cast<double>(values.size());
  double squares = 0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto rank = std::lower_bound(sorted.begin(), sorted.end(), values[i]) - sorted.begin();
    squares += static_cast<double>((rank - static_cast<long>(i)) * (rank - static_cast<long>(i)));
  }
  return 1 - 6 * squares / (n * (n * n - 1));
}

class waiting_line : public sender_process {
 protected:
  void SetUp() override {
    sender_process::SetUp();
    fs::remove_all(line_folder);
    raise_open_file_limit();
  }
  void TearDown() override {
    for (auto& sender : senders_) {
      if (sender->running()) sender->send_signal(SIGKILL);
    }
    senders_.clear();
    sender_process::TearDown();
    fs::remove_all(line_folder);
  }

  // A listener holding its queue of one message full, with the message 0.
  std::unique_ptr<child_process> start_full_queue() {
    auto listener = start_listener({"--capacity", "1", "--step"});
    EXPECT_EQ(send({"0"}), 0);
    return listener;
  }

  // Starts senders of the values 1 to `count`, start_spacing apart, and waits until `waiting` of
  // them wait in the line.
  void start_senders(int count, int waiting) {
    for (int value = 1; value <= count; ++value) {
      senders_.push_back(std::make_unique<child_process>(
          std::vector<std::string>{sender_path, std::to_string(value)}, no_streams));
      std::this_thread::sleep_for(start_spacing);
    }
    EXPECT_TRUE(comes_true([&] { return static_cast<int>(waiter_files().size()) == waiting; }))
        << waiter_files().size() << " of " << waiting << " senders wait in the line";
  }

  // Takes `count` messages from the stepping listener and returns their values.
  static std::vector<int> take(child_process& listener, int count) {
    std::vector<int> values;
    for (int i = 0; i < count; ++i) listener.write_line();
    for (int i = 0; i < count; ++i) {
      const auto line = listener.read_line(30s);
      if (!line) break;
      values.push_back(std::stoi(value_in(*line)));
    }
    return values;
  }

  std::vector<std::unique_ptr<child_process>> senders_;
};

TEST_F(waiting_line, senders_store_in_the_order_they_started) {
  struct order_case {
    int senders;
  };
  const order_case cases[] = {{10}, {50}, {200}};
  for (const auto& c : cases) {
    auto listener = start_full_queue();
    start_senders(c.senders, c.senders);
    // The line's order is the order of the places, the moments the senders started.
    const std::vector<int> by_place = values_in_line();
    const std::vector<int> values = take(*listener, c.senders + 1);
    ASSERT_EQ(values.size(), static_cast<std::size_t>(c.senders + 1)) << c.senders;
    EXPECT_EQ(values.front(), 0);
    const std::vector<int> stored(values.begin() + 1, values.end());
    EXPECT_EQ(stored, by_place) << c.senders << " senders store in the line's order";
    EXPECT_GE(rank_correlation(stored), 0.99) << c.senders;
    EXPECT_EQ(stored.back(), c.senders) << "the last started stores last";
    for (auto& sender : senders_) EXPECT_EQ(sender->wait(), 0) << c.senders;
    senders_.clear();
    EXPECT_EQ(stop_stepping(*listener), "stopped: 0 messages left in the queue\n");
    EXPECT_FALSE(fs::exists(line_folder)) << "the line's folder goes with the queue";
  }
}

TEST_F(waiting_line, senders_found_room_store_without_touching_the_line) {
  auto listener = start_listener({"--capacity", "4", "--step"});
  EXPECT_EQ(send({"1"}), 0);
  EXPECT_FALSE(fs::exists(line_folder));
  EXPECT_EQ(stop_stepping(*listener), "stopped: 1 message left in the queue\n");
}

// Ten of forty waiters killed at random moments, some while they join: the others store in the
// order they started as soon as there is room, and the files of the killed ones are removed.
TEST_F(waiting_line, killed_waiters_hold_up_nobody) {
  auto listener = start_full_queue();
  unsigned seed = 4321;
  const auto next_random = [&seed] { return (seed = seed * 1103515245 + 12345) >> 16; };
  std::vector<int> killed;
  while (killed.size() < 10) {
    const int value = 1 + static_cast<int>(next_random() % 40);
    if (std::find(killed.begin(), killed.end(), value) == killed.end()) killed.push_back(value);
  }
  for (int value = 1; value <= 40; ++value) {
    senders_.push_back(std::make_unique<child_process>(
        std::vector<std::string>{sender_path, std::to_string(value)}, no_streams));
    std::this_thread::sleep_for(start_spacing);
    // Each of the killed ones dies within some milliseconds of its start, or after all started.
    if (std::find(killed.begin(), killed.begin() + 5, value) != killed.begin() + 5) {
      std::this_thread::sleep_for(std::chrono::microseconds(next_random() % 3000));
      senders_.back()->send_signal(SIGKILL);
    }
  }
  ASSERT_TRUE(comes_true([] { return waiter_files().size() >= 35; }));
  for (auto it = killed.begin() + 5; it != killed.end(); ++it)
    senders_[*it - 1]->send_signal(SIGKILL);
  const std::vector<int> expected = values_in_line(killed);
  EXPECT_EQ(expected.size(), 30u);
  EXPECT_GE(rank_correlation(expected), 0.99) << "the line's order is the order of the starts";
  const std::vector<int> values = take(*listener, 31);
  ASSERT_EQ(values.size(), 31u);
  EXPECT_EQ(std::vector<int>(values.begin() + 1, values.end()), expected);
  for (int value = 1; value <= 40; ++value) {
    const int status = senders_[value - 1]->wait();
    if (std::find(killed.begin(), killed.end(), value) == killed.end()) {
      EXPECT_EQ(status, 0) << value;
    } else {
      EXPECT_EQ(status, -SIGKILL) << value;
    }
  }
  EXPECT_EQ(stop_stepping(*listener), "stopped: 0 messages left in the queue\n");
  // Files of killed waiters that nobody behind them looked at go with the folder.
  EXPECT_FALSE(fs::exists(line_folder));
  auto next = start_full_queue();
  senders_.clear();
  senders_.push_back(
      std::make_unique<child_process>(std::vector<std::string>{sender_path, "1"}, no_streams));
  EXPECT_TRUE(comes_true([] { return values_in_line() == std::vector<int>{1}; }));
  EXPECT_EQ(take(*next, 2), (std::vector<int>{0, 1}));
  EXPECT_EQ(senders_[0]->wait(), 0);
  EXPECT_EQ(stop_stepping(*next), "stopped: 0 messages left in the queue\n");
  EXPECT_FALSE(fs::exists(line_folder));
}

// A stopped waiter, at the head or inside the line, is passed; when it goes on, it stores too.
TEST_F(waiting_line, stopped_waiter_is_passed) {
  for (const int stopped : {1, 5}) {
    auto listener = start_full_queue();
    start_senders(10, 10);
    senders_[stopped - 1]->send_signal(SIGSTOP);
    const std::vector<int> expected = values_in_line({stopped});
    const std::vector<int> values = take(*listener, 10);
    EXPECT_EQ(std::vector<int>(values.begin() + 1, values.end()), expected) << stopped;
    senders_[stopped - 1]->send_signal(SIGCONT);
    EXPECT_EQ(take(*listener, 1), std::vector<int>{stopped});
    for (auto& sender : senders_) EXPECT_EQ(sender->wait(), 0) << stopped;
    senders_.clear();
    EXPECT_EQ(stop_stepping(*listener), "stopped: 0 messages left in the queue\n");
  }
}

// Two waiters stopped at once (SIGSTOP), inside the line or at its head and just behind it: each
// is passed once, within about a second, and those behind store in their order; a stopped one
// continued goes on from its place, ahead of those behind it that still wait.
TEST_F(waiting_line, stopped_waiters_hold_up_the_others_once_and_briefly) {
  struct stopped_case {
    const char* where;
    std::size_t first, second;  // places in the line, from 1
  };
  const stopped_case cases[] = {
      {"the 7th and the 21st", 7, 21},
      {"the head and the one behind it", 1, 2},
  };
  for (const auto& c : cases) {
    auto listener = start_full_queue();
    start_senders(30, 30);
    const std::vector<int> by_place = values_in_line();
    ASSERT_EQ(by_place.size(), 30u) << c.where;
    const std::vector<int> stopped{by_place[c.first - 1], by_place[c.second - 1]};
    std::vector<int> expected{0};
    for (const int value : values_in_line(stopped)) expected.push_back(value);
    const auto stopped_at = clock::now();
    for (const int value : stopped) senders_[value - 1]->send_signal(SIGSTOP);
    // All but the last of the others, which then fills the queue again.
    const std::vector<int> values = take(*listener, 28);
    const double held_up = seconds_since(stopped_at);
    EXPECT_EQ(values, std::vector<int>(expected.begin(), expected.end() - 1)) << c.where;
    // Passing each after 10 s or more, as a waiter that merely stopped writing heartbeats is,
    // takes far longer.
    EXPECT_LT(held_up, 6.0) << c.where << ": the others waited that long in all";
    for (const int value : expected) {
      if (value != 0) {
        EXPECT_EQ(senders_[value - 1]->wait(), 0) << c.where;
      }
    }
    for (const int value : stopped) senders_[value - 1]->send_signal(SIGCONT);
    // They settle their places within milliseconds of going on, while the queue is full.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(take(*listener, 3), (std::vector<int>{expected.back(), stopped[0], stopped[1]}))
        << c.where;
    for (const int value : stopped) EXPECT_EQ(senders_[value - 1]->wait(), 0) << c.where;
    senders_.clear();
    EXPECT_EQ(stop_stepping(*listener), "stopped: 0 messages left in the queue\n") << c.where;
    EXPECT_FALSE(fs::exists(line_folder)) << c.where;
  }
}

// The queue removed just as a waiter inside the line is stopped: those behind it see the removal
// themselves within about a second, rather than once the stopped one is passed.
TEST_F(waiting_line, queue_removed_behind_a_stopped_waiter_ends_everyone_at_once) {
  auto listener = start_full_queue();
  start_senders(40, 40);
  const std::vector<int> by_place = values_in_line();
  ASSERT_EQ(by_place.size(), 40u);
  const int stopped = by_place[19];
  senders_[stopped - 1]->send_signal(SIGSTOP);
  const auto removed_at = clock::now();
  EXPECT_EQ(stop_stepping(*listener), "stopped: 1 message left in the queue\n");
  for (const int value : by_place) {
    if (value != stopped) {
      EXPECT_EQ(senders_[value - 1]->wait(10s), 2) << value;
    }
  }
  EXPECT_LT(seconds_since(removed_at), 6.0) << "the last behind the stopped one saw it so late";
  senders_[stopped - 1]->send_signal(SIGCONT);
  EXPECT_EQ(senders_[stopped - 1]->wait(10s), 2);
  EXPECT_FALSE(fs::exists(line_folder));
}

// A queue removed by another than its listener (here the listener is killed and the queue's
// storage removed by its name): the waiters end with status 2, and the last of them to leave
// removes the line's folder, with the files of waiters that died; a stopped waiter keeps it until
// it goes on and leaves as the last.
TEST_F(waiting_line, last_sender_out_of_a_removed_queue_removes_the_line_s_folder) {
  struct removal_case {
    const char* what;
    int signal;  // sent to the last in the line before the removal, or 0
  };
  const removal_case cases[] = {
      {"every waiter alive", 0},
      {"the last in the line killed, its file left behind", SIGKILL},
      {"the last in the line stopped", SIGSTOP},
  };
  for (const auto& c : cases) {
    auto listener = start_full_queue();
    start_senders(10, 10);
    const std::vector<int> by_place = values_in_line();
    ASSERT_EQ(by_place.size(), 10u) << c.what;
    listener->send_signal(SIGKILL);
    EXPECT_EQ(listener->wait(), -SIGKILL);
    child_process& last = *senders_[by_place.back() - 1];
    if (c.signal != 0) last.send_signal(c.signal);
    if (c.signal == SIGKILL) {
      EXPECT_EQ(last.wait(), -SIGKILL) << c.what;
    }
    ASSERT_TRUE(fs::remove(queue_storage)) << c.what;
    for (std::size_t i = 0; i + 1 < by_place.size(); ++i) {
      EXPECT_EQ(senders_[by_place[i] - 1]->wait(10s), 2) << c.what;
    }
    if (c.signal == SIGSTOP) {
      EXPECT_TRUE(fs::exists(line_folder)) << c.what << ": the stopped one's file keeps it";
      last.send_signal(SIGCONT);
    }
    if (c.signal != SIGKILL) {
      EXPECT_EQ(last.wait(10s), 2) << c.what;
    }
    EXPECT_FALSE(fs::exists(line_folder)) << c.what;
    senders_.clear();
  }
}

// Waiters that join late, with an earlier place than some already waiting: they started while
// the queue's lock was held, were stopped before they found the queue full, and went on once the
// others waited in the line. Each is told to those behind it and stores in its place.
TEST_F(waiting_line, late_joiners_store_in_their_places) {
  auto listener = start_full_queue();
  // Held long enough for the senders to start; released cleanly, as a live holder does.
  child_process holder({hold_queue_lock_path, "--for", "3000"});
  ASSERT_EQ(holder.read_line(), "holding the lock of \"zenq_control\"");
  const std::vector<int> late{3, 7, 11, 15, 19};
  for (int value = 1; value <= 25; ++value) {
    senders_.push_back(std::make_unique<child_process>(
        std::vector<std::string>{sender_path, std::to_string(value)}, no_streams));
    std::this_thread::sleep_for(start_spacing);
  }
  for (const int value : late) senders_[value - 1]->send_signal(SIGSTOP);
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_TRUE(comes_true([] { return waiter_files().size() == 20; }))
      << waiter_files().size() << " of 20 senders wait in the line";
  for (const int value : late) senders_[value - 1]->send_signal(SIGCONT);
  EXPECT_TRUE(comes_true([] { return waiter_files().size() == 25; }))
      << waiter_files().size() << " of 25 senders wait in the line";
  std::vector<int> expected(26);
  for (int value = 0; value <= 25; ++value) expected[value] = value;
  EXPECT_EQ(values_in_line(), std::vector<int>(expected.begin() + 1, expected.end()));
  EXPECT_EQ(take(*listener, 26), expected);
  for (auto& sender : senders_) EXPECT_EQ(sender->wait(), 0);
  EXPECT_EQ(stop_stepping(*listener), "stopped: 0 messages left in the queue\n");
}

TEST_F(waiting_line, queue_removed_ends_every_waiter_with_status_two) {
  auto listener = start_full_queue();
  start_senders(40, 40);
  EXPECT_EQ(stop_stepping(*listener), "stopped: 1 message left in the queue\n");
  for (auto& sender : senders_) EXPECT_EQ(sender->wait(10s), 2);
  EXPECT_FALSE(fs::exists(line_folder));
}

// The name of a waiter's file that would stand ahead of every real one in the queue's line.
std::string first_place_in_line() {
  struct stat status;
  EXPECT_EQ(::stat(queue_storage.c_str(), &status), 0);
  char name[80];
  std::snprintf(name, sizeof name, "%016" PRIx64 "-%016" PRIx64 "-%016x-%08x",
                static_cast<std::uint64_t>(status.st_dev),
                static_cast<std::uint64_t>(status.st_ino), 0u, 1u);
  return name;
}

// A receiver restarted: the line moves to its new queue, in order.
TEST_F(waiting_line, queue_replaced_takes_the_line_in_order) {
  auto old_listener = start_full_queue();
  start_senders(20, 20);
  const std::vector<int> by_place = values_in_line();
  auto new_listener = start_listener({"--replace", "--capacity", "1", "--step"});
  // The first of them stores into the new queue's room, the others wait in its line.
  const std::string new_line = first_place_in_line().substr(0, 34);
  ASSERT_TRUE(comes_true([&] {
    const auto names = waiter_files();
    return std::count_if(names.begin(), names.end(), [&](const std::string& name) {
             return name.rfind(new_line, 0) == 0;
           }) == 19;
  }));
  EXPECT_EQ(take(*new_listener, 20), by_place);
  for (auto& sender : senders_) EXPECT_EQ(sender->wait(), 0);
  EXPECT_EQ(stop_stepping(*new_listener), "stopped: 0 messages left in the queue\n");
  old_listener->close_input();
  EXPECT_EQ(old_listener->wait(), 0);
}

// What the senders do not make, under the line's name or in its folder: it never holds a sender,
// and nothing is written through it. Senders that cannot join store unordered; a file in the line
// that is not a waiter's is passed over.
TEST_F(waiting_line, foreign_line_files_hold_up_nobody) {
  const fs::path target = "/dev/shm/line_link_target";
  struct foreign_case {
    std::string what;
    bool needs_another_user;
    bool ordered;  // the senders still form a line
    std::function<void()> make;
  };
  const foreign_case cases[] = {
      {"the folder a link to a folder", false, false,
       [&] {
         fs::create_directory(target);
         fs::create_directory_symlink(target, line_folder);
       }},
      {"the folder a FIFO", false, false,
       [] { ASSERT_EQ(::mkfifo(line_folder.c_str(), 0600), 0); }},
      {"the folder another user's", true, false,
       [] {
         ASSERT_EQ(run_to_end(as_another_user({"/bin/mkdir", line_folder.string()})), 0);
       }},
      {"a waiter's file a link", false, true,
       [&] {
         write_file(target, "kept");
         fs::create_directory(line_folder);
         fs::permissions(line_folder, fs::perms::owner_all);
         fs::create_symlink(target, line_folder / first_place_in_line());
       }},
      {"a waiter's file a FIFO", false, true,
       [] {
         fs::create_directory(line_folder);
         fs::permissions(line_folder, fs::perms::owner_all);
         ASSERT_EQ(::mkfifo((line_folder / first_place_in_line()).c_str(), 0600), 0);
       }},
      {"a waiter's file another user's", true, true,
       [] {
         fs::create_directory(line_folder);
         fs::permissions(line_folder, fs::perms::owner_all);
         const fs::path file = line_folder / first_place_in_line();
         write_file(file, "");
         ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
       }},
  };
  const auto refusal = another_user_refusal();
  for (const auto& c : cases) {
    if (c.needs_another_user && refusal) {
      std::printf("skipped: %s: %s\n", c.what.c_str(), refusal->c_str());
      continue;
    }
    auto listener = start_full_queue();
    c.make();
    senders_.clear();
    for (int value = 1; value <= 5; ++value) {
      senders_.push_back(std::make_unique<child_process>(
          std::vector<std::string>{sender_path, std::to_string(value)}, no_streams));
      std::this_thread::sleep_for(start_spacing);
    }
    std::vector<int> expected{0, 1, 2, 3, 4, 5};
    if (c.ordered) {
      EXPECT_TRUE(comes_true([] { return values_in_line().size() == 5; })) << c.what;
      const std::vector<int> by_place = values_in_line();
      std::copy(by_place.begin(), by_place.end(), expected.begin() + 1);
    } else {
      std::this_thread::sleep_for(300ms);
    }
    std::vector<int> values = take(*listener, 6);
    if (!c.ordered) std::sort(values.begin(), values.end());
    EXPECT_EQ(values, expected) << c.what;
    for (auto& sender : senders_) EXPECT_EQ(sender->wait(), 0) << c.what;
    EXPECT_EQ(stop_stepping(*listener), "stopped: 0 messages left in the queue\n") << c.what;
    const bool target_untouched =
        !fs::exists(target) ||
        (fs::is_directory(target) ? fs::is_empty(target) : read_file(target) == "kept");
    EXPECT_TRUE(target_untouched) << c.what << ": nothing is written through a link";
    std::error_code ignored;
    fs::remove_all(line_folder, ignored);
    fs::remove(line_folder, ignored);
    fs::remove_all(target, ignored);
  }
}

}  // namespace

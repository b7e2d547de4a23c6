// Another user's queue and a queue that nobody holds, with the real programs run as other users:
// the sender's and --replace's line naming the queue's owner, and --inspect telling whether a
// process still holds the queue.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/interprocess/mapped_region.hpp>
#include <boost/interprocess/shared_memory_object.hpp>

#include "queue_fixture.h"

namespace {

// `command` run by setpriv as the user and group `user`, with no further groups.
std::vector<std::string> as_user(int user, std::vector<std::string> command) {
  const std::string id = std::to_string(user);
  command.insert(command.begin(),
                 {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
  return command;
}

// `command` run as root without any capability, so that files' permissions bind it too.
std::vector<std::string> as_root_without_privilege(std::vector<std::string> command) {
  command.insert(command.begin(), {"/usr/bin/setpriv", "--inh-caps=-all", "--bounding-set=-all"});
  return command;
}

constexpr int nobody = 65534, third_user = 65533;

// A listener of the user nobody, once its queue exists.
std::unique_ptr<child_process> start_listener_of_nobody() {
  auto listener = std::make_unique<child_process>(as_user(nobody, {listener_path, "--step"}));
  const auto banner = listener->read_line();
  EXPECT_TRUE(banner && banner->rfind("listening on \"zenq_control\"", 0) == 0);
  return listener;
}

void kill_listener(child_process& listener) {
  listener.send_signal(SIGKILL);
  EXPECT_EQ(listener.wait(), -SIGKILL);
  EXPECT_TRUE(queue_exists()) << "a killed receiver leaves its queue behind";
}

bool sticky_shared_memory() {
  const auto permissions = std::filesystem::status(queue_storage.parent_path()).permissions();
  return (permissions & std::filesystem::perms::sticky_bit) != std::filesystem::perms::none;
}

TEST_F(sender_process, refused_sender_names_the_queue_s_owner) {
  if (const auto refusal = another_user_refusal()) GTEST_SKIP() << *refusal;
  struct refused_case {
    const char* sender;
    std::vector<std::string> command;
    int owner;  // whom the storage is given to, after the listener of nobody made it
    std::string owner_name;
  };
  const refused_case cases[] = {
      {"root without privilege", as_root_without_privilege({sender_path, "0.5"}), nobody, "nobody"},
      {"a third user", as_user(third_user, {sender_path, "0.5"}), nobody, "nobody"},
      {"a third user, the owner without a name", as_user(third_user, {sender_path, "0.5"}), 4242,
       "4242"},
  };
  for (const auto& c : cases) {
    auto listener = start_listener_of_nobody();
    ASSERT_EQ(::chown(queue_storage.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(queue_storage.c_str(), 0600), 0);
    const auto sent = run_for_output(c.command);
    EXPECT_EQ(sent.status, 3) << c.sender;
    EXPECT_EQ(sent.errors,
              "control_sender: cannot send to queue \"zenq_control\": the queue "
              "belongs to user " +
                  c.owner_name +
                  ": run the sender as that user, or the receiver must allow others\n")
        << c.sender;
    EXPECT_EQ(stop_stepping(*listener), "stopped: 0 messages left in the queue\n") << c.sender;
  }
}

// Root without privilege is not tried: it owns the sticky /dev/shm, and so may remove any file
// in it.
TEST_F(sender_process, refused_replace_names_the_queue_s_owner) {
  if (const auto refusal = another_user_refusal()) GTEST_SKIP() << *refusal;
  if (!sticky_shared_memory()) {
    GTEST_SKIP() << "/dev/shm has no sticky bit, so any user may remove a queue in it";
  }
  auto listener = start_listener_of_nobody();
  const auto replaced = run_for_output(as_user(third_user, {listener_path, "--replace", "--step"}));
  EXPECT_EQ(replaced.status, 4);
  EXPECT_EQ(replaced.errors,
            "control_listen: --replace cannot remove the queue \"zenq_control\" that exists "
            "already: the queue belongs to user nobody: only that user, or an administrator, "
            "can remove it\n");
  EXPECT_EQ(send({"6"}), 0) << "the queue stays its listener's";
  listener->write_line();
  EXPECT_EQ(value_in(listener->read_line().value_or("")), "6");
  EXPECT_EQ(stop_stepping(*listener), "stopped: 0 messages left in the queue\n");
}

const std::string held = "holders: another process has it open or mapped\n";
const std::string unheld = "holders: none: its receiver ended without removing it\n";
const std::string untold =
    "holders: cannot tell whether another process has it open: the system does not say so to "
    "this user\n";
const std::string stores = "verdict: a sender of this build would store into it\n";
const std::string stores_unread =
    "verdict: a sender of this build would store into it, but nobody holds this queue: its "
    "receiver ended without removing it, and nobody would read the message; start the receiver "
    "again, or clear it with control_listen --replace --step </dev/null\n";

std::string refused_by(const std::string& owner) {
  return "verdict: a sender of this build would refuse it: the queue belongs to user " + owner +
         ": run the sender as that user, or the receiver must allow others\n";
}

// The verdict agrees with the sender of the inspecting user: the storage, made with the library's
// default permissions (0644), can be read by every user but written only by its owner, and a
// sender opens it to write.
TEST_F(sender_process, inspection_tells_whether_a_process_holds_the_queue) {
  const bool other_users = !another_user_refusal();
  struct holder_case {
    const char* queue;
    int user;             // who inspects and sends, or -1 for this test's user
    bool kill;            // the listener before the inspection
    int owner;            // whom the storage is given to, or -1
    std::string holders;  // the line it prints
    std::string verdict;  // the last line, for a queue that the listener still holds
  };
  const holder_case cases[] = {
      {"a listener's, inspected by its user", -1, false, -1, held, stores},
      {"a killed listener's, inspected by its user", -1, true, -1, unheld, stores_unread},
      // The system tells the storage's owner, whose process it need not see.
      {"nobody's listener's, inspected by nobody", nobody, false, nobody, held, stores},
      {"nobody's killed listener's, inspected by nobody", nobody, true, nobody, unheld,
       stores_unread},
      // Others see only their own processes, and may not write the storage.
      {"nobody's listener's, given to root, inspected by nobody", nobody, false, 0, held,
       refused_by("root")},
      {"nobody's killed listener's, given to root, inspected by nobody", nobody, true, 0, untold,
       refused_by("root")},
      {"nobody's listener's, inspected by a third user", third_user, false, nobody, untold,
       refused_by("nobody")},
      {"root's listener's, inspected by nobody", nobody, false, -1, untold, refused_by("root")},
  };
  for (const auto& c : cases) {
    if (c.user >= 0 && !other_users) continue;
    const auto as_inspecting_user = [&](std::vector<std::string> command) {
      return c.user >= 0 ? as_user(c.user, command) : command;
    };
    const bool nobody_s = c.owner >= 0;
    auto listener = nobody_s ? start_listener_of_nobody() : start_listener({"--step"});
    if (c.kill) kill_listener(*listener);
    if (nobody_s) {
      ASSERT_EQ(::chown(queue_storage.c_str(), c.owner, c.owner), 0);
    }
    const auto seen = run_for_output(as_inspecting_user({listener_path, "--inspect"}));
    const int status = c.verdict == stores || c.verdict == stores_unread ? 0 : 3;
    EXPECT_EQ(seen.status, status) << c.queue << ":\n" << seen.output << seen.errors;
    EXPECT_NE(seen.output.find("\nstorage: an ordinary file of 720 bytes\n" + c.holders),
              std::string::npos)
        << c.queue << ":\n"
        << seen.output;
    EXPECT_EQ(
        seen.output.substr(seen.output.size() - std::min(seen.output.size(), c.verdict.size())),
        c.verdict)
        << c.queue << ":\n"
        << seen.output;
    EXPECT_EQ(run_for_output(as_inspecting_user({sender_path, "0.5"})).status, status)
        << c.queue << ": the sender of the inspecting user";
    if (c.kill) {
      EXPECT_EQ(send({"0.5"}), 0) << c.queue << ": a sender still stores into it";
    } else {
      listener->close_input();
      EXPECT_EQ(listener->wait(), 0) << c.queue;
    }
    boost::interprocess::message_queue::remove("zenq_control");
  }
}

// A process that keeps only a mapping of the storage, its descriptor closed, still holds it.
TEST_F(sender_process, inspection_counts_a_mapping_as_a_holder) {
  namespace ipc = boost::interprocess;
  kill_listener(*start_listener({"--step"}));
  std::optional<ipc::mapped_region> mapping;
  {
    const ipc::shared_memory_object storage(ipc::open_only, "zenq_control", ipc::read_write);
    mapping.emplace(storage, ipc::read_write);
  }
  const auto mapped = run_for_output({listener_path, "--inspect"});
  EXPECT_NE(mapped.output.find(held), std::string::npos) << mapped.output;
  mapping.reset();
  const auto unmapped = run_for_output({listener_path, "--inspect"});
  EXPECT_NE(unmapped.output.find(unheld), std::string::npos) << unmapped.output;
}

}  // namespace

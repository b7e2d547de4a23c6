// The Windows programs of both word sizes, run under Wine in a prefix of their own: the real sender
// against the real listener on the real queue.
#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include "child_process.h"
#include "file_bytes.h"

namespace {

namespace fs = std::filesystem;

// One cross build of the Windows programs.
struct cross_build {
  std::string word_size;  // as in the names of the release zips
  fs::path folder;
  std::string objdump;    // the one of its toolchain
  std::string pe_format;  // how objdump names the format of its programs
};

const cross_build x86_64_build{"x86_64", CONTROL_SENDER_WINDOWS_BUILD_X86_64,
                               "x86_64-w64-mingw32-objdump", "(PE32+)"};
const cross_build x86_build{"x86", CONTROL_SENDER_WINDOWS_BUILD_X86, "i686-w64-mingw32-objdump",
                            "(PE32)"};
const cross_build cross_builds[] = {x86_64_build, x86_build};

std::string word_size_of(const testing::TestParamInfo<cross_build>& build) {
  return build.param.word_size;
}

// GoogleTest names a build by its word size in test names and messages.
void PrintTo(const cross_build& build, std::ostream* out) { *out << build.word_size; }

const std::string wine = "/usr/bin/wine";

std::string windows_path(const fs::path& path) {
  std::string text = "Z:" + path.string();
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  return text;
}

std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string text;
  for (unsigned char byte : bytes) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

// What objdump reads from the headers of a program of the build, times in UTC.
std::string pe_headers(const cross_build& build, const std::string& program) {
  const std::string command =
      "TZ=UTC " + build.objdump + " -p '" + (build.folder / program).string() + "'";
  std::string output;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
      output.append(buffer, got);
    }
    ::pclose(pipe);
  }
  return output;
}

// A fresh Wine prefix for the whole run, shared by the programs of both word sizes, with the boot
// id that Boost.Interprocess needs to name its queue folder; Wine has none of its own.
class wine_prefix : public testing::Environment {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/control-sender-wine-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    ::setenv("WINEPREFIX", pattern, 1);
    ::setenv("WINEDEBUG", "-all", 1);
    ::setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);  // no Mono or Gecko set-up dialogs
    ASSERT_EQ(run_to_end({"/usr/bin/wineboot", "-i"}), 0);
    ASSERT_EQ(run_to_end({wine, "reg", "add",
                          "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\"
                          "Memory Management\\PrefetchParameters",
                          "/v", "BootId", "/t", "REG_DWORD", "/d", "1", "/f"}),
              0);
  }
  void TearDown() override {
    run_to_end({"/usr/bin/wineserver", "-k"});
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  static inline fs::path root;
};

const auto* const prefix = testing::AddGlobalTestEnvironment(new wine_prefix);

// The run's own time limit, below ctest's: when it runs out, each case that has not ended is
// reported as failed, by name, with the case that the run was in, so that none goes unreported;
// then the run ends with its Wine processes.
class run_time_limit : public testing::EmptyTestEventListener {
 public:
  void OnTestProgramStart(const testing::UnitTest&) override {
    std::thread([this] { end_when_the_time_runs_out(); }).detach();
  }
  void OnTestStart(const testing::TestInfo& test) override {
    const std::lock_guard<std::mutex> hold(mutex_);
    running_ = full_name(test);
  }
  void OnTestEnd(const testing::TestInfo& test) override {
    const std::lock_guard<std::mutex> hold(mutex_);
    ended_.insert(full_name(test));
    running_.clear();
  }

 private:
  static std::string full_name(const testing::TestInfo& test) {
    return std::string(test.test_suite_name()) + "." + test.name();
  }

  void end_when_the_time_runs_out() {
    std::this_thread::sleep_for(std::chrono::seconds(CONTROL_SENDER_WINDOWS_TESTS_TIME_LIMIT));
    const std::lock_guard<std::mutex> hold(mutex_);
    const testing::UnitTest& run = *testing::UnitTest::GetInstance();
    for (int suite_index = 0; suite_index < run.total_test_suite_count(); ++suite_index) {
      const testing::TestSuite& suite = *run.GetTestSuite(suite_index);
      for (int test_index = 0; test_index < suite.total_test_count(); ++test_index) {
        const std::string name = full_name(*suite.GetTestInfo(test_index));
        if (!suite.GetTestInfo(test_index)->should_run() || ended_.count(name)) continue;
        std::printf(
            "[ RUN      ] %s\n%s:%d: Failure\nnot run to its end: the run's time limit of %d s"
            " ran out %s\n[  FAILED  ] %s (0 ms)\n",
            name.c_str(), __FILE__, __LINE__, CONTROL_SENDER_WINDOWS_TESTS_TIME_LIMIT,
            name == running_ ? "while it ran" : ("before it began, in " + running_).c_str(),
            name.c_str());
      }
    }
    std::fflush(stdout);
    run_to_end({"/usr/bin/wineserver", "-k"});
    std::error_code ignored;
    fs::remove_all(wine_prefix::root, ignored);
    std::_Exit(1);
  }

  std::mutex mutex_;
  std::string running_;
  std::set<std::string> ended_;
};

const auto* const time_limit = [] {
  auto* limit = new run_time_limit;
  testing::UnitTest::GetInstance()->listeners().Append(limit);
  return limit;
}();

// Where Boost.Interprocess keeps the queue; its own removal does not work under Wine.
fs::path queue_storage() {
  return wine_prefix::root / "drive_c/ProgramData/boost_interprocess/01000000/zenq_control";
}

// Where it keeps the storage of another name.
fs::path storage_named(const std::string& name) { return queue_storage().parent_path() / name; }

// Where the words of a queue's storage lie for a build of pointers of `word` bytes. The header
// follows the set-up word, padded to a pointer's size: the index's position, the capacity, the
// maximum message size and the count, each the size of a pointer; the library's spin lock, one
// 32-bit word; the receive and the send condition, each three 32-bit words (entry lock, command,
// waiters); then, each the size of a pointer, the first message's position and the counts of
// blocked senders and of blocked receivers.
struct storage_layout {
  std::size_t word;

  std::size_t header() const { return 2 * word; }
  std::size_t capacity() const { return header() + word; }
  std::size_t count() const { return header() + 3 * word; }
  std::size_t lock() const { return header() + 4 * word; }
  std::size_t receive_entry_lock() const { return lock() + 4; }
  std::size_t receive_waiters() const { return lock() + 12; }
  std::size_t blocked_receivers() const {
    const std::size_t after_conditions = lock() + 28;
    return (after_conditions + word - 1) / word * word + 2 * word;
  }
};

// The little-endian word of `size` bytes at `at`; 0 past the end.
std::uint64_t word_at(const std::string& bytes, std::size_t at, std::size_t size) {
  std::uint64_t value = 0;
  if (at + size <= bytes.size()) std::memcpy(&value, bytes.data() + at, size);
  return value;
}

// Windows programs end their lines with CR LF.
std::string without_carriage_returns(std::string text) {
  text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
  return text;
}

// A program that Wine could not start: the test ends at once with this reason, rather than waiting
// for what the program would have done.
struct launch_failure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The longest a launch may take to start its program; Wine starts one in about a second.
constexpr std::chrono::seconds launch_time_limit(30);

std::optional<std::string> next_line(child_process& listener) {
  auto line = listener.read_line(std::chrono::seconds(60));
  if (line) *line = without_carriage_returns(*line);
  return line;
}

// Waits, at most 60 s, until `holds` is true.
template <typename condition>
bool comes_true(condition holds) {
  for (int i = 0; i < 600; ++i) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The Linux process that runs the Windows program of this run's prefix whose command line's first
// word is `name`, or -1: Wine hands a Windows program's command line, split, to its Linux process.
// Other runs' programs are left alone.
pid_t process_named(const std::string& name) {
  const std::string own_prefix = "WINEPREFIX=" + wine_prefix::root.string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "cmdline", std::ios::binary);
    std::string arguments;
    std::getline(in, arguments, '\0');
    if (arguments != name) continue;
    std::ifstream environment(entry.path() / "environ", std::ios::binary);
    for (std::string variable; std::getline(environment, variable, '\0');) {
      if (variable == own_prefix)
        return static_cast<pid_t>(std::stol(entry.path().filename().string()));
    }
  }
  return -1;
}

// Whether the Windows program whose command line's first word is `name` holds the queue's storage
// open: Wine keeps a descriptor of each file that its program has read.
bool holds_queue_storage(const std::string& name) {
  const pid_t process = process_named(name);
  if (process < 0) return false;
  std::error_code failure;
  for (fs::directory_iterator it(fs::path("/proc") / std::to_string(process) / "fd", failure), end;
       !failure && it != end; it.increment(failure)) {
    std::error_code ignored;
    if (fs::read_symlink(it->path(), ignored) == queue_storage()) return true;
  }
  return false;
}

// Whether that program has the queue's storage mapped, as it has once the library opened the
// queue.
bool maps_queue_storage(const std::string& name) {
  const pid_t process = process_named(name);
  if (process < 0) return false;
  std::ifstream maps(fs::path("/proc") / std::to_string(process) / "maps");
  const std::string path = queue_storage().string();
  for (std::string line; std::getline(maps, line);) {
    if (line.size() >= path.size() &&
        line.compare(line.size() - path.size(), path.size(), path) == 0) {
      return true;
    }
  }
  return false;
}

// Kills the Windows program whose command line's first word is `name`, if it still runs.
bool kill_if_running(const std::string& name) {
  const pid_t left = process_named(name);
  if (left < 0) return false;
  ::kill(left, SIGKILL);
  return true;
}

// No queue left from the test before; the programs of either build, named explicitly, so that a
// test can put a sender of one word size against a listener of the other.
class windows_queue : public testing::Test {
 protected:
  void SetUp() override { fs::remove(queue_storage()); }
  // A sender that hung in a failed test would be found by the next test's looks.
  void TearDown() override {
    for (int i = 0; i < 100 && kill_if_running("waiting-sender"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    fs::remove(queue_storage());
  }

  static std::unique_ptr<child_process> start_listener(const cross_build& build,
                                                       const std::vector<std::string>& options) {
    std::vector<std::string> command{wine, (build.folder / "control_listen.exe").string()};
    command.insert(command.end(), options.begin(), options.end());
    auto listener = std::make_unique<child_process>(command);
    const auto banner = next_line(*listener);
    EXPECT_TRUE(banner && banner->rfind("listening on \"zenq_control\"", 0) == 0);
    return listener;
  }

  // Starts the program (by default the build's sender) with exactly this wide command line,
  // given as UTF-8; the launcher ends with its status. Throws launch_failure, which ends the test
  // at once, when the launcher does not say that the program started.
  static std::unique_ptr<child_process> start_sender(const cross_build& build,
                                                     const std::string& command_line,
                                                     const std::string& program = "") {
    // Wine itself now and then fails to start the launcher on a loaded machine, saying so in its
    // own words before the launcher runs: that is tried once more. A launcher that ran and could
    // not start the program fails at once.
    for (int attempt = 1;; ++attempt) {
      auto launcher = std::make_unique<child_process>(std::vector<std::string>{
          wine, (build.folder / "launch_command_line.exe").string(),
          hex(program.empty() ? windows_path(build.folder / "control_sender.exe") : program),
          hex(command_line)});
      const auto started = launcher->read_line(launch_time_limit);
      if (started && without_carriage_returns(*started) == "started") return launcher;
      launcher->close_input();
      const int status = launcher->wait(std::chrono::seconds(10));
      if (attempt == 1 && started &&
          started->find("Application could not be started") != std::string::npos) {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        continue;
      }
      throw_launch_failure(command_line, started, status, launcher->error_output());
    }
  }

  [[noreturn]] static void throw_launch_failure(const std::string& command_line,
                                                const std::optional<std::string>& started,
                                                int status, const std::string& errors) {
    throw launch_failure(
        "the launch of " + command_line + " did not start it: " +
        (started ? "the launcher said \"" + *started + "\""
         : status < 0
             ? "no word from the launcher in " + std::to_string(launch_time_limit.count()) + " s"
             : "the launcher ended with status " + std::to_string(status)) +
        ": " + errors);
  }

  static int send_with_command_line(const cross_build& build, const std::string& command_line,
                                    const std::string& program = "") {
    auto sender = start_sender(build, command_line, program);
    sender->close_input();
    return sender->wait(std::chrono::seconds(60));
  }

  // Stops a listener that waits for steps and returns what it printed after its messages.
  static std::string stop_stepping(child_process& listener) {
    listener.close_input();
    EXPECT_EQ(listener.wait(std::chrono::seconds(60)), 0);
    return without_carriage_returns(listener.remaining_output());
  }

  // What the build's control_listen --inspect says of the queue: its status and its last line.
  struct inspection {
    int status;
    std::string verdict;
  };
  static inspection inspect(const cross_build& build) {
    child_process inspector({wine, (build.folder / "control_listen.exe").string(), "--inspect"});
    inspector.close_input();
    const int status = inspector.wait(std::chrono::seconds(60));
    std::string output = without_carriage_returns(inspector.remaining_output());
    if (!output.empty() && output.back() == '\n') output.pop_back();
    return {status, output.substr(output.rfind('\n') + 1)};  // npos + 1 is 0
  }
};

// The sender of each build against the listener of the same build.
class windows_programs : public windows_queue, public testing::WithParamInterface<cross_build> {
 protected:
  using windows_queue::send_with_command_line;
  using windows_queue::start_listener;
  using windows_queue::start_sender;

  std::unique_ptr<child_process> start_listener(const std::vector<std::string>& options) {
    return start_listener(GetParam(), options);
  }
  std::unique_ptr<child_process> start_sender(const std::string& command_line) {
    return start_sender(GetParam(), command_line);
  }
  int send_with_command_line(const std::string& command_line, const std::string& program = "") {
    return send_with_command_line(GetParam(), command_line, program);
  }

  storage_layout layout() const { return {GetParam().word_size == "x86_64" ? 8u : 4u}; }

  // A test helper of the build, run under Wine.
  std::vector<std::string> helper(const std::string& program,
                                  const std::vector<std::string>& arguments = {}) const {
    std::vector<std::string> command{wine, (GetParam().folder / program).string()};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
  }

  // The storage of a new queue of 16 messages of 8 bytes, which Wine leaves behind.
  std::string fresh_storage() {
    auto listener = start_listener({"--capacity", "16", "--step"});
    listener->close_input();
    EXPECT_EQ(listener->wait(std::chrono::seconds(60)), 0);
    return read_file(queue_storage());
  }

  // Fills the queue of one message of a listener that waits for steps, then starts a sender
  // ("waiting-sender 2") that waits for room, and waits until it has opened the queue.
  std::unique_ptr<child_process> start_waiting_sender();
};

INSTANTIATE_TEST_SUITE_P(word_sizes, windows_programs, testing::ValuesIn(cross_builds),
                         word_size_of);

std::string received(const std::string& bytes) {
  return "length 8 priority 0 code 0 value " + bytes;
}

class windows_build : public testing::TestWithParam<cross_build> {};

INSTANTIATE_TEST_SUITE_P(word_sizes, windows_build, testing::ValuesIn(cross_builds), word_size_of);

TEST_P(windows_build, programs_need_no_dll_beyond_windows_own) {
  const std::set<std::string> windows_own = {"KERNEL32.dll", "ADVAPI32.dll", "msvcrt.dll",
                                             "USER32.dll",   "ole32.dll",    "OLEAUT32.dll"};
  for (const char* program : {"control_sender.exe", "control_listen.exe"}) {
    const std::string table = pe_headers(GetParam(), program);
    const std::regex dll_name("DLL Name: (\\S+)");
    int imports = 0;
    for (std::sregex_iterator it(table.begin(), table.end(), dll_name), end; it != end; ++it) {
      ++imports;
      EXPECT_TRUE(windows_own.count((*it)[1])) << program << " imports " << (*it)[1];
    }
    EXPECT_GT(imports, 0) << table;
  }
}

TEST_P(windows_build, sender_is_a_gui_subsystem_program) {
  EXPECT_NE(pe_headers(GetParam(), "control_sender.exe").find("(Windows GUI)"), std::string::npos);
}

// The linker would store the time of the link, or SOURCE_DATE_EPOCH when set.
TEST_P(windows_build, programs_carry_no_link_time_stamp) {
  for (const char* program : {"control_sender.exe", "control_listen.exe"}) {
    EXPECT_NE(pe_headers(GetParam(), program).find("Time/Date\t\tThu Jan  1 00:00:00 1970\n"),
              std::string::npos)
        << program;
  }
}

// A 32-bit program gets 4 GiB of address space on 64-bit Windows, rather than 2, only when so
// marked; the queue's storage is mapped whole into it.
TEST_P(windows_build, programs_are_large_address_aware) {
  for (const char* program : {"control_sender.exe", "control_listen.exe"}) {
    const std::string headers = pe_headers(GetParam(), program);
    const std::string characteristics = headers.substr(0, headers.find("\nTime/Date"));
    EXPECT_NE(characteristics.find("\tlarge address aware\n"), std::string::npos)
        << program << ": " << characteristics;
  }
}

TEST_P(windows_build, programs_are_of_the_build_s_word_size) {
  for (const char* program : {"control_sender.exe", "control_listen.exe"}) {
    EXPECT_NE(pe_headers(GetParam(), program).find(GetParam().pe_format), std::string::npos)
        << program;
  }
}

TEST_P(windows_programs, command_lines_follow_the_tail_rule) {
  struct command_line_case {
    std::string command_line;
    int status;
    std::string stored;  // what the listener prints after "value", for status 0
  };
  const command_line_case cases[] = {
      {"control_sender.exe 0.5", 0, "0.5 bytes 00 00 00 00 00 00 00 3f"},
      {"control_sender.exe", 1, ""},
      {"control_sender.exe  \t ", 1, ""},
      {"control_sender.exe \t  \t0.5", 0, "0.5 bytes 00 00 00 00 00 00 00 3f"},
      {"\"C:\\Program Files\\Zen\\control_sender.exe\" 0.25", 0,
       "0.25 bytes 00 00 00 00 00 00 80 3e"},
      // Unquoted, the path ends at its space, and the rest is read as the value.
      {"C:\\Program Files\\Zen\\control_sender.exe 0.25", 1, ""},
      {"\"C:\\Program Files\\Zen\\control_sender.exe\"0.5", 1, ""},
      {" control_sender.exe 0.5", 1, ""},
      {"control_sender.exe 0.5 ", 1, ""},
      {"control_sender.exe \"0.5\"", 1, ""},
      {"control_sender.exe 1 2", 1, ""},
      // No escapes: the quote after the backslash closes, so the space ends the name.
      {"\"C:\\Zen\\\"control_sender.exe 0.5", 0, "0.5 bytes 00 00 00 00 00 00 00 3f"},
      {"control_sender.exe\x01"
       "0.5",
       0, "0.5 bytes 00 00 00 00 00 00 00 3f"},
      {"C:\\Donn\xc3\xa9"
       "es\\control_sender.exe 0.5",
       0, "0.5 bytes 00 00 00 00 00 00 00 3f"},
      {"x 0.5\xc3\xa9", 1, ""},
      {"x \xef\xbc\x90.5", 1, ""},  // a fullwidth digit zero
      {"x 1.5", 0, "1.5 bytes 00 00 00 00 00 00 c0 3f"},
      {"x -0", 0, "-0 bytes 00 00 00 00 00 00 00 80"},
      {"x 1e39", 0, "inf bytes 00 00 00 00 00 00 80 7f"},
      {"x 1e-45", 0, "1.40129846e-45 bytes 00 00 00 00 01 00 00 00"},
      {"x abc", 1, ""},
      {"x 1,5", 1, ""},
      {"x inf", 1, ""},
      {"x 1e309", 1, ""},
  };
  int sent = 0;
  for (const auto& c : cases) sent += c.status == 0;
  auto listener = start_listener({"--count", std::to_string(sent)});
  for (const auto& c : cases) {
    EXPECT_EQ(send_with_command_line(c.command_line), c.status) << c.command_line;
    if (c.status == 0) {
      EXPECT_EQ(next_line(*listener), received(c.stored)) << c.command_line;
    }
  }
  EXPECT_EQ(listener->wait(std::chrono::seconds(60)), 0);
  EXPECT_EQ(without_carriage_returns(listener->remaining_output()),
            "stopped: 0 messages left in the queue\n");
}

// The sender started from folders whose names hold characters that the ANSI command line would
// turn into a separator or a quote (under code page 1252, best fit makes U+2002 a space and U+FF02
// a quote), accented letters and CJK characters: each reads the tail that its wide command line
// gives, with the program's path unquoted and quoted.
TEST_P(windows_programs, sender_reads_the_same_tail_from_any_folder) {
  const std::string folders[] = {
      "en\xe2\x80\x82space",    // U+2002
      "full\xef\xbc\x82quote",  // U+FF02
      "Donn\xc3\xa9"
      "es",                                            // U+00E9
      "\xe4\xb8\xad\xe6\x96\x87",                      // U+4E2D U+6587
      "\xe3\x80\x80\xef\xbc\x82\xe2\x80\x82\xc3\xa9",  // U+3000 U+FF02 U+2002 U+00E9
  };
  const std::string forms[] = {"C:\\%s\\control_sender.exe 0.5",
                               "\"C:\\%s\\control_sender.exe\" 0.5"};
  auto listener = start_listener({"--count", std::to_string(std::size(folders) * 2)});
  for (const auto& folder : folders) {
    const fs::path copy = wine_prefix::root / "drive_c" / fs::u8path(folder);
    fs::create_directories(copy);
    fs::copy_file(GetParam().folder / "control_sender.exe", copy / "control_sender.exe",
                  fs::copy_options::overwrite_existing);
    const std::string program = "C:\\" + folder + "\\control_sender.exe";
    for (const auto& form : forms) {
      std::string command_line = form;
      command_line.replace(command_line.find("%s"), 2, folder);
      EXPECT_EQ(send_with_command_line(command_line, program), 0) << command_line;
      EXPECT_EQ(next_line(*listener), received("0.5 bytes 00 00 00 00 00 00 00 3f"))
          << command_line;
    }
    fs::remove_all(copy);
  }
  EXPECT_EQ(listener->wait(std::chrono::seconds(60)), 0);
}

// Console control events, delivered as the system delivers them: each stops the listener as a
// stop request does, and the handler lets the process end only once the listener is done (the
// system ends it when the handler returns for the window closed, log-off and shutdown).
TEST_P(windows_programs, console_control_events_stop_the_listener) {
  struct event_case {
    const char* shown;
    int event;
  };
  const event_case cases[] = {
      {"Ctrl+C", 0}, {"Ctrl+Break", 1}, {"console closed", 2}, {"log-off", 5}, {"shutdown", 6}};
  for (const auto& c : cases) {
    child_process listener({wine, (GetParam().folder / "send_console_event.exe").string(),
                            std::to_string(c.event),
                            windows_path(GetParam().folder / "control_listen.exe")});
    const auto banner = next_line(listener);
    ASSERT_TRUE(banner && banner->rfind("listening on \"zenq_control\"", 0) == 0) << c.shown;
    listener.write_line();
    EXPECT_EQ(next_line(listener), "stopped: 0 messages left in the queue") << c.shown;
    EXPECT_EQ(next_line(listener), "exit 0") << c.shown;
    EXPECT_EQ(listener.wait(std::chrono::seconds(60)), 0) << c.shown;
    EXPECT_EQ(listener.error_output(), "") << c.shown;
    fs::remove(queue_storage());
  }
}

// The listener's usage speaks of what stops it on Windows, not of signals.
TEST_P(windows_programs, listener_says_what_stops_it_on_windows_and_its_version) {
  struct line_case {
    std::string option;
    int status;
    std::string wanted;  // in its output
    std::string unwanted;
  };
  const line_case cases[] = {
      {"--help", 0, "Ctrl+C, Ctrl+Break or closing the window", "SIG"},
      {"--version", 0, "control_listen 1.", "\n\n"},
      {"--bogus", 64,
       "control_listen: unknown option \"--bogus\"\n"
       "run control_listen --help for the usage\n",
       "usage:"},
  };
  for (const auto& c : cases) {
    child_process listener({wine, (GetParam().folder / "control_listen.exe").string(), c.option});
    listener.close_input();
    EXPECT_EQ(listener.wait(std::chrono::seconds(60)), c.status) << c.option;
    const std::string output = without_carriage_returns(listener.remaining_output()) +
                               without_carriage_returns(listener.error_output());
    EXPECT_NE(output.find(c.wanted), std::string::npos) << c.option << ": " << output;
    EXPECT_EQ(output.find(c.unwanted), std::string::npos) << c.option << ": " << output;
  }
  EXPECT_FALSE(fs::exists(queue_storage()));
}

TEST_P(windows_programs, missing_queue_is_status_two_and_creates_none) {
  EXPECT_EQ(send_with_command_line("control_sender.exe 0.5"), 2);
  EXPECT_FALSE(fs::exists(queue_storage()));
}

TEST_P(windows_programs, full_queue_makes_the_sender_wait_for_room) {
  auto listener = start_listener({"--capacity", "1", "--step"});
  EXPECT_EQ(send_with_command_line("x 1"), 0);
  auto waiting = start_sender("x 2");
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_TRUE(waiting->running()) << "the queue is full, so the send waits";
  listener->write_line();
  EXPECT_EQ(next_line(*listener), received("1 bytes 00 00 00 00 00 00 80 3f"));
  EXPECT_EQ(waiting->wait(std::chrono::seconds(60)), 0);
  listener->write_line();
  EXPECT_EQ(next_line(*listener), received("2 bytes 00 00 00 00 00 00 00 40"));
  listener->close_input();
  EXPECT_EQ(listener->wait(std::chrono::seconds(60)), 0);
}

TEST_P(windows_programs, too_small_a_queue_is_status_three) {
  auto listener = start_listener({"--max-size", "4", "--step"});
  EXPECT_EQ(send_with_command_line("control_sender.exe 0.5"), 3);
  EXPECT_EQ(stop_stepping(*listener), "stopped: 0 messages left in the queue\n");
}

TEST_P(windows_programs, stepping_listener_stops_at_the_end_of_its_input_while_it_waits) {
  auto listener = start_listener({"--step"});
  listener->write_line();
  std::this_thread::sleep_for(std::chrono::seconds(1));  // it waits for a message by now
  EXPECT_EQ(stop_stepping(*listener), "stopped: 0 messages left in the queue\n");
}

TEST_P(windows_programs, replace_that_cannot_remove_the_queue_leaves_it_to_its_listener) {
  auto first = start_listener({"--step"});
  child_process replacing(
      {wine, (GetParam().folder / "control_listen.exe").string(), "--replace", "--step"});
  replacing.close_input();
  EXPECT_EQ(replacing.wait(std::chrono::seconds(60)), 4);
  const std::string errors = replacing.error_output();
  EXPECT_EQ(errors.rfind("control_listen: --replace cannot remove the queue \"zenq_control\" that"
                         " exists already: ",
                         0),
            0u)
      << errors;
  EXPECT_EQ(send_with_command_line("x 6"), 0);
  first->write_line();
  EXPECT_EQ(next_line(*first), received("6 bytes 00 00 00 00 00 00 c0 40"));
  EXPECT_EQ(stop_stepping(*first), "stopped: 0 messages left in the queue\n");
}

TEST_P(windows_programs, killed_waiting_sender_leaves_the_queue_whole) {
  auto listener = start_listener({"--capacity", "1", "--step"});
  EXPECT_EQ(send_with_command_line("x 1"), 0);
  auto waiting = start_sender("waiting-sender 2");
  pid_t sender = -1;
  for (int i = 0; i < 600 && sender < 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    sender = process_named("waiting-sender");
  }
  ASSERT_GT(sender, 0) << "the waiting sender never started";
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_EQ(::kill(sender, SIGKILL), 0);
  EXPECT_GE(waiting->wait(std::chrono::seconds(60)), 0) << "the launcher sees its sender end";

  // Every message of a surviving sender arrives, and the listener and later senders go on.
  listener->write_line();
  EXPECT_EQ(next_line(*listener), received("1 bytes 00 00 00 00 00 00 80 3f"));
  EXPECT_EQ(send_with_command_line("x 3"), 0);
  listener->write_line();
  EXPECT_EQ(next_line(*listener), received("3 bytes 00 00 00 00 00 00 40 40"));
  EXPECT_EQ(send_with_command_line("x 4"), 0);
  listener->write_line();
  EXPECT_EQ(next_line(*listener), received("4 bytes 00 00 00 00 00 00 80 40"));
  EXPECT_EQ(stop_stepping(*listener), "stopped: 0 messages left in the queue\n");
}

std::unique_ptr<child_process> windows_programs::start_waiting_sender() {
  EXPECT_EQ(send_with_command_line("x 1"), 0);
  auto waiting = start_sender("waiting-sender 2");
  waiting->close_input();
  EXPECT_TRUE(comes_true([] { return maps_queue_storage("waiting-sender"); }))
      << "the sender never opened the queue";
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(waiting->running()) << "the queue is full, so the send waits";
  return waiting;
}

// Wine leaves a stopped listener's storage behind, since the library's removal does not work
// there: the test removes it as the listener would.
TEST_P(windows_programs, queue_removed_while_a_sender_waits_ends_the_wait_with_status_two) {
  auto listener = start_listener({"--capacity", "1", "--step"});
  auto waiting = start_waiting_sender();
  EXPECT_EQ(stop_stepping(*listener), "stopped: 1 message left in the queue\n");
  ASSERT_TRUE(fs::remove(queue_storage()));
  EXPECT_EQ(waiting->wait(std::chrono::seconds(30)), 2);
}

// A receiver restarted makes a new queue under the same name. Under Wine a listener cannot take
// the name over (the library's removal does nothing there), and a name freed before a new listener
// starts would lead to nothing for as long as Wine takes to start it, which ends a waiting sender
// with status 2. So the new listener makes its queue first, under the name, and its storage is
// then moved aside and back over the old queue's name at once.
TEST_P(windows_programs, queue_replaced_while_a_sender_waits_gets_the_message) {
  auto new_listener = start_listener({"--count", "1"});
  fs::rename(queue_storage(), storage_named("zenq_control_new"));
  auto old_listener = start_listener({"--capacity", "1", "--step"});
  auto waiting = start_waiting_sender();
  fs::rename(storage_named("zenq_control_new"), queue_storage());
  EXPECT_EQ(waiting->wait(std::chrono::seconds(30)), 0);
  EXPECT_EQ(next_line(*new_listener), received("2 bytes 00 00 00 00 00 00 00 40"));
  EXPECT_EQ(new_listener->wait(std::chrono::seconds(60)), 0);
  EXPECT_EQ(stop_stepping(*old_listener), "stopped: 1 message left in the queue\n");
}

// A process that took the queue's lock and ended without releasing it, as one killed during a
// store does. On Windows the library's lock is a spin lock, which stays held for ever.
TEST_P(windows_programs, dead_lock_holder_is_status_three_not_a_hang) {
  auto listener = start_listener({"--step"});
  ASSERT_EQ(run_to_end(helper("hold_queue_lock.exe")), 0);
  EXPECT_EQ(word_at(read_file(queue_storage()), layout().lock(), 4), 1u) << "the lock stays held";
  auto sender = start_sender("x 0.5");
  sender->close_input();
  EXPECT_EQ(sender->wait(std::chrono::seconds(30)), 3);
  // The inspection watches the lock as a sender does, and agrees.
  const auto seen = inspect(GetParam());
  EXPECT_EQ(seen.status, 3) << seen.verdict;
  EXPECT_EQ(stop_stepping(*listener), "stopped: 0 messages left in the queue\n");
}

// The listener removes the queue whose lock's holder died and makes a new one. The library's
// removal does nothing under Wine, so the name is freed before the holder dies: the holder opens
// the queue's storage by a name it was moved to.
TEST_P(windows_programs, listener_makes_a_new_queue_when_its_lock_holder_died) {
  auto listener = start_listener({"--count", "1"});
  fs::rename(queue_storage(), storage_named("zenq_control_held"));
  ASSERT_EQ(run_to_end(helper("hold_queue_lock.exe", {"zenq_control_held"})), 0);
  const auto banner = next_line(*listener);
  ASSERT_TRUE(banner) << "no new queue";
  EXPECT_EQ(banner->rfind("listening on \"zenq_control\"", 0), 0u) << *banner;
  EXPECT_EQ(send_with_command_line("x 0.75"), 0);
  EXPECT_EQ(next_line(*listener), received("0.75 bytes 00 00 00 00 00 00 40 3f"));
  EXPECT_EQ(listener->wait(std::chrono::seconds(60)), 0);
  EXPECT_NE(listener->error_output().find("seems to have died"), std::string::npos);
  fs::remove(storage_named("zenq_control_held"));
}

// A receiver killed while it waited in the library's blocking receive stays counted in the
// queue's receive condition. The first store gives it a wake-up, which nobody takes: the
// condition's entry lock stays held for ever, and the next store's wake-up would wait for it
// without end. The listener polls and never waits there, so a receiver of the library's own is
// killed.
TEST_P(windows_programs, receiver_killed_while_it_waits_is_status_three_not_a_hang) {
  const storage_layout at = layout();
  auto listener = start_listener({"--capacity", "4", "--step"});
  child_process receiver(helper("wait_in_receive.exe"));
  ASSERT_TRUE(comes_true([&] {
    const std::string bytes = read_file(queue_storage());
    return word_at(bytes, at.blocked_receivers(), at.word) == 1 &&
           word_at(bytes, at.receive_waiters(), 4) == 1;
  })) << "the receiver never waited";
  receiver.send_signal(SIGKILL);
  EXPECT_EQ(receiver.wait(std::chrono::seconds(60)), -SIGKILL);

  EXPECT_EQ(send_with_command_line("first-sender 1"), 0);
  const std::string woken = read_file(queue_storage());
  EXPECT_EQ(word_at(woken, at.receive_entry_lock(), 4), 1u) << "a wake-up is pending";
  EXPECT_EQ(word_at(woken, at.lock(), 4), 0u) << "the queue's lock is free";
  auto second = start_sender("waiting-sender 2");
  second->close_input();
  EXPECT_EQ(second->wait(std::chrono::seconds(30)), 3);
  EXPECT_FALSE(kill_if_running("waiting-sender")) << "the second sender hung";
  EXPECT_EQ(word_at(read_file(queue_storage()), at.count(), at.word), 1u)
      << "the second sender stored nothing";
  const auto seen = inspect(GetParam());
  EXPECT_EQ(seen.status, 3) << seen.verdict;
  EXPECT_EQ(seen.verdict,
            "verdict: a sender of this build would refuse it: its receiver seems to have died "
            "while it waited: the receiver must make a new queue");

  // The first sender's message arrives all the same.
  listener->write_line();
  EXPECT_EQ(next_line(*listener), received("1 bytes 00 00 00 00 00 00 80 3f"));
  EXPECT_EQ(stop_stepping(*listener), "stopped: 0 messages left in the queue\n");
}

// The storage of a queue whose set-up never ends, as a receiver that died while making it leaves:
// empty, or marked as being set up. The sender waits, and the queue's removal ends the wait.
TEST_P(windows_programs, setup_that_never_ends_is_waited_on_until_the_queue_goes) {
  std::string under_way = fresh_storage();
  const std::uint32_t setup_under_way = 1;
  std::memcpy(under_way.data(), &setup_under_way, sizeof setup_under_way);
  struct setup_case {
    const char* shown;
    std::string storage;
  };
  const setup_case cases[] = {{"empty", ""}, {"marked as being set up", under_way}};
  for (const auto& c : cases) {
    write_file(queue_storage(), c.storage);
    auto sender = start_sender("waiting-sender 0.5");
    sender->close_input();
    EXPECT_TRUE(comes_true([] { return holds_queue_storage("waiting-sender"); }))
        << c.shown << ": the sender never opened the storage";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(sender->running()) << c.shown;
    ASSERT_TRUE(fs::remove(queue_storage())) << c.shown;
    EXPECT_EQ(sender->wait(std::chrono::seconds(30)), 2) << c.shown;
  }
}

TEST_P(windows_programs, storage_not_laid_out_as_a_queue_is_status_three_without_a_crash) {
  const std::string fresh = fresh_storage();
  const storage_layout at = layout();
  const std::size_t word = at.word;
  const auto with_word = [&](std::size_t position, std::uint64_t value) {
    std::string bytes = fresh;
    std::memcpy(bytes.data() + position, &value, word);
    return bytes;
  };
  // The index's entries, each an offset from itself to its slot. A send into an empty queue
  // writes through the last one.
  const std::size_t index = at.header() + word_at(fresh, at.header(), word);
  const std::size_t last_entry = index + 15 * word;
  struct damage_case {
    const char* damage;
    std::string storage;
  };
  const damage_case cases[] = {
      {"truncated to one byte", fresh.substr(0, 1)},
      {"truncated to 40 bytes", fresh.substr(0, 40)},
      {"truncated within the index", fresh.substr(0, index + 4 * word)},
      {"truncated by one byte", fresh.substr(0, fresh.size() - 1)},
      {"capacity 0", with_word(at.capacity(), 0)},
      {"count above capacity", with_word(at.count(), 17)},
      {"index entry of the store outside the storage",
       with_word(last_entry, word_at(fresh, last_entry, word) + (1 << 20))},
  };
  for (const auto& c : cases) {
    write_file(queue_storage(), c.storage);
    auto sender = start_sender("control_sender.exe 0.5");
    sender->close_input();
    EXPECT_EQ(next_line(*sender), "exit 3") << c.damage;
    sender->wait(std::chrono::seconds(60));
    EXPECT_TRUE(read_file(queue_storage()) == c.storage) << c.damage << ": a byte changed";
  }
}

TEST_F(windows_queue, sender_refuses_a_queue_of_the_other_word_size) {
  struct word_size_case {
    const cross_build& listener;
    const cross_build& stranger;  // the sender of the other word size
  };
  const word_size_case cases[] = {{x86_build, x86_64_build}, {x86_64_build, x86_build}};
  for (const auto& c : cases) {
    const std::string pairing =
        c.listener.word_size + " listener, " + c.stranger.word_size + " sender";
    auto listener = start_listener(c.listener, {"--step"});
    EXPECT_EQ(send_with_command_line(c.stranger, "x 0.5"), 3) << pairing;

    // Nothing was stored, and the listener works on for a sender of its own word size.
    EXPECT_EQ(send_with_command_line(c.listener, "x 1.5"), 0) << pairing;
    listener->write_line();
    EXPECT_EQ(next_line(*listener), received("1.5 bytes 00 00 00 00 00 00 c0 3f")) << pairing;
    EXPECT_EQ(stop_stepping(*listener), "stopped: 0 messages left in the queue\n") << pairing;
    fs::remove(queue_storage());
  }
}

#if defined(CONTROL_SENDER_BOOST174_WINDOWS_BUILD_X86_64) || \
    defined(CONTROL_SENDER_BOOST174_WINDOWS_BUILD_X86)
// The programs of a word size built with Boost 1.74, as receivers in the field may be, beside this
// build's (1.81): both versions keep their queues in the same folder and lay them out alike, with
// the same spin-emulated lock and conditions, so each version's sender delivers into the other's
// queue.
struct boost_versions {
  cross_build build_1_81;
  cross_build build_1_74;
};

const boost_versions boost_version_builds[] = {
#ifdef CONTROL_SENDER_BOOST174_WINDOWS_BUILD_X86_64
    {x86_64_build,
     {"x86_64", CONTROL_SENDER_BOOST174_WINDOWS_BUILD_X86_64, "x86_64-w64-mingw32-objdump",
      "(PE32+)"}},
#endif
#ifdef CONTROL_SENDER_BOOST174_WINDOWS_BUILD_X86
    {x86_build,
     {"x86", CONTROL_SENDER_BOOST174_WINDOWS_BUILD_X86, "i686-w64-mingw32-objdump", "(PE32)"}},
#endif
};

TEST_F(windows_queue, senders_of_either_boost_version_deliver_to_the_other_s_listener) {
  struct pairing_case {
    const char* pairing;
    const cross_build boost_versions::*listener;
    const cross_build boost_versions::*sender;
    std::string value;
    std::string stored;
  };
  const pairing_case cases[] = {
      {"1.74 listener, 1.81 sender", &boost_versions::build_1_74, &boost_versions::build_1_81,
       "1.5", "1.5 bytes 00 00 00 00 00 00 c0 3f"},
      {"1.81 listener, 1.74 sender", &boost_versions::build_1_81, &boost_versions::build_1_74, "-0",
       "-0 bytes 00 00 00 00 00 00 00 80"},
  };
  for (const auto& builds : boost_version_builds) {
    for (const auto& c : cases) {
      const std::string pairing = builds.build_1_74.word_size + ", " + c.pairing;
      auto listener = start_listener(builds.*c.listener, {"--count", "1"});
      EXPECT_EQ(send_with_command_line(builds.*c.sender, "x " + c.value), 0) << pairing;
      EXPECT_EQ(next_line(*listener), received(c.stored)) << pairing;
      EXPECT_EQ(listener->wait(std::chrono::seconds(60)), 0) << pairing;
      EXPECT_EQ(without_carriage_returns(listener->remaining_output()),
                "stopped: 0 messages left in the queue\n")
          << pairing;
      fs::remove(queue_storage());
    }
  }
}

TEST_F(windows_queue, sender_of_1_81_waits_for_room_in_a_full_queue_of_1_74) {
  for (const auto& builds : boost_version_builds) {
    const std::string& word_size = builds.build_1_74.word_size;
    auto listener = start_listener(builds.build_1_74, {"--capacity", "1", "--step"});
    EXPECT_EQ(send_with_command_line(builds.build_1_74, "x 1"), 0) << word_size;
    auto waiting = start_sender(builds.build_1_81, "x 2");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(waiting->running()) << word_size << ": the queue is full, so the send waits";
    listener->write_line();
    EXPECT_EQ(next_line(*listener), received("1 bytes 00 00 00 00 00 00 80 3f")) << word_size;
    EXPECT_EQ(waiting->wait(std::chrono::seconds(60)), 0) << word_size;
    listener->write_line();
    EXPECT_EQ(next_line(*listener), received("2 bytes 00 00 00 00 00 00 00 40")) << word_size;
    EXPECT_EQ(stop_stepping(*listener), "stopped: 0 messages left in the queue\n") << word_size;
    fs::remove(queue_storage());
  }
}
#endif

TEST_F(windows_queue, inspection_tells_what_a_sender_of_each_build_would_do) {
  const std::string refuses = "verdict: a sender of this build would refuse it: ";
  struct word_size_case {
    const cross_build& own;
    const cross_build& other;
    std::string maker_and_advice;  // what the other build says of the own build's queue
  };
  const word_size_case cases[] = {
      {x86_64_build, x86_build,
       "a 64-bit Windows process: use the 64-bit control_sender.exe (the windows-x86_64 zip)"},
      {x86_build, x86_64_build,
       "a 32-bit Windows process: use the 32-bit control_sender.exe (the windows-x86 zip)"},
  };
  for (const auto& c : cases) {
    const std::string& size = c.own.word_size;
    const auto none = inspect(c.own);
    EXPECT_EQ(none.status, 2) << size;
    EXPECT_EQ(none.verdict,
              "verdict: there is no queue: a sender of this build would end with status 2")
        << size;

    auto listener = start_listener(c.own, {"--step"});
    const auto sound = inspect(c.own);
    EXPECT_EQ(sound.status, 0) << size;
    EXPECT_EQ(sound.verdict, "verdict: a sender of this build would store into it") << size;
    const auto foreign = inspect(c.other);
    EXPECT_EQ(foreign.status, 3) << size;
    EXPECT_EQ(foreign.verdict, refuses + "it is laid out by " + c.maker_and_advice) << size;
    EXPECT_EQ(stop_stepping(*listener), "stopped: 0 messages left in the queue\n") << size;

    const std::string fresh = read_file(queue_storage());  // Wine leaves it behind
    const std::string cut = fresh.substr(0, fresh.size() - 1);
    write_file(queue_storage(), cut);
    const auto truncated = inspect(c.own);
    EXPECT_EQ(truncated.status, 3) << size;
    EXPECT_EQ(truncated.verdict,
              refuses +
                  "it is laid out otherwise: another library version or other library "
                  "settings, or damaged: the receiver must make a new queue")
        << size;
    EXPECT_TRUE(read_file(queue_storage()) == cut) << size << ": a byte changed";
    fs::remove(queue_storage());
  }
}

// A large queue takes much of a 32-bit process's address space: about 600 MiB is mapped only by
// a large-address-aware program, and near 1 GiB only by a sender that maps the storage once.
TEST_F(windows_queue, thirty_two_bit_sender_delivers_into_a_large_queue) {
  struct large_queue_case {
    const char* max_size;
    const char* capacity;
    std::uintmax_t storage;  // a bound on the bytes it takes
  };
  const large_queue_case cases[] = {
      {"629000", "1000", std::uintmax_t{601} << 20},  // about 600 MiB
      {"1070000", "1000", std::uintmax_t{1} << 30},   // near 1 GiB, the most the listener builds
  };
  for (const auto& c : cases) {
    const std::string shape = std::string(c.capacity) + " messages of " + c.max_size + " bytes";
    if (fs::space(wine_prefix::root).available < c.storage) {
      GTEST_SKIP() << "a queue of " << shape << " needs " << c.storage << " bytes free in "
                   << wine_prefix::root;
    }
    auto listener = start_listener(
        x86_build, {"--max-size", c.max_size, "--capacity", c.capacity, "--count", "1"});
    ASSERT_EQ(send_with_command_line(x86_build, "x 0.5"), 0) << shape;
    EXPECT_EQ(next_line(*listener), received("0.5 bytes 00 00 00 00 00 00 00 3f")) << shape;
    EXPECT_EQ(listener->wait(std::chrono::seconds(60)), 0) << shape;
    fs::remove(queue_storage());
  }
}

// The sender's store leaves the bytes that the library's send of the same build leaves.
TEST_P(windows_programs, store_leaves_the_bytes_the_library_send_leaves) {
  child_process check(helper("store_differential.exe"));
  check.close_input();
  EXPECT_EQ(check.wait(std::chrono::seconds(120)), 0) << check.remaining_output();
}

// A listener killed leaves its queue behind, and nobody holds it: a handle that does not share
// writing cannot be opened while another process has the file open to write or mapped, which Wine
// checks as Windows does, for a receiver that keeps only the library's mapping too.
TEST_P(windows_programs, inspection_tells_a_queue_that_nobody_holds) {
  const auto inspect_output = [this] {
    child_process inspector(
        {wine, (GetParam().folder / "control_listen.exe").string(), "--inspect"});
    inspector.close_input();
    EXPECT_EQ(inspector.wait(std::chrono::seconds(60)), 0);
    return without_carriage_returns(inspector.remaining_output());
  };
  const std::string held = "\nholders: another process has it open or mapped\n";
  const std::string unheld = "\nholders: none: its receiver ended without removing it\n";
  const std::string warning =
      "verdict: a sender of this build would store into it, but nobody holds this queue: its "
      "receiver ended without removing it, and nobody would read the message; start the receiver "
      "again, or clear it with control_listen --replace --step <NUL\n";

  auto listener = start_listener({"--step"});
  const std::string live = inspect_output();
  EXPECT_NE(live.find(held), std::string::npos) << live;
  listener->send_signal(SIGKILL);
  EXPECT_EQ(listener->wait(std::chrono::seconds(60)), -SIGKILL);
  const std::string left = inspect_output();
  EXPECT_NE(left.find(unheld), std::string::npos) << left;
  EXPECT_EQ(left.substr(left.rfind("verdict: ")), warning);

  const storage_layout at = layout();
  child_process receiver(helper("wait_in_receive.exe"));
  ASSERT_TRUE(comes_true([&] {
    return word_at(read_file(queue_storage()), at.blocked_receivers(), at.word) == 1;
  })) << "the receiver never waited";
  const std::string mapped = inspect_output();
  EXPECT_NE(mapped.find(held), std::string::npos) << mapped;
  EXPECT_EQ(send_with_command_line("x 0.25"), 0);
  EXPECT_EQ(receiver.wait(std::chrono::seconds(60)), 0);
  const std::string ended = inspect_output();
  EXPECT_NE(ended.find(unheld), std::string::npos) << ended;
}

// Where the senders that find the queue full wait in line, one file each.
std::size_t waiters_in_line() {
  std::size_t count = 0;
  std::error_code failure;
  for (fs::directory_iterator it(storage_named("zenq_control.waiting_line"), failure), end;
       !failure && it != end; it.increment(failure)) {
    if (it->path().filename().string().rfind("new-", 0) != 0) ++count;
  }
  return count;
}

// Senders that find the queue full store in the order they started. Wine takes a varying time to
// start a program, so each sender is started once the one before it waits in the line.
TEST_P(windows_programs, senders_store_in_the_order_they_started) {
  raise_open_file_limit();
  for (const int count : {10, 50}) {
    auto listener = start_listener({"--capacity", "1", "--step"});
    EXPECT_EQ(send_with_command_line("x 0"), 0);
    std::vector<std::unique_ptr<child_process>> senders;
    for (int value = 1; value <= count; ++value) {
      senders.push_back(start_sender("waiting-sender " + std::to_string(value)));
      senders.back()->close_input();
      ASSERT_TRUE(comes_true([value] { return waiters_in_line() == std::size_t(value); }))
          << "sender " << value << " of " << count << " never joined the line";
    }
    // One step at a time, each once the queue is full again: under Wine the listener that finds
    // its queue empty waits for its next line of input before it looks again.
    std::vector<int> values;
    for (int i = 0; i <= count; ++i) {
      ASSERT_TRUE(comes_true([&] {
        return word_at(read_file(queue_storage()), layout().count(), layout().word) == 1;
      })) << count
          << " senders, after the values " << testing::PrintToString(values);
      listener->write_line();
      const auto line = next_line(*listener);
      ASSERT_TRUE(line) << count << " senders, after the values " << testing::PrintToString(values);
      const std::string before = received("");
      values.push_back(std::stoi(line->substr(before.size())));
    }
    std::vector<int> expected(count + 1);
    for (int i = 0; i <= count; ++i) expected[i] = i;
    EXPECT_EQ(values, expected) << count << " senders";
    for (auto& sender : senders) EXPECT_EQ(sender->wait(std::chrono::seconds(60)), 0);
    EXPECT_EQ(stop_stepping(*listener), "stopped: 0 messages left in the queue\n");
    EXPECT_EQ(waiters_in_line(), 0u);
    fs::remove(queue_storage());
  }
}

// Windows cannot tell a stopped or suspended process cheaply, so a stopped waiter is passed only
// once its heartbeat stands still; the queue's removal is seen all the same within about a
// second by the waiter behind it, and the last of them to leave removes the line's folder. (Wine's
// listener leaves its storage behind, so the test removes it as the listener would.)
TEST_P(windows_programs, queue_removed_behind_a_stopped_waiter_ends_the_one_behind_at_once) {
  auto listener = start_listener({"--capacity", "1", "--step"});
  EXPECT_EQ(send_with_command_line("x 1"), 0);
  auto stopped = start_sender("stopped-sender 2");
  stopped->close_input();
  ASSERT_TRUE(comes_true([] { return waiters_in_line() == 1; })) << "the first never joined";
  auto behind = start_sender("waiting-sender 3");
  behind->close_input();
  ASSERT_TRUE(comes_true([] { return waiters_in_line() == 2; })) << "the second never joined";
  const pid_t stopped_process = process_named("stopped-sender");
  ASSERT_GT(stopped_process, 0);
  ASSERT_EQ(::kill(stopped_process, SIGSTOP), 0);
  EXPECT_EQ(stop_stepping(*listener), "stopped: 1 message left in the queue\n");
  const auto removed_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(fs::remove(queue_storage()));
  EXPECT_EQ(behind->wait(std::chrono::seconds(30)), 2);
  // Passing the stopped one by its heartbeat takes 10 s or more.
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - removed_at).count(),
            6.0);
  EXPECT_TRUE(fs::exists(storage_named("zenq_control.waiting_line")))
      << "the stopped one's file keeps the folder";
  ::kill(stopped_process, SIGCONT);
  EXPECT_EQ(stopped->wait(std::chrono::seconds(30)), 2);
  EXPECT_FALSE(fs::exists(storage_named("zenq_control.waiting_line")))
      << "the last to leave removes the folder";
}

}  // namespace

// A small control receiver for trying the sender: creates the queue, prints every message it
// takes out, and removes the queue when it ends.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/interprocess/ipc/message_queue.hpp>

#include <boost/interprocess/mapped_region.hpp>
#include "channel/hold_watch.h"
#include "channel/known_layouts.h"
#include "channel/library_types.h"
#include "channel/message.h"
#include "channel/queue_lock.h"
#include "channel/storage_owner.h"
#include "channel/waiting_line.h"
#include "tools/inspect_queue.h"
#include "tools/shared_memory_space.h"
#include "tools/standard_input.h"
#include "tools/standard_output.h"
#include "tools/stop_request.h"

namespace {

namespace ipc = boost::interprocess;

struct listen_options {
  std::size_t max_size = sizeof(control_message);
  std::size_t capacity = 16;
  std::size_t count = 0;  // 0: until stopped
  bool step = false;
  bool replace = false;
  bool help = false;
  bool version = false;
  bool inspect = false;
};

#ifdef _WIN32
#define STOP_EVENTS "Ctrl+C, Ctrl+Break or closing the window"
#else
#define STOP_EVENTS "SIGINT, SIGTERM or SIGHUP"
#endif

const char usage[] =
    "usage: control_listen [--max-size BYTES] [--capacity MESSAGES] [--count N] [--step]"
    " [--replace]\n"
    "       control_listen --inspect | --help | --version\n"
    "  --max-size BYTES     largest message the queue takes (default 8)\n"
    "  --capacity MESSAGES  messages the queue holds at once (default 16)\n"
    "  --count N            stop after N messages (default 0: until stopped by " STOP_EVENTS
    ")\n"
    "  --step               take one message per line read on standard input; end of input"
    " stops\n"
    "  --replace            remove an existing queue \"zenq_control\" first\n"
    "  --help               print this and exit\n"
    "  --version            print the version and exit\n"
    "  --inspect            look at the existing queue without changing it, say what it is and\n"
    "                       whether a sender of this build would store into it: exit 0 it\n"
    "                       would, 2 there is no queue, 3 it would not\n"
    "The whole queue may take at most 1 GiB and no more than the shared memory free.\n"
    "Exit status: 0 stopped, 1 standard output could not be written, 2 a queue exists already,\n"
    "3 the queue failed, 4 --replace cannot remove the existing queue, 64 bad usage or a queue\n"
    "too large to build. However it ends, unless it is killed, the listener removes its queue.\n";

const char usage_hint[] = "run control_listen --help for the usage\n";

// An empty queue is looked at again after these pauses, doubling from the first to the longest.
constexpr std::chrono::milliseconds first_pause(1), longest_pause(10);

// The most storage a queue may take.
constexpr std::size_t largest_queue_size = std::size_t{1} << 30;

bool read_size(const char* text, std::size_t& size) {
  const char* end = text + std::strlen(text);
  const auto result = std::from_chars(text, end, size);
  return result.ec == std::errc() && result.ptr == end && *text != 0;
}

// A wrong command line, said in one line that names the option and the rule.
struct usage_error {
  std::string line;
};

// "1 message", "2 messages".
std::string count_of(std::size_t count, const char* thing) {
  return std::to_string(count) + " " + thing + (count == 1 ? "" : "s");
}

// Reads the options. Throws usage_error.
listen_options read_options(int argc, char** argv) {
  struct size_option {
    const char* name;
    std::size_t listen_options::*field;
    std::size_t least;
  };
  const size_option size_options[] = {{"--max-size", &listen_options::max_size, 0},
                                      {"--capacity", &listen_options::capacity, 1},
                                      {"--count", &listen_options::count, 0}};
  listen_options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    const auto sized = std::find_if(std::begin(size_options), std::end(size_options),
                                    [&](const size_option& known) { return option == known.name; });
    if (sized != std::end(size_options)) {
      if (i + 1 == argc) throw usage_error{std::string(option) + " needs a value"};
      const char* value = argv[++i];
      std::size_t& field = options.*(sized->field);
      if (!read_size(value, field) || field < sized->least) {
        throw usage_error{std::string(option) + " needs a whole number from " +
                          std::to_string(sized->least) + " up, not \"" + value + "\""};
      }
    } else if (option == "--help") {
      options.help = true;
    } else if (option == "--version") {
      options.version = true;
    } else if (option == "--inspect") {
      options.inspect = true;
    } else if (option == "--step") {
      options.step = true;
    } else if (option == "--replace") {
      options.replace = true;
    } else {
      throw usage_error{"unknown option \"" + std::string(option) + "\""};
    }
  }
  if (options.inspect && argc != 2) throw usage_error{"--inspect takes no other option"};
  return options;
}

// Whether a queue of the requested shape can be built: its storage fits in 1 GiB and in the
// space free for shared memory. Says why not on standard error.
bool queue_can_be_built(const listen_options& options) {
  // The size that the library gives such a queue, from the sender's own layout, which the build
  // holds to the library's.
  const auto whole = storage_size(this_build_layout, options.capacity, options.max_size);
  if (!whole) {
    std::fprintf(stderr,
                 "control_listen: a queue of %s of up to %s would take more than 1 GiB, the"
                 " most allowed\n",
                 count_of(options.capacity, "message").c_str(),
                 count_of(options.max_size, "byte").c_str());
    return false;
  }
  const auto size = static_cast<std::size_t>(*whole);
  if (*whole > largest_queue_size) {
    std::fprintf(stderr,
                 "control_listen: a queue of %s of up to %s would take %zu bytes, more than"
                 " 1 GiB, the most allowed\n",
                 count_of(options.capacity, "message").c_str(),
                 count_of(options.max_size, "byte").c_str(), size);
    return false;
  }
  const auto space = find_shared_memory_space();
  if (space && size > space->free_bytes) {
    std::fprintf(stderr,
                 "control_listen: a queue of %s of up to %s would take %zu bytes, more than"
                 " the %ju bytes free in %s\n",
                 count_of(options.capacity, "message").c_str(),
                 count_of(options.max_size, "byte").c_str(), size, space->free_bytes,
                 space->folder.c_str());
    return false;
  }
  return true;
}

// Creates the queue. When that fails after its storage exists, removes the storage, so that no
// sender waits on a queue that never gets ready; a queue that exists already is left alone.
// Throws ipc::interprocess_exception when the queue cannot be created.
ipc::message_queue create_queue(const listen_options& options) {
  try {
    return ipc::message_queue(ipc::create_only, control_queue_name, options.capacity,
                              options.max_size);
  } catch (const ipc::interprocess_exception& failure) {
    if (failure.get_error_code() != ipc::already_exists_error) {
      ipc::message_queue::remove(control_queue_name);
    }
    throw;
  } catch (...) {
    ipc::message_queue::remove(control_queue_name);
    throw;
  }
}

// The header of the listener's queue, mapped alone, for the looks at its lock that the library
// does not offer.
class queue_header_view {
 public:
  explicit queue_header_view(const ipc::shared_memory_object& storage)
      : region_(storage, ipc::read_write, 0,
                queue_layout::header_offset + sizeof(queue_layout::queue_header)),
        header_(reinterpret_cast<queue_layout::queue_header*>(
            static_cast<char*>(region_.get_address()) + queue_layout::header_offset)) {}

  queue_layout::queue_header& header() const { return *header_; }

 private:
  ipc::mapped_region region_;
  queue_layout::queue_header* header_;
};

// Whether the queue's lock is free at this moment: taken without waiting and released at once.
// Throws boost::interprocess::interprocess_exception when the lock is robust and its holder died.
bool queue_lock_is_free(queue_layout::queue_header& header) {
  if (!header.m_mutex.try_lock()) return false;
  header.m_mutex.unlock();
  return true;
}

// Removes the queue's name when destroyed, once armed: the queue is then this listener's, and
// goes however the listener ends.
class queue_name_owner {
 public:
  queue_name_owner() = default;
  queue_name_owner(const queue_name_owner&) = delete;
  queue_name_owner& operator=(const queue_name_owner&) = delete;
  ~queue_name_owner() {
    // The line of senders waiting on the queue goes with it: they all end as it goes.
    if (armed_ && ipc::message_queue::remove(control_queue_name)) {
      remove_waiting_line(control_queue_name);
    }
  }

  // Makes the queue with `create` and owns its name from then on; a queue that `create` did not
  // make (it throws then) is not owned. Throws what `create` throws.
  template <typename queue_maker>
  ipc::message_queue own(const queue_maker& create) {
    armed_ = true;
    try {
      return create();
    } catch (...) {
      armed_ = false;
      throw;
    }
  }

 private:
  bool armed_ = false;
};

// The listener's queue, with a view of its header for looks at its lock. The library's queue
// cannot be moved, so it is made in place by `create`. Whatever fails once the library made the
// queue removes it.
struct listener_queue {
  template <typename queue_maker>
  explicit listener_queue(const queue_maker& create)
      : queue(owner.own(create)),
        storage(ipc::open_only, control_queue_name, ipc::read_write),
        view(storage) {}

  // First, so that the name is removed after the queue is unmapped: on Windows a file that a
  // process maps cannot be removed.
  queue_name_owner owner;
  ipc::message_queue queue;
  ipc::shared_memory_object storage;
  queue_header_view view;
  hold_watch lock_watch;
  // The lock's word at the watch's last look: a word that changes is a lock in use.
  std::uint32_t watched_word = 0;
};

// Standard output that cannot be written, for example because its reader went away.
struct output_failure {
  int error;
};

// Writes what is buffered for standard output. Throws output_failure.
void flush_output() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) throw output_failure{errno};
}

void print_banner(const listen_options& options) {
  std::printf("listening on \"%s\": max size %zu, capacity %zu\n", control_queue_name,
              options.max_size, options.capacity);
  flush_output();
}

// Whether the queue's lock is free, so that a receive will not wait on it. Sets `holder_died`
// when the lock's holder died, and nobody can ever use the queue again. A robust lock says so
// itself, so a live holder is waited for however long it holds it; of any other lock the holder
// is taken for dead by the rule of hold_watch, the sender's own.
bool lock_is_free_for_receive(listener_queue& current, bool& holder_died) {
  try {
    const bool free = queue_lock_is_free(current.view.header());
    // Read from the lock as it stands at each look, whoever made it.
    if (free) {
      current.lock_watch.found_free();
      holder_died = false;
    } else {
      const lock_look look =
          look_at_lock(reinterpret_cast<const unsigned char*>(&current.view.header()));
      if (look.word != current.watched_word) current.lock_watch.found_free();
      current.watched_word = look.word;
      holder_died = judged_by_hold_watch(look.condition, look.robust) &&
                    current.lock_watch.held_too_long(hold_watch::clock::now());
    }
    return free;
  } catch (const ipc::interprocess_exception&) {
    holder_died = true;
    return false;
  }
}

// The lines read on standard input and not yet taken as steps, and whether the input has ended.
struct step_input {
  std::size_t lines = 0;
  bool ended = false;
};

// Reads once from standard input, counting the lines. Its end, or a failed read, ends it.
void read_step_input(step_input& input) {
  char bytes[256];
  const long got = read_standard_input(bytes, sizeof bytes);
  if (got > 0) {
    input.lines += static_cast<std::size_t>(std::count(bytes, bytes + got, '\n'));
  } else if (got == 0 || errno != EINTR) {
    input.ended = true;
  }
}

// Ends the listener as a failed write would, once standard output's reader has gone, so that
// `control_listen | head -n 1` does not hold its queue until the next message. Throws
// output_failure.
void end_if_reader_left() {
  if (standard_output_reader_left()) throw output_failure{EPIPE};
}

// Waits for one line on standard input. False at its end or when a stop is requested. Throws
// output_failure when standard output's reader goes meanwhile.
bool wait_for_step(step_input& input) {
  while (!input.ended && input.lines == 0 && wait_for_input_unless_stopped()) {
    end_if_reader_left();
    read_step_input(input);
  }
  if (stop_requested() || input.ended) return false;
  --input.lines;
  return true;
}

void print_message(const unsigned char* bytes, std::size_t length, unsigned priority) {
  std::printf("length %zu priority %u", length, priority);
  if (length == sizeof(control_message)) {
    control_message message;
    std::memcpy(&message, bytes, sizeof message);
    std::printf(" code %ld value %.9g", static_cast<long>(message.code),
                static_cast<double>(message.value));
  }
  std::printf(" bytes");
  for (std::size_t i = 0; i < length; ++i) std::printf(" %02x", bytes[i]);
  std::printf("\n");
  flush_output();
}

// A queue that --replace could not remove, with the system's reason.
struct cannot_replace {
  std::string reason;
};

// Creates the queue and takes messages out of it until told to stop. The queue is removed
// however this ends.
// Throws cannot_replace when --replace cannot remove an existing queue,
// ipc::interprocess_exception when the queue fails, and output_failure.
int listen(const listen_options& options) {
  // Allocated before the queue exists, so that a failure leaves nothing behind.
  std::vector<unsigned char> buffer;
  try {
    buffer.resize(options.max_size);
  } catch (const std::exception&) {
    std::fprintf(stderr, "control_listen: no memory for a message buffer of %s\n",
                 count_of(options.max_size, "byte").c_str());
    return 3;
  }
  // The reason is taken at once; a queue that was not there is no failure.
  const bool removed = options.replace && ipc::message_queue::remove(control_queue_name);
  const int removal_error = ipc::system_error_code();
  auto current = std::make_unique<listener_queue>([&] {
    try {
      return create_queue(options);
    } catch (const ipc::interprocess_exception& failure) {
      if (!options.replace || failure.get_error_code() != ipc::already_exists_error) throw;
      const ipc::interprocess_exception reason{ipc::error_info(removed ? 0 : removal_error),
                                               "it is still there after its removal"};
      if (reason.get_error_code() == ipc::security_error) {
        char removal_reason[512];
        throw cannot_replace{refused_removal_reason(control_queue_name, reason.what(),
                                                    removal_reason, sizeof removal_reason)};
      }
      throw cannot_replace{reason.what()};
    }
  });
  print_banner(options);

  step_input input;
  std::size_t taken = 0;
  while (!stop_requested() && (options.count == 0 || taken < options.count)) {
    if (options.step && !wait_for_step(input)) break;
    ipc::message_queue::size_type length = 0;
    unsigned priority = 0;
    // The queue is polled, never waited on: a receive that waits on the queue's condition while
    // a holder of the robust lock dies never returns, as the library retries that wait for ever.
    // Short pauses, so that messages are printed soon and a stop request is seen soon.
    for (auto pause = first_pause; !stop_requested(); pause = std::min(pause * 2, longest_pause)) {
      bool holder_died = false;
      if (lock_is_free_for_receive(*current, holder_died)) {
        try {
          if (current->queue.try_receive(buffer.data(), buffer.size(), length, priority)) {
            print_message(buffer.data(), length, priority);
            ++taken;
            break;
          }
        } catch (const ipc::lock_exception&) {
          holder_died = true;  // a robust lock whose holder died since the look
        }
      }
      if (holder_died) {
        std::fprintf(stderr,
                     "control_listen: the queue's lock is held by a process that seems to have "
                     "died; removing the queue and making a new one\n");
        current.reset();
        current = std::make_unique<listener_queue>([&] { return create_queue(options); });
        print_banner(options);
        continue;
      }
      end_if_reader_left();
      // The end of the input stops a step at once, even while no message comes.
      if (options.step && standard_input_ready()) {
        read_step_input(input);
        if (input.ended) break;
      }
      std::this_thread::sleep_for(pause);
    }
  }
  // Read without the lock, which may be held by a process that died.
  const std::size_t left = current->view.header().m_cur_num_msg;
  std::printf("stopped: %s left in the queue\n", count_of(left, "message").c_str());
  flush_output();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  listen_options options;
  try {
    options = read_options(argc, argv);
  } catch (const usage_error& error) {
    std::fprintf(stderr, "control_listen: %s\n%s", error.line.c_str(), usage_hint);
    return 64;
  }
  if (options.help) {
    std::fputs(usage, stdout);
    return 0;
  }
  if (options.version) {
    std::printf("control_listen %s\n", CONTROL_SENDER_VERSION);
    return 0;
  }
  if (options.inspect) return inspect_queue(stdout);
  if (!queue_can_be_built(options)) return 64;
  install_stop_handlers();
  int status = 0;
  try {
    status = listen(options);
  } catch (const cannot_replace& failure) {
    std::fprintf(stderr,
                 "control_listen: --replace cannot remove the queue \"%s\" that exists already:"
                 " %s\n",
                 control_queue_name, failure.reason.c_str());
    status = 4;
  } catch (const output_failure& failure) {
    std::fprintf(stderr, "control_listen: cannot write to standard output: %s\n",
                 std::strerror(failure.error));
    status = 1;
  } catch (const ipc::interprocess_exception& failure) {
    if (failure.get_error_code() == ipc::already_exists_error) {
      std::fprintf(stderr,
                   "control_listen: a queue \"%s\" exists already; --replace takes it over\n",
                   control_queue_name);
      status = 2;
    } else {
      std::fprintf(stderr, "control_listen: the queue \"%s\" failed: %s\n", control_queue_name,
                   failure.what());
      status = 3;
    }
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "control_listen: %s\n", failure.what());
    status = 3;
  }
  stop_completed();
  return status;
}

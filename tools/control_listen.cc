// A small control receiver for trying the sender: creates the queue, prints every message it
// takes out, and removes the queue when it ends.
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <io.h>
#define read _read
#define STDIN_FILENO 0
#else
#include <unistd.h>
#endif

#include <boost/interprocess/ipc/message_queue.hpp>

#include "channel/control_channel.h"
#include "channel/library_types.h"
#include "channel/queue_lock.h"
#include "channel/storage_owner.h"
#include <boost/interprocess/mapped_region.hpp>
#include "tools/inspect_queue.h"
#include "tools/shared_memory_space.h"
#include "tools/standard_input.h"

namespace {

namespace ipc = boost::interprocess;

volatile std::sig_atomic_t stop_requested = 0;

void request_stop(int) { stop_requested = 1; }

struct listen_options {
  std::size_t max_size = sizeof(control_message);
  std::size_t capacity = 16;
  std::size_t count = 0;  // 0: until stopped
  bool step = false;
  bool replace = false;
  bool help = false;
  bool inspect = false;
};

const char usage[] =
    "usage: control_listen [--max-size BYTES] [--capacity MESSAGES] [--count N] [--step]"
    " [--replace] [--help]\n"
    "       control_listen --inspect\n"
    "  --max-size BYTES     largest message the queue takes (default 8)\n"
    "  --capacity MESSAGES  messages the queue holds at once (default 16)\n"
    "  --count N            stop after N messages (default: until SIGINT or SIGTERM)\n"
    "  --step               take one message per line read on standard input; end of input"
    " stops\n"
    "  --replace            remove an existing queue \"zenq_control\" first\n"
    "  --help               print this and exit\n"
    "  --inspect            look at the existing queue without changing it, say what it is and\n"
    "                       whether a sender of this build would store into it: exit 0 it\n"
    "                       would, 2 there is no queue, 3 it would not\n"
    "The whole queue may take at most 1 GiB and no more than the shared memory free.\n"
    "Exit status: 0 stopped, 2 a queue exists already, 3 the queue failed, 4 --replace cannot\n"
    "remove the existing queue, 64 bad usage or a queue too large to build.\n";

// An empty queue is looked at again after these pauses, doubling from the first to the longest.
constexpr std::chrono::milliseconds first_pause(1), longest_pause(10);

// The most storage a queue may take.
constexpr std::size_t largest_queue_size = std::size_t{1} << 30;

bool read_size(const char* text, std::size_t& size) {
  const char* end = text + std::strlen(text);
  const auto result = std::from_chars(text, end, size);
  return result.ec == std::errc() && result.ptr == end && *text != 0;
}

bool read_options(int argc, char** argv, listen_options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    const bool has_value = i + 1 < argc;
    if (option == "--help") {
      options.help = true;
    } else if (option == "--inspect" && argc == 2) {
      options.inspect = true;
    } else if (option == "--step") {
      options.step = true;
    } else if (option == "--replace") {
      options.replace = true;
    } else if (option == "--max-size" && has_value) {
      if (!read_size(argv[++i], options.max_size) || options.max_size == 0) return false;
    } else if (option == "--capacity" && has_value) {
      if (!read_size(argv[++i], options.capacity) || options.capacity == 0) return false;
    } else if (option == "--count" && has_value) {
      if (!read_size(argv[++i], options.count)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Whether a queue of the requested shape can be built: its storage fits in 1 GiB and in the
// space free for shared memory. Says why not on standard error.
bool queue_can_be_built(const listen_options& options) {
  // Each message costs its bytes and less than 64 more (its header, its index entry and
  // alignment), so within these bounds get_mem_size cannot overflow.
  const std::size_t per_message_bound = 64;
  if (options.max_size > largest_queue_size ||
      options.capacity >
          std::numeric_limits<std::size_t>::max() / 2 / (options.max_size + per_message_bound)) {
    std::fprintf(stderr,
                 "control_listen: a queue of %zu messages of up to %zu bytes would take more"
                 " than 1 GiB, the most allowed\n",
                 options.capacity, options.max_size);
    return false;
  }
  // The size message_queue::get_mem_size gives, which Boost 1.74 keeps private: it forwards here.
  const std::size_t size =
      queue_layout::queue_header::get_mem_size(options.max_size, options.capacity);
  if (size > largest_queue_size) {
    std::fprintf(stderr,
                 "control_listen: a queue of %zu messages of up to %zu bytes would take %zu"
                 " bytes, more than 1 GiB, the most allowed\n",
                 options.capacity, options.max_size, size);
    return false;
  }
  const auto space = find_shared_memory_space();
  if (space && size > space->free_bytes) {
    std::fprintf(stderr,
                 "control_listen: a queue of %zu messages of up to %zu bytes would take %zu"
                 " bytes, more than the %ju bytes free in %s\n",
                 options.capacity, options.max_size, size, space->free_bytes,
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

// The listener's queue, with a view of its header for looks at its lock. The library's queue
// cannot be moved, so it is made in place by `create`.
struct listener_queue {
  template <typename queue_maker>
  explicit listener_queue(const queue_maker& create)
      : queue(create()),
        storage(ipc::open_only, control_queue_name, ipc::read_write),
        view(storage) {}

  ipc::message_queue queue;
  ipc::shared_memory_object storage;
  queue_header_view view;
  hold_watch lock_watch;
};

void print_banner(const listen_options& options) {
  std::printf("listening on \"%s\": max size %zu, capacity %zu\n", control_queue_name,
              options.max_size, options.capacity);
  std::fflush(stdout);
}

// Whether the queue's lock is free, so that a receive will not wait on it. Sets `holder_died`
// when the lock's holder died (a robust lock says so; a plain one stays held at every look for
// 2 s): then nobody can ever use the queue again.
bool lock_is_free_for_receive(listener_queue& current, bool& holder_died) {
  try {
    const bool free = queue_lock_is_free(current.view.header());
    if (free) {
      current.lock_watch.found_free();
      holder_died = false;
    } else {
      holder_died = current.lock_watch.held_too_long(std::chrono::steady_clock::now());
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
  const auto got = read(STDIN_FILENO, bytes, sizeof bytes);
  if (got > 0) {
    input.lines += static_cast<std::size_t>(std::count(bytes, bytes + got, '\n'));
  } else if (got == 0 || errno != EINTR) {
    input.ended = true;
  }
}

// Waits for one line on standard input. False at its end or when a stop is requested.
bool wait_for_step(step_input& input) {
  while (!stop_requested && !input.ended && input.lines == 0) read_step_input(input);
  if (stop_requested || input.ended) return false;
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
  std::fflush(stdout);
}

// A queue that --replace could not remove, with the system's reason.
struct cannot_replace {
  std::string reason;
};

void install_stop_handlers() {
#ifdef _WIN32
  std::signal(SIGINT, request_stop);
  std::signal(SIGTERM, request_stop);
#else
  struct sigaction action {};
  action.sa_handler = request_stop;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no restart: a blocked read must return
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
#endif
}

// Creates the queue and takes messages out of it until told to stop. Sets `queue_created` once
// the queue exists, so that it is removed however the listener ends.
// Throws cannot_replace when --replace cannot remove an existing queue, and
// ipc::interprocess_exception when the queue fails.
int listen(const listen_options& options, bool& queue_created) {
  // Allocated before the queue exists, so that a failure leaves nothing behind.
  std::vector<unsigned char> buffer;
  try {
    buffer.resize(options.max_size);
  } catch (const std::exception&) {
    std::fprintf(stderr, "control_listen: no memory for a message buffer of %zu bytes\n",
                 options.max_size);
    return 3;
  }
  // The reason is taken at once; a queue that was not there is no failure.
  const bool removed = options.replace && ipc::message_queue::remove(control_queue_name);
  const int removal_error = ipc::system_error_code();
  std::optional<listener_queue> current;
  current.emplace([&] {
    try {
      return create_queue(options);
    } catch (const ipc::interprocess_exception& failure) {
      if (!options.replace || failure.get_error_code() != ipc::already_exists_error) throw;
      const ipc::interprocess_exception reason{ipc::error_info(removed ? 0 : removal_error),
                                               "it is still there after its removal"};
      if (reason.get_error_code() == ipc::security_error) {
        throw cannot_replace{refused_removal_reason(control_queue_name, reason.what())};
      }
      throw cannot_replace{reason.what()};
    }
  });
  queue_created = true;
  print_banner(options);

  step_input input;
  std::size_t taken = 0;
  while (!stop_requested && (options.count == 0 || taken < options.count)) {
    if (options.step && !wait_for_step(input)) break;
    ipc::message_queue::size_type length = 0;
    unsigned priority = 0;
    // The queue is polled, never waited on: a receive that waits on the queue's condition while
    // a holder of the robust lock dies never returns, as the library retries that wait for ever.
    // Short pauses, so that messages are printed soon and a stop request is seen soon.
    for (auto pause = first_pause; !stop_requested; pause = std::min(pause * 2, longest_pause)) {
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
        ipc::message_queue::remove(control_queue_name);
        current.emplace([&] { return create_queue(options); });
        print_banner(options);
        continue;
      }
      // The end of the input stops a step at once, even while no message comes.
      if (options.step && standard_input_ready()) {
        read_step_input(input);
        if (input.ended) break;
      }
      std::this_thread::sleep_for(pause);
    }
  }
  // Read without the lock, which may be held by a process that died.
  std::printf("stopped: %zu messages left in the queue\n",
              static_cast<std::size_t>(current->view.header().m_cur_num_msg));
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  listen_options options;
  if (!read_options(argc, argv, options)) {
    std::fputs(usage, stderr);
    return 64;
  }
  if (options.help) {
    std::fputs(usage, stdout);
    return 0;
  }
  if (options.inspect) return inspect_queue(stdout);
  if (!queue_can_be_built(options)) return 64;
  install_stop_handlers();
  int status = 0;
  bool queue_created = false;
  try {
    status = listen(options, queue_created);
  } catch (const cannot_replace& failure) {
    std::fprintf(stderr,
                 "control_listen: --replace cannot remove the queue \"%s\" that exists already:"
                 " %s\n",
                 control_queue_name, failure.reason.c_str());
    return 4;
  } catch (const ipc::interprocess_exception& failure) {
    if (failure.get_error_code() == ipc::already_exists_error) {
      std::fprintf(stderr,
                   "control_listen: a queue \"%s\" exists already; --replace takes it over\n",
                   control_queue_name);
      return 2;
    }
    std::fprintf(stderr, "control_listen: the queue \"%s\" failed: %s\n", control_queue_name,
                 failure.what());
    status = 3;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "control_listen: %s\n", failure.what());
    status = 3;
  }
  if (queue_created) ipc::message_queue::remove(control_queue_name);
  return status;
}

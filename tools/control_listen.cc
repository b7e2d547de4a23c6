// A small control receiver for trying the sender: creates the queue, prints every message it
// takes out, and removes the queue when it ends.
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <io.h>
#define read _read
#define STDIN_FILENO 0
#else
#include <unistd.h>
#endif

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/interprocess/ipc/message_queue.hpp>

#include "channel/control_channel.h"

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
};

const char usage[] =
    "usage: control_listen [--max-size BYTES] [--capacity MESSAGES] [--count N] [--step]"
    " [--replace]\n"
    "  --max-size BYTES     largest message the queue takes (default 8)\n"
    "  --capacity MESSAGES  messages the queue holds at once (default 16)\n"
    "  --count N            stop after N messages (default: until SIGINT or SIGTERM)\n"
    "  --step               take one message per line read on standard input; end of input"
    " stops\n"
    "  --replace            remove an existing queue \"zenq_control\" first\n";

bool read_size(const char* text, std::size_t& size) {
  const char* end = text + std::strlen(text);
  const auto result = std::from_chars(text, end, size);
  return result.ec == std::errc() && result.ptr == end && *text != 0;
}

bool read_options(int argc, char** argv, listen_options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    const bool has_value = i + 1 < argc;
    if (option == "--step") {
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

// Waits for one line on standard input. False at its end or when a stop is requested.
bool wait_for_step() {
  char byte;
  while (!stop_requested) {
    const auto got = read(STDIN_FILENO, &byte, 1);
    if (got == 1 && byte == '\n') return true;
    if (got == 0 || (got < 0 && errno != EINTR)) return false;
  }
  return false;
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

int listen(const listen_options& options) {
  if (options.replace) ipc::message_queue::remove(control_queue_name);
  ipc::message_queue queue(ipc::create_only, control_queue_name, options.capacity,
                           options.max_size);
  std::printf("listening on \"%s\": max size %zu, capacity %zu\n", control_queue_name,
              options.max_size, options.capacity);
  std::fflush(stdout);

  std::vector<unsigned char> buffer(options.max_size);
  std::size_t taken = 0;
  while (!stop_requested && (options.count == 0 || taken < options.count)) {
    if (options.step && !wait_for_step()) break;
    ipc::message_queue::size_type length = 0;
    unsigned priority = 0;
    // Short waits, so that a stop request is seen soon.
    while (!stop_requested) {
      const auto deadline =
          boost::posix_time::microsec_clock::universal_time() + boost::posix_time::milliseconds(50);
      if (queue.timed_receive(buffer.data(), buffer.size(), length, priority, deadline)) {
        print_message(buffer.data(), length, priority);
        ++taken;
        break;
      }
    }
  }
  std::printf("stopped: %zu messages left in the queue\n",
              static_cast<std::size_t>(queue.get_num_msg()));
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
  install_stop_handlers();
  int status = 0;
  try {
    status = listen(options);
  } catch (const ipc::interprocess_exception& failure) {
    if (failure.get_error_code() == ipc::already_exists_error) {
      std::fprintf(stderr,
                   "control_listen: a queue \"%s\" exists already; --replace takes it over\n",
                   control_queue_name);
      return 2;
    }
    std::fprintf(stderr, "control_listen: %s\n", failure.what());
    status = 3;
  }
  ipc::message_queue::remove(control_queue_name);
  return status;
}

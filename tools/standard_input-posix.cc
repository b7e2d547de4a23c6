#include "tools/standard_input.h"

#include <poll.h>
#include <unistd.h>

// A hang-up, an error or a closed descriptor counts too: the read then ends or fails at once.
bool standard_input_ready() {
  pollfd input{STDIN_FILENO, POLLIN, 0};
  return ::poll(&input, 1, 0) > 0;
}

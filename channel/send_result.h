#pragma once

// How a send ended.
enum class send_status { stored, no_queue, queue_failure };

struct send_result {
  send_status status = send_status::stored;
  // Why nothing was stored, as a line for the user; empty once stored. It lives until the next
  // send.
  const char* reason = "";
};

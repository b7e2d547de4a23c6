#pragma once

// How the listener is asked to stop, and how it waits for a line of standard input without
// missing such a request. Implemented once per platform; nothing here throws.
//
// On Linux SIGINT, SIGTERM and SIGHUP (its terminal closed) ask for a stop, and SIGPIPE is
// ignored, so that a reader that went away shows as a failed write. On Windows every console
// control event does: Ctrl+C, Ctrl+Break, the console window closed, log-off and shutdown; the
// last three end the process once the handler returns, so the handler returns only when the
// listener says that it is done (or the system's grace of about 5 s runs out).

// Installs the handlers. Called once, before the queue is made.
void install_stop_handlers();

// Whether a stop has been asked for.
bool stop_requested();

// Waits until standard input can be read without waiting (it holds bytes, has ended or failed),
// on Linux also until standard output's reader has gone (see standard_output.h), or until a stop
// is asked for; true in the first cases. A stop asked for at any moment, also just
// before the wait, ends it.
bool wait_for_input_unless_stopped();

// Reads from standard input as read(2) does, into `bytes`: the count read, 0 at its end, -1 on
// a failure (errno says which; EINTR when a stop cut the read short).
long read_standard_input(char* bytes, unsigned size);

// Tells a waiting handler that the listener is done: its queue is gone. Called as the last act.
void stop_completed();

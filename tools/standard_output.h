#pragma once

// Whether standard output's reader has gone, seen without writing: on Linux a pipe or socket whose
// reading end was closed (poll reports an error or a hang-up on it), or a terminal hung up. On
// Windows a pipe shows that only to a write, so this is always false there and the listener finds
// out at its next line. Implemented once per platform; throws nothing.
bool standard_output_reader_left();

#include "tools/standard_output.h"

// An anonymous pipe tells its writer nothing of its reader until a write fails with
// ERROR_NO_DATA, so the reader's leaving is seen at the listener's next line.
bool standard_output_reader_left() { return false; }

#pragma once

// Whether a read of standard input would return at once: it holds bytes, it has ended, or it
// cannot be read. False while it stays open with nothing to read, and for a console, whose end
// shows only to a read. Implemented once per platform; takes nothing from the input and throws
// nothing.
bool standard_input_ready();

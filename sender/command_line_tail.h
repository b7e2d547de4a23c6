#pragma once


// Whether a byte of the command line's code page starts a double-byte character.
using lead_byte_test = bool (*)(unsigned char byte);

// Returns where the tail of a raw command line starts: past the program name, which may be
// quoted, and past every separator (bytes 0x01 to 0x20) after it. There is no escape character.
// The tail runs to the terminating zero byte, unsplit and unchanged. A null line has an empty
// tail. The scan never passes the terminating zero byte.
const char* command_line_tail(const char* command_line, lead_byte_test is_lead_byte);

// Forms the tail where the platform gives only the arguments: those after the program name,
// joined by single spaces. Where they lie one after another, as Linux lays them out, they are
// joined where they lie, each zero byte between them becoming a space; otherwise the text is
// formed in memory taken from malloc and never given back, as the process ends after its one
// run. Returns null when there is no memory for it. Throws nothing.
const char* tail_from_arguments(int argument_count, char** arguments);

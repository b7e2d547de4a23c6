#pragma once

// What an entry that is given its arguments already split calls: forms the tail from them and
// returns run_sender's status for it. A failed allocation while forming the tail is
// status_unreadable_value, silently, as the text cannot be read. Throws nothing.
int run_entry_from_arguments(int argument_count, char** arguments);

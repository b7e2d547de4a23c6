#pragma once

// The receivers' wake-up after a store, acted on where the queue's conditions lie in the storage's
// mapping: by this program's own code on the library's emulated conditions (Windows), by the
// machine's own C library on the system's conditions (Linux). Implemented once per platform.

// Whether a copy of the header's receive condition is one that this program can drive. Where the
// library emulates its conditions (Windows), the wake-up is this program's own code on their
// words, which must be such as the library leaves them. Where the system's C library keeps them
// (Linux), they are its business alone, and any is taken: their layout changes with the C
// library's updates, and a receiver changes them as it wakes, at moments no copy can tell.
bool receive_condition_is_known(const unsigned char* header_copy);

// Whether a wake-up given to the receivers earlier is still pending, from one look at the words
// of `header`, the queue header in the mapping. Where the library emulates
// conditions (Windows), a notify waits for the previous one to be taken, so a receiver that died
// while it waited leaves a wake-up pending for ever. Always false where the system's own
// conditions are used.
bool receive_wake_up_pending(const unsigned char* header);

// Wakes one receiver waiting for a message, with the lock already released. A wake-up that does
// not end within 2 s is given up, leaving nothing held. Unless the sender ends right after it
// (`then_ends`), what the wake-up's bound used of the process's signals is put back.
void wake_receiver(unsigned char* header, bool then_ends);

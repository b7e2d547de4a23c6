// The sender's code is built without exceptions: an exception that the C++ runtime raised in it
// (std::bad_alloc, say, while the waiting line names its files) could only end the process, as
// std::terminate does. These take the place of the runtime's own exception memory, which reserves
// an emergency pool from the heap as the program starts, on every run, for exceptions that the
// sender never catches. Linked into the sender alone.
#include <cstddef>
#include <cstdlib>

extern "C" {

void* __cxa_allocate_exception(std::size_t) noexcept { std::abort(); }
void __cxa_free_exception(void*) noexcept {}
void* __cxa_allocate_dependent_exception() noexcept { std::abort(); }
void __cxa_free_dependent_exception(void*) noexcept {}

}  // extern "C"

namespace __gnu_cxx {

// Frees the emergency pool for memory checkers; there is none.
void __freeres() {}

}  // namespace __gnu_cxx

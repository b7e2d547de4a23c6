// The sender's code is built without exceptions: an exception that the C++ runtime raised in it
// (std::bad_alloc, say, while the waiting line names its files) could only end the process, as
// std::terminate does. These take the place of the runtime's own exception memory, which reserves
// an emergency pool from the heap as the program starts, on every run, for exceptions that the
// sender never catches. Linked into the sender alone, and built without exceptions itself.
//
// The rest keeps the runtime's exception support out of the program altogether: the allocation,
// the string code and the library's error calls that the waiting line uses would otherwise link
// in the unwinder, the exception classes, the demangler and a random device. Linked against the
// system's shared C library, each of those costs the dynamic loader, on every run, symbols,
// symbol versions and relocations to resolve: about 10,000 instructions in all.
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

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

// Memory that cannot be had ends the process, as the runtime's std::bad_alloc would here.
void* operator new(std::size_t size) {
  void* memory = std::malloc(size != 0 ? size : 1);
  if (memory == nullptr) std::abort();
  return memory;
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace std {

// What the library's inline code calls where it would throw; each could only end the process.
void __throw_bad_alloc() { std::abort(); }
void __throw_length_error(const char*) { std::abort(); }
void __throw_logic_error(const char*) { std::abort(); }
void __throw_out_of_range_fmt(const char*, ...) { std::abort(); }

// The string's code built here, without exceptions, in place of the library's copy, which is
// built with them and so brings in the unwinder for the handlers it holds.
template class __cxx11::basic_string<char>;

}  // namespace std

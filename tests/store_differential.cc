// Runs the sender's store against the library's send from the same storage states, in the build
// it is part of: prints what differed and exits 1, or exits 0 when the bytes agree everywhere.
#include <cstdio>
#include <exception>

#include "store_differential.h"

int main() {
  try {
    const auto found = store_differential::differences();
    for (const auto& difference : found) std::printf("%s\n", difference.c_str());
    return found.empty() ? 0 : 1;
  } catch (const std::exception& failure) {
    std::printf("failed: %s\n", failure.what());
    return 2;
  }
}

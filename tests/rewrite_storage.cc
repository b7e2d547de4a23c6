// Rewrites an existing queue's storage again and again, as a hostile peer that shares it would,
// until killed:  rewrite_storage entries|size [NAME]  (NAME defaults to "zenq_control").
// entries: the index entries and the first position, set to any value, pointing into the header,
// far outside the storage or anywhere; size: the storage cut to a few bytes and made whole again.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "channel/queue_header.h"

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string path = std::string("/dev/shm/") + (argc > 2 ? argv[2] : "zenq_control");
  const int storage = ::open(path.c_str(), O_RDWR);
  struct stat status;
  if (storage < 0 || ::fstat(storage, &status) != 0 || (mode != "entries" && mode != "size")) {
    std::fprintf(stderr, "usage: rewrite_storage entries|size [NAME]\n");
    return 64;
  }
  const auto size = static_cast<std::size_t>(status.st_size);
  auto* bytes = static_cast<unsigned char*>(
      mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, storage, 0));
  if (bytes == MAP_FAILED) return 1;
  const std::size_t index = queue_layout::header_offset + queue_layout::header_size;
  std::uint64_t seed = 88172645463325252u;
  const auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  const std::string whole(reinterpret_cast<const char*>(bytes), size);
  std::printf("rewriting\n");
  std::fflush(stdout);
  for (;;) {
    if (mode == "size") {
      // The set-up word stays, so that senders go on to map what is left.
      if (::ftruncate(storage, static_cast<off_t>(4 + next() % 60)) != 0 ||
          ::ftruncate(storage, static_cast<off_t>(size)) != 0 ||
          ::pwrite(storage, whole.data(), size, 0) != static_cast<ssize_t>(size)) {
        return 1;
      }
      usleep(static_cast<useconds_t>(next() % 300));
      continue;
    }
    // An entry pointing back into the header, into a slot, far away, or anywhere at all.
    const std::size_t entry = index + (next() % 4) * sizeof(std::uintptr_t);
    const std::uintptr_t targets[] = {
        static_cast<std::uintptr_t>(queue_layout::header_offset) - entry,
        static_cast<std::uintptr_t>(next() % size) - entry,
        static_cast<std::uintptr_t>(1) << 40,
        static_cast<std::uintptr_t>(next()),
    };
    const std::uintptr_t offset = targets[next() % 4];
    std::memcpy(bytes + entry, &offset, sizeof offset);
    if (next() % 8 == 0) {
      const std::size_t first = next() % 8;
      std::memcpy(bytes + queue_layout::header_offset + queue_layout::field::first, &first,
                  sizeof first);
    }
  }
}

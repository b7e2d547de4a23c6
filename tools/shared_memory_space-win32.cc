#include "tools/shared_memory_space.h"

#include <filesystem>
#include <system_error>

#include <boost/interprocess/detail/shared_dir_helpers.hpp>

// On Windows the library keeps each queue as a file in a folder of its own, named after the boot
// id. That folder may not exist before the first queue, so the space is asked of the nearest
// folder above it that does: it lies on the same volume.
std::optional<shared_memory_space> find_shared_memory_space() {
  try {
    std::string folder;
    boost::interprocess::ipcdetail::get_shared_dir(folder);
    std::error_code error;
    std::filesystem::path existing = folder;
    while (!std::filesystem::is_directory(existing, error) && existing.has_relative_path()) {
      existing = existing.parent_path();
    }
    const auto space = std::filesystem::space(existing, error);
    if (error) return std::nullopt;
    return shared_memory_space{folder, space.available};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

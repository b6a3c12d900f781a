/*
 * Finds a data file from the place of the running program, not from the current directory, and
 * throws an Error if the program's path cannot be read or the result is no regular file.
 */
#include "vboard/data.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "vboard/error.h"

namespace vb {

std::string data_file(std::string_view relative) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path program = fs::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error(fmt::format("/proc/self/exe: cannot find the running program, and so its data: {}", ec.message()));
  const fs::path folder = program.parent_path();
  const fs::path path = (folder / TOUCHKEY_DATA_FROM_BIN / relative).lexically_normal();
  if (!fs::is_regular_file(path, ec)) {
    throw Error(fmt::format("{}: no such file; the tools find their data in {} from their own folder ({})", path.string(),
                            TOUCHKEY_DATA_FROM_BIN, folder.string()));
  }
  // In the build tree the data are links: name the file they lead to.
  const fs::path target = fs::canonical(path, ec);
  // Resolving links only improves the name: if it fails, the path already checked above is
  // returned.
  return ec ? path.string() : target.string();
}

}  // namespace vb

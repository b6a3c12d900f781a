#pragma once

#include <string>
#include <string_view>

namespace vb {

// A file of the tools' data: the page assets (report/), the scenarios (scenarios/)
// and the demo image (touchkey.elf). They live in share/touchkey beside the bin
// folder of the running program (/usr/bin/tk-vboard reads /usr/share/touchkey),
// wherever the tools are installed or unpacked; the build tree prepares the same
// folder beside its own programs, linked to the sources and the firmware build.
// Throws vb::Error naming the path when there is no such file.
std::string data_file(std::string_view relative);

}  // namespace vb

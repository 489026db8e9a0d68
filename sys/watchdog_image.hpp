// Where a server's watchdog runs from, and the sealed memory files that
// spawn() hands it. From a sealed memory file while that may be run: it loads
// nothing of what this process has loaded, and it is always the image of this
// build, even after an update has replaced the program on disk. Where memory
// files may not be run, from a copy in a folder of the user's own (see
// set_watchdog_folder), checked against the image before each use and run
// through the descriptor that was checked.
#pragma once

#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace lumevra::watchdog {

// What to run the watchdog from: a path through this process's descriptor
// table, and the descriptor to close once the spawn is done (-1: none). For
// the copy on disk, that descriptor is the copy's and `copy` its path.
struct ImageToRun {
    std::string path;
    int close_after = -1;
    std::string copy;
};

Result<ImageToRun> image_to_run();

// Why the copy on disk could not be run, given the spawn's errno: its path,
// the system's text and, where its file system is mounted noexec, that
// programs may not be run there.
std::string cannot_run(const ImageToRun& copy, int spawn_error);

// Whether a spawn's failure says that a memory file may be made but not run
// (a policy to that effect); the copy on disk serves from then on.
bool refuse_memory_image(int spawn_error);

// A new memory file holding exactly `bytes`, sealed against any change and
// never runnable: what the watchdog reads is exactly what was written.
Result<int> sealed_data_file(const char* name, std::string_view bytes);

}  // namespace lumevra::watchdog

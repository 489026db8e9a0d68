// What the rest of the program needs of the thumbnail and waveform engines.
#pragma once

#include <filesystem>

#include "app/dispatcher.hpp"
#include "sys/error.hpp"
#include "sys/task_pool.hpp"

namespace lumevra::media {

// Adds the thumbnail, waveform and purge commands to the table.
void register_media_commands(Dispatcher& dispatcher);

// The start-up hook's engine step: given the application cache folder (or the
// reason it could not be resolved) and the ffmpeg path, creates the cache
// folders and the two engines once, and logs what it did. The files that
// runs of a killed launcher left in the folders are removed on `background`,
// or before it returns when none is given.
void create_engines(const Result<std::filesystem::path>& cache_dir, const std::filesystem::path& ffmpeg,
                    TaskPool* background = nullptr);

// The exit's engine step, and a relaunch's before the program is replaced:
// ends every ffmpeg run of both engines and waits for them (a few seconds at
// most), and removes the partial files of this process; requests still
// waiting are answered that the launcher is exiting.
void stop_engines();

// A relaunch that could not replace the program: the engines run ffmpeg again.
void resume_engines();

}  // namespace lumevra::media

// What the rest of the program needs of the thumbnail and waveform engines.
#pragma once

#include <filesystem>

#include "app/dispatcher.hpp"
#include "sys/error.hpp"

namespace lumevra::media {

// Adds the thumbnail, waveform and purge commands to the table.
void register_media_commands(Dispatcher& dispatcher);

// The start-up hook's engine step: given the application cache folder (or the
// reason it could not be resolved) and the ffmpeg path, creates the cache
// folders and the two engines once, and logs what it did.
void create_engines(const Result<std::filesystem::path>& cache_dir, const std::filesystem::path& ffmpeg);

}  // namespace lumevra::media

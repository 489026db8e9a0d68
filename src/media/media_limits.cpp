// The product's limits of an ffmpeg run, alone in this file: a test build of
// the program links a file of its own that defines them shorter, and then
// this one is never taken from the library.
#include "media/ffmpeg_run.hpp"

namespace lumevra::media {

const MediaLimits kMediaLimits{std::chrono::seconds(30), std::chrono::minutes(10)};

}  // namespace lumevra::media

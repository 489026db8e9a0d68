// The five media commands, registered with a way to find their engines: the
// program passes the process-wide slots; tests may pass engines of their own.
#pragma once

#include <functional>

#include "app/dispatcher.hpp"
#include "media/thumb_engine.hpp"
#include "media/waveform_engine.hpp"

namespace lumevra::media {

struct EngineLookup {
    std::function<ThumbEngine*()> thumbs;
    std::function<WaveformEngine*()> waveforms;
};

inline constexpr const char* kThumbNotInitialised = "thumb engine not initialised";
inline constexpr const char* kWaveformNotInitialised = "waveform engine not initialised";

void register_thumb_commands(Dispatcher& dispatcher, std::function<ThumbEngine*()> engine);
void register_waveform_commands(Dispatcher& dispatcher, std::function<WaveformEngine*()> engine);
void register_media_commands(Dispatcher& dispatcher, const EngineLookup& engines);

}  // namespace lumevra::media

// The process-wide engine slots THUMB_ENGINE and WAVEFORM_ENGINE: empty at
// start, set at most once (the first engine stored stays), never emptied, so
// readers reach a stored engine without a lock.
#pragma once

#include <memory>

#include "media/thumb_engine.hpp"
#include "media/waveform_engine.hpp"

namespace lumevra::media {

// The engine, or nullptr while the slot is empty.
ThumbEngine* thumb_engine();
WaveformEngine* waveform_engine();

// Stores the engine unless the slot already holds one, in which case the
// given engine is discarded. True when it was stored.
bool store_thumb_engine(std::unique_ptr<ThumbEngine> engine);
bool store_waveform_engine(std::unique_ptr<WaveformEngine> engine);

}  // namespace lumevra::media

#include "media/engine_slots.hpp"

#include <atomic>

namespace lumevra::media {

namespace {

// Engines once stored live until the process ends; they are never freed, so
// a command that read the slot can use its engine without holding anything.
std::atomic<ThumbEngine*> g_thumb_engine{nullptr};
std::atomic<WaveformEngine*> g_waveform_engine{nullptr};

template <typename Engine>
bool store_once(std::atomic<Engine*>& slot, std::unique_ptr<Engine> engine) {
    Engine* expected = nullptr;
    if (!slot.compare_exchange_strong(expected, engine.get())) return false;
    // The slot owns it from here on, for the rest of the process.
    Engine* stored = engine.release();
    return stored != nullptr;
}

}  // namespace

ThumbEngine* thumb_engine() { return g_thumb_engine.load(std::memory_order_acquire); }
WaveformEngine* waveform_engine() { return g_waveform_engine.load(std::memory_order_acquire); }

bool store_thumb_engine(std::unique_ptr<ThumbEngine> engine) { return store_once(g_thumb_engine, std::move(engine)); }
bool store_waveform_engine(std::unique_ptr<WaveformEngine> engine) {
    return store_once(g_waveform_engine, std::move(engine));
}

}  // namespace lumevra::media

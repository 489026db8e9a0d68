/*
 * Wires the engines into the program: commands find them through the process-wide slots, start-up
 * stores one of each under the cache folder, and exit or a failed relaunch stops or resumes
 * whichever engines were stored.
 */
#include "media/media_setup.hpp"

#include "media/cache_file.hpp"
#include "media/engine_slots.hpp"
#include "media/media_commands.hpp"
#include "sys/fs.hpp"
#include "sys/log.hpp"

namespace lumevra::media {

void register_media_commands(Dispatcher& dispatcher) {
    // The slot getters are passed rather than the engines; the thumbnail commands call the getter
    // on each request, so an engine stored after registration is still found.
    register_media_commands(dispatcher, EngineLookup{thumb_engine, waveform_engine});
}

void create_engines(const Result<std::filesystem::path>& cache_dir, const std::filesystem::path& ffmpeg,
                    TaskPool* background) {
    // Without a cache folder neither engine is stored and no leftovers are removed.
    if (!cache_dir) {
        log_warn(kLogTarget, "[thumb/waveform] app_cache_dir unavailable: {}", cache_dir.error().describe());
        return;
    }
    // A folder that cannot be created now is tried again by the first extraction.
    std::filesystem::path thumbs = *cache_dir / "thumbs";
    drop_fallback(create_dir_all(thumbs), kLogTarget, "[thumb] cannot create {}", thumbs.string());
    store_thumb_engine(std::make_unique<ThumbEngine>(thumbs, ffmpeg));
    log_info(kLogTarget, "[thumb] engine initialised");

    std::filesystem::path waveforms = *cache_dir / "waveforms";
    drop_fallback(create_dir_all(waveforms), kLogTarget, "[waveform] cannot create {}", waveforms.string());
    store_waveform_engine(std::make_unique<WaveformEngine>(waveforms, ffmpeg));
    log_info(kLogTarget, "[waveform] engine initialised");

    // What a launcher that was killed mid-run left: files it was writing.
    auto remove = [thumbs, waveforms] {
        remove_leftovers(thumbs);
        remove_leftovers(waveforms);
    };
    if (background) background->spawn(remove);
    else remove();
}

void stop_engines() {
    size_t ended = 0;
    // Both engines are stopped even when the first ended no runs; the sum is logged only when it
    // is above zero.
    if (ThumbEngine* thumbs = thumb_engine()) ended += thumbs->stop();
    if (WaveformEngine* waves = waveform_engine()) ended += waves->stop();
    if (ended > 0) log_info(kLogTarget, "[thumb/waveform] ended {} ffmpeg runs at exit", ended);
}

void resume_engines() {
    if (ThumbEngine* thumbs = thumb_engine()) thumbs->resume();
    if (WaveformEngine* waves = waveform_engine()) waves->resume();
}

}  // namespace lumevra::media

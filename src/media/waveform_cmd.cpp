/*
 * Registers the waveform commands on a dispatcher: a deferred extract that checks its arguments
 * and the engine, then answers from the engine's callback, and a synchronous purge. The engine is
 * looked up through `engine` on each call, so a null answer yields kWaveformNotInitialised.
 */
#include <fmt/format.h>

#include "app/app.hpp"
#include "media/media_commands.hpp"

namespace lumevra::media {

void register_waveform_commands(Dispatcher& d, std::function<WaveformEngine*()> engine) {
    d.add_deferred("waveform_extract", [engine](App&, const ArgDecoder& args, Reply reply) {
        auto src = args.string("src");
        if (!src) return reply.err(src.error().message());
        auto buckets = args.u32_or("buckets", kDefaultBuckets);
        if (!buckets) return reply.err(buckets.error().message());
        WaveformEngine* e = engine();
        if (!e) return reply.err(kWaveformNotInitialised);
        const uint32_t b = *buckets;
        // WaveformEngine::extract_async expects buckets already checked, so the 4 to 4096 range is
        // enforced here.
        if (b < kMinBuckets || b > kMaxBuckets)
            return reply.err(fmt::format("buckets out of range ({}..={}): {}", kMinBuckets, kMaxBuckets, b));
        // A copy for the answer text, since `src` itself is moved into extract_async.
        std::string name = *src;
        e->extract_async(std::move(src).value(), b,
                         [reply, name = std::move(name), b](Result<WaveformEngine::Values> r) {
                             if (r) reply.ok(json_verbatim(waveform_result_text(name, b, *r)));
                             else reply.err(r.error().message());
                         });
    });

    d.add("waveform_purge", CommandKind::Sync, [engine](App&, const ArgDecoder&) -> Result<json> {
        WaveformEngine* e = engine();
        if (!e) return Error(kWaveformNotInitialised);
        if (auto st = e->purge(); !st) return std::move(st).error();
        // Success answers JSON null.
        return json(nullptr);
    });
}

void register_media_commands(Dispatcher& d, const EngineLookup& engines) {
    register_thumb_commands(d, engines.thumbs);
    register_waveform_commands(d, engines.waveforms);
}

}  // namespace lumevra::media

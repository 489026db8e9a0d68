// WaveformEngine: a sound track decoded by ffmpeg to 8 kHz mono PCM and
// reduced to peak buckets between 0 and 1, cached in the memo and as a blob
// of little-endian 32-bit floats in the waveform cache folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media/cache_file.hpp"
#include "media/fair_semaphore.hpp"
#include "media/ffmpeg_run.hpp"
#include "media/media_core.hpp"
#include "media/memo.hpp"
#include "media/pcm_buffer.hpp"
#include "sys/error.hpp"

namespace lumevra::media {

inline constexpr uint32_t kDefaultBuckets = 240;
inline constexpr uint32_t kMinBuckets = 4;
inline constexpr uint32_t kMaxBuckets = 4096;
inline constexpr unsigned kPcmSampleRate = 8000;
inline constexpr float kPeakRmsFactor = 1.4142135f;
inline constexpr float kSilenceFloor = 1e-6f;

struct WaveformKey {
    std::string src;
    uint32_t buckets = 0;
    bool operator==(const WaveformKey&) const = default;
};

struct WaveformKeyHash {
    size_t operator()(const WaveformKey& k) const;
};

// The key text "{src}|{buckets}" and the blob name "{md5}.f32".
std::string waveform_key_text(std::string_view src, uint32_t buckets);
std::string waveform_file_name(std::string_view src, uint32_t buckets);
// The 14 arguments of one decode to PCM on standard output.
std::vector<std::string> waveform_ffmpeg_args(std::string_view src);

// Signed 16-bit little-endian PCM to samples in [-1, 1); a last odd byte is ignored.
std::vector<float> pcm_to_samples(std::string_view pcm);
// The bucket reduction, in single precision and in this exact order of operations.
std::vector<float> reduce_buckets(const std::vector<float>& samples, uint32_t buckets);
// The same reduction straight from the PCM, without a copy of it as floats;
// bit for bit what reduce_buckets(pcm_to_samples(pcm), buckets) gives.
std::vector<float> reduce_pcm(const PcmBuffer& pcm, uint32_t buckets);

// The blob bytes of the values, and the values of a blob (nullopt when its
// size is not a multiple of 4).
std::string encode_blob(const std::vector<float>& values);
std::optional<std::vector<float>> decode_blob(std::string_view bytes);

// A 32-bit float as the shortest text that reads back as the same float,
// always with a fraction or an exponent ("0.0", "1.0", "0.33333334", "1e-7");
// "null" when it is not finite.
std::string f32_json_text(float value);
// The command's answer: {"src":…,"buckets":…,"samples":[…]}, compact.
std::string waveform_result_text(std::string_view src, uint32_t buckets, const std::vector<float>& values);

// Whether the values may be a waveform: all finite and within 0 to 1.
bool values_in_range(const std::vector<float>& values);

// A memo entry: the values, and the state of the source they were made from.
struct WaveformEntry {
    std::vector<float> values;
    std::optional<SourceStamp> made_from;
};

class WaveformEngine {
public:
    using Values = std::vector<float>;
    using Done = std::function<void(Result<Values>)>;

    WaveformEngine(std::filesystem::path cache_dir, std::filesystem::path ffmpeg);
    WaveformEngine(std::filesystem::path cache_dir, std::filesystem::path ffmpeg, size_t permits,
                   MediaLimits limits = kMediaLimits);
    ~WaveformEngine() = default;
    WaveformEngine(const WaveformEngine&) = delete;
    WaveformEngine& operator=(const WaveformEngine&) = delete;

    size_t permits() const { return semaphore_->permits(); }

    // `buckets` must already be checked (4 to 4096). Answers through `done`
    // as ThumbEngine::extract_async does. A blob is answered only when it
    // holds one value per bucket, each finite and within 0 to 1, made from
    // the source as it is now. A decode that writes nothing for the stall
    // limit is ended and answered an error; one that keeps writing runs on.
    void extract_async(std::string src, uint32_t buckets, Done done);
    Result<Values> extract(const std::string& src, uint32_t buckets);

    Status purge();
    // As ThumbEngine::stop and ThumbEngine::resume.
    size_t stop();
    void resume();

    // The engine's own state, which nothing outside the process shows; the
    // tests of the permit order, the thread bound and the purge read it.
    size_t memo_size() const { return memo_.size(); }
    size_t lanes() const { return runner_.lanes(); }
    // Requests waiting for a permit.
    size_t waiting() const { return semaphore_->waiting(); }

private:
    Result<Values> decode(const WaveformKey& key, const std::filesystem::path& blob, uint64_t asked_in);

    std::filesystem::path cache_dir_;
    std::filesystem::path ffmpeg_;
    MediaLimits limits_;
    Memo<WaveformKey, WaveformEntry, WaveformKeyHash> memo_;
    FfmpegRuns runs_;
    std::shared_ptr<FairSemaphore> semaphore_;
    PermitRunner runner_;
};

}  // namespace lumevra::media

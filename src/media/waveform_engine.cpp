#include "media/waveform_engine.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <future>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sys/batched_reader.hpp"
#include "sys/fs.hpp"
#include "sys/log.hpp"
#include "sys/json.hpp"
#include "sys/os_error.hpp"

namespace lumevra::media {

size_t WaveformKeyHash::operator()(const WaveformKey& k) const {
    size_t h = std::hash<std::string>{}(k.src);
    return h ^ (std::hash<uint32_t>{}(k.buckets) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

std::string waveform_key_text(std::string_view src, uint32_t buckets) {
    return fmt::format("{}|{}", src, buckets);
}

std::string waveform_file_name(std::string_view src, uint32_t buckets) {
    return fmt::format("{}.f32", md5_hex(waveform_key_text(src, buckets)));
}

std::vector<std::string> waveform_ffmpeg_args(std::string_view src) {
    return {"-hide_banner", "-loglevel", "error", "-nostdin",
            "-i", std::string(src),
            "-vn", "-ac", "1", "-ar", std::to_string(kPcmSampleRate),
            "-f", "s16le", "-"};
}

std::vector<float> pcm_to_samples(std::string_view pcm) {
    const size_t n = pcm.size() / 2;
    std::vector<float> samples;
    samples.reserve(n);
    const auto* b = reinterpret_cast<const unsigned char*>(pcm.data());
    for (size_t k = 0; k < n; ++k) {
        auto v = static_cast<int16_t>(static_cast<uint16_t>(b[2 * k] | (b[2 * k + 1] << 8)));
        samples.push_back(static_cast<float>(v) / 32768.0f);
    }
    return samples;
}

namespace {

// One bucket's samples, start to end - 1 (empty when end == start), and what
// they add up to.
struct Bucket {
    size_t start = 0, end = 0;
    float peak = 0.0f, sum = 0.0f;
};

inline void add_sample(float x, float& peak, float& sum) {
    const float a = std::fabs(x);
    if (a > peak) peak = a;
    const float sq = x * x;
    sum = sum + sq;
}

// The bucket reduction over n samples. `accumulate(buckets)` adds each
// bucket's samples to its peak and sum, in sample order within the bucket,
// so that every source of samples rounds exactly alike.
template <typename Accumulate>
std::vector<float> reduce_ranges(size_t n, uint32_t count, Accumulate&& accumulate) {
    const double step = std::max(static_cast<double>(n) / static_cast<double>(count), 1.0);
    std::vector<Bucket> buckets(count);
    for (uint32_t i = 0; i < count; ++i) {
        const auto start = static_cast<size_t>(std::floor(step * static_cast<double>(i)));
        const auto end_raw = static_cast<size_t>(std::ceil(step * (static_cast<double>(i) + 1.0)));
        buckets[i].start = start;
        buckets[i].end = std::max(start, std::min(end_raw, n));
    }
    accumulate(buckets);
    std::vector<float> values(count, 0.0f);
    float top = 0.0f;
    for (uint32_t i = 0; i < count; ++i) {
        const Bucket& b = buckets[i];
        float value = 0.0f;
        if (b.end > b.start) {
            const auto samples = static_cast<float>(b.end - b.start);
            const float rms = std::sqrt(b.sum / samples);
            value = std::max(b.peak, rms * kPeakRmsFactor);
        }
        values[i] = value;
        if (value > top) top = value;
    }
    if (top > kSilenceFloor) {
        for (float& v : values) {
            float q = v / top;
            if (q < 0.0f) q = 0.0f;
            if (q > 1.0f) q = 1.0f;
            v = q;
        }
    }
    return values;
}

// The same value pcm_to_samples gives the sample at p.
inline float pcm_sample(const unsigned char* p) {
    return static_cast<float>(PcmBuffer::sample_at(p)) / 32768.0f;
}

void accumulate_one(const PcmBuffer& pcm, size_t first, Bucket& b) {
    pcm.for_each_run(first, b.end, [&b](const unsigned char* p, size_t n) {
        for (size_t k = 0; k < n; ++k) add_sample(pcm_sample(p + 2 * k), b.peak, b.sum);
    });
}

// Each bucket's sum is one chain of dependent additions, a few cycles per
// sample. Neighbouring buckets are independent, so eight of them advance
// together, one sample each per step, in two vectors of four lanes. Each
// lane does exactly the single-precision operations of add_sample on its
// own bucket's samples in order (the division by 32768 is a multiplication
// by its exact inverse), so every bucket rounds as it does alone.
typedef float Floats4 __attribute__((vector_size(16)));
typedef int32_t Ints4 __attribute__((vector_size(16)));
constexpr size_t kLanes = 8;

void accumulate_lanes(const PcmBuffer& pcm, Bucket* lane) {
    const Floats4 scale = {1.0f / 32768.0f, 1.0f / 32768.0f, 1.0f / 32768.0f, 1.0f / 32768.0f};
    const Ints4 magnitude = {0x7fffffff, 0x7fffffff, 0x7fffffff, 0x7fffffff};
    Floats4 peak[2] = {}, sum[2] = {};
    size_t at[kLanes];
    for (size_t j = 0; j < kLanes; ++j) at[j] = lane[j].start;
    for (;;) {
        // The steps every lane can take within its bucket and its block.
        const unsigned char* p[kLanes];
        size_t steps = SIZE_MAX;
        for (size_t j = 0; j < kLanes; ++j) {
            size_t run = 0;
            p[j] = pcm.run_at(at[j], lane[j].end, run);
            steps = std::min(steps, run);
        }
        if (steps == 0) break;
        for (size_t k = 0; k < steps; ++k) {
            const size_t o = 2 * k;
            for (size_t v = 0; v < 2; ++v) {
                const unsigned char* const* q = p + 4 * v;
                const Ints4 raw = {PcmBuffer::sample_at(q[0] + o), PcmBuffer::sample_at(q[1] + o),
                                   PcmBuffer::sample_at(q[2] + o), PcmBuffer::sample_at(q[3] + o)};
                const Floats4 x = __builtin_convertvector(raw, Floats4) * scale;
                const Floats4 a = reinterpret_cast<Floats4>(reinterpret_cast<Ints4>(x) & magnitude);
                peak[v] = a > peak[v] ? a : peak[v];
                const Floats4 sq = x * x;
                sum[v] = sum[v] + sq;
            }
        }
        for (size_t j = 0; j < kLanes; ++j) at[j] += steps;
    }
    for (size_t j = 0; j < kLanes; ++j) {
        lane[j].peak = peak[j / 4][j % 4];
        lane[j].sum = sum[j / 4][j % 4];
        // The few samples some lanes have left.
        accumulate_one(pcm, at[j], lane[j]);
    }
}

}  // namespace

std::vector<float> reduce_buckets(const std::vector<float>& samples, uint32_t buckets) {
    return reduce_ranges(samples.size(), buckets, [&samples](std::vector<Bucket>& all) {
        for (Bucket& b : all) {
            for (size_t k = b.start; k < b.end; ++k) add_sample(samples[k], b.peak, b.sum);
        }
    });
}

std::vector<float> reduce_pcm(const PcmBuffer& pcm, uint32_t buckets) {
    return reduce_ranges(pcm.samples(), buckets, [&pcm](std::vector<Bucket>& all) {
        size_t i = 0;
        for (; i + kLanes <= all.size(); i += kLanes) accumulate_lanes(pcm, &all[i]);
        for (; i < all.size(); ++i) accumulate_one(pcm, all[i].start, all[i]);
    });
}

std::string encode_blob(const std::vector<float>& values) {
    std::string bytes(values.size() * 4, '\0');
    for (size_t i = 0; i < values.size(); ++i) {
        uint32_t bits;
        std::memcpy(&bits, &values[i], 4);
        for (int b = 0; b < 4; ++b) bytes[i * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xff);
    }
    return bytes;
}

std::optional<std::vector<float>> decode_blob(std::string_view bytes) {
    if (bytes.size() % 4 != 0) return std::nullopt;
    std::vector<float> values(bytes.size() / 4);
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t i = 0; i < values.size(); ++i) {
        uint32_t bits = uint32_t(p[4 * i]) | uint32_t(p[4 * i + 1]) << 8 | uint32_t(p[4 * i + 2]) << 16 |
                        uint32_t(p[4 * i + 3]) << 24;
        std::memcpy(&values[i], &bits, 4);
    }
    return values;
}

std::string f32_json_text(float value) {
    if (!std::isfinite(value)) return "null";
    if (value == 0.0f) return std::signbit(value) ? "-0.0" : "0.0";
    // The shortest digits that read back as this float, and their exponent.
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<size_t>(end - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) if (c != '.') digits += c;
    int exp10 = 0;
    std::string_view exp_text = sci.substr(e + 1);
    if (exp_text.front() == '+') exp_text.remove_prefix(1);
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp10);
    // value = 0.DIGITS × 10^kk
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;
    if (kk >= length && kk <= 13) {
        out += digits;
        out.append(static_cast<size_t>(kk - length), '0');
        out += ".0";
    } else if (kk > 0 && kk <= 13) {
        out += digits.substr(0, static_cast<size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<size_t>(kk));
    } else if (kk > -6 && kk <= 0) {
        out += "0.";
        out.append(static_cast<size_t>(-kk), '0');
        out += digits;
    } else {
        out += digits.substr(0, 1);
        if (length > 1) {
            out += '.';
            out += digits.substr(1);
        }
        out += fmt::format("e{}", kk - 1);
    }
    return out;
}

std::string waveform_result_text(std::string_view src, uint32_t buckets, const std::vector<float>& values) {
    std::string out = "{\"src\":";
    out += json_compact(json(std::string(src)));
    out += fmt::format(",\"buckets\":{},\"samples\":[", buckets);
    for (size_t i = 0; i < values.size(); ++i) {
        if (i) out += ',';
        out += f32_json_text(values[i]);
    }
    out += "]}";
    return out;
}

WaveformEngine::WaveformEngine(std::filesystem::path cache_dir, std::filesystem::path ffmpeg)
    : WaveformEngine(std::move(cache_dir), std::move(ffmpeg), default_permits()) {}

bool values_in_range(const std::vector<float>& values) {
    // Written so that NaN fails too.
    return std::all_of(values.begin(), values.end(), [](float v) { return v >= 0.0f && v <= 1.0f; });
}

WaveformEngine::WaveformEngine(std::filesystem::path cache_dir, std::filesystem::path ffmpeg, size_t permits,
                               MediaLimits limits)
    : cache_dir_(std::move(cache_dir)),
      ffmpeg_(std::move(ffmpeg)),
      limits_(limits),
      semaphore_(std::make_shared<FairSemaphore>(permits ? permits : 1)),
      runner_(semaphore_) {}

namespace {

// The blob's values when it may be answered: exactly one value per bucket,
// each a waveform's, made from the source as it is now (`seen_stale`: as
// file_still_fresh). Anything else (cut short, damaged, written by something
// else, stale) is made again.
std::optional<std::vector<float>> usable_blob(const std::filesystem::path& blob, uint32_t buckets,
                                              const std::optional<SourceStamp>& now, bool seen_stale) {
    // Not blocking: a FIFO put in its place is no blob and must not hold anyone.
    int fd = ::open(blob.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    std::optional<std::vector<float>> values;
    struct stat st {};
    std::string bytes(size_t{buckets} * 4, '\0');
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) == bytes.size() &&
        file_still_fresh(fd, now, seen_stale) && read_at(fd, bytes.data(), bytes.size(), 0))
        values = decode_blob(bytes);
    ::close(fd);
    if (values && !values_in_range(*values)) values.reset();
    return values;
}

}  // namespace

void WaveformEngine::extract_async(std::string src, uint32_t buckets, Done done) {
    WaveformKey key{std::move(src), buckets};
    const auto now = source_stamp(key.src);
    auto hit = memo_.get(key);
    if (hit && still_fresh(hit->made_from, now)) return done(std::move(hit->values));

    std::filesystem::path blob = cache_dir_ / waveform_file_name(key.src, buckets);
    const uint64_t asked_in = memo_.generation();
    if (auto values = usable_blob(blob, buckets, now, hit.has_value())) {
        memo_.put(key, WaveformEntry{*values, now}, asked_in);
        return done(std::move(*values));
    }
    if (!now) return done(Error(fmt::format("source not found: {}", key.src)));
    // A folder that cannot be made only keeps the values from being cached.
    drop_fallback(create_dir_all(cache_dir_), kLogTarget, "[waveform] cannot create {}", cache_dir_.string());

    runner_.submit([this, key = std::move(key), blob = std::move(blob), asked_in,
                    done = std::move(done)]() mutable -> std::function<void()> {
        Result<Values> result = Error("waveform extraction failed");
        try {
            result = decode(key, blob, asked_in);
        } catch (const std::exception& e) {
            result = Error(e.what());
        }
        return [done = std::move(done), result = std::move(result)]() mutable { done(std::move(result)); };
    });
}

namespace {

// Writes the blob beside its place, then puts it there whole.
Status write_blob(const std::filesystem::path& blob, const std::vector<float>& values,
                  const std::optional<SourceStamp>& made_from) {
    const std::filesystem::path partial = partial_path(blob);
    const int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return os_error(errno);
    if (auto st = write_all(fd, encode_blob(values)); !st) {
        ::close(fd);
        ::unlink(partial.c_str());
        return st;
    }
    return put_in_place(fd, partial, blob, made_from);
}

}  // namespace

Result<WaveformEngine::Values> WaveformEngine::decode(const WaveformKey& key, const std::filesystem::path& blob,
                                                      uint64_t asked_in) {
    using Clock = std::chrono::steady_clock;
    const uint64_t generation = memo_.generation();
    // A purge since the request was made removed the folder it created.
    if (generation != asked_in)
        drop_fallback(create_dir_all(cache_dir_), kLogTarget, "[waveform] cannot create {}", cache_dir_.string());

    // The source as this run reads it: a later change makes the result stale.
    const auto made_from = source_stamp(key.src);
    SpawnOptions options = ffmpeg_options(ffmpeg_, waveform_ffmpeg_args(key.src));
    options.stdout_mode = Stdio::Pipe;
    auto run = runs_.start(options);
    if (!run) {
        if (runs_.stopped()) return Error(kLauncherExiting);
        return Error(fmt::format("spawn ffmpeg: {}", run.error().message()));
    }
    const std::string stalled = fmt::format("ffmpeg stalled: no output for {}; ended", limit_text(limits_.stall));

    // Read in batches into blocks that never move: the decode's output is
    // gathered a few milliseconds at a time and held once. However the read
    // ends (a failure, a stall, memory running out), leaving this scope ends
    // the run: its pipe closed, ffmpeg killed and reaped.
    PcmBuffer pcm;
    {
        BatchedReader reader(run->stdout_fd());
        reader.set_quiet_limit(limits_.stall);
        int err = 0;
        try {
            err = pcm.read_to_end(reader);
        } catch (const std::bad_alloc&) {
            err = ENOMEM;
        }
        if (err != 0) {
            run->end();
            if (runs_.stopped()) return Error(kLauncherExiting);
            if (err == ETIMEDOUT) return Error(stalled);
            return Error(fmt::format("read pcm: {}", os_error_text(err)));
        }
        run->close_stdout();
    }
    // Its output is over; its end follows at once, or it has stalled.
    auto status = run->wait_until(Clock::now() + limits_.stall);
    if (!status) return Error(fmt::format("ffmpeg wait: {}", status.error().message()));
    if (runs_.stopped() && (!*status || !(*status)->success())) return Error(kLauncherExiting);
    if (!*status) return Error(stalled);
    if (!(*status)->success()) return Error(fmt::format("ffmpeg exited {}", exit_code_text(**status)));
    if (pcm.bytes() < 4) return Error("ffmpeg produced no audio samples");

    Values values = reduce_pcm(pcm, key.buckets);
    // A purge during the decode asked for this cache to be empty; the values
    // are still the answer, but they are not kept.
    if (memo_.generation() == generation)
        drop_fallback(write_blob(blob, values, made_from), kLogTarget, "[waveform] cannot write {}", blob.string());
    memo_.put(key, WaveformEntry{values, made_from}, generation);
    return values;
}

Result<WaveformEngine::Values> WaveformEngine::extract(const std::string& src, uint32_t buckets) {
    std::promise<Result<Values>> answer;
    auto future = answer.get_future();
    extract_async(src, buckets, [&answer](Result<Values> r) { answer.set_value(std::move(r)); });
    return future.get();
}

Status WaveformEngine::purge() {
    memo_.clear();
    return purge_dir(cache_dir_);
}

size_t WaveformEngine::stop() { return stop_engine(runs_, runner_, cache_dir_, "waveform"); }

void WaveformEngine::resume() { runs_.resume(); }

}  // namespace lumevra::media

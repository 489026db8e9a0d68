/*
 * Implements what both engines share: MD5-named cache files, a permit count of half the usable
 * processors, ffmpeg spawn options with every standard stream on the null device, the exit-code
 * text, the cache purge and the permit runner. The runner counts each submitted work before it
 * waits for a permit. It releases the permit before the work's answer runs and decrements the
 * count only after that answer, and that count is what stop_engine waits on.
 */
#include "media/media_core.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <sched.h>
#include <sys/stat.h>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "media/cache_file.hpp"
#include "media/ffmpeg_run.hpp"
#include "sys/log.hpp"
#include "sys/os_error.hpp"
#include "sys/text.hpp"

namespace lumevra::media {

std::string md5_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_md5(), nullptr);
    // Only the `len` bytes the digest wrote are turned into hex; EVP_MAX_MD_SIZE just bounds the
    // buffer.
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::optional<unsigned> available_parallelism() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
    int n = CPU_COUNT(&set);
    // An empty affinity set counts as unknown, so permits_for falls back instead of seeing zero.
    if (n <= 0) return std::nullopt;
    return static_cast<unsigned>(n);
}

size_t permits_for(std::optional<unsigned> processors) {
    unsigned p = processors.value_or(kFallbackParallelism);
    // Example: 8 processors give 4 permits, 1 processor gives 0, which is raised to 1, and an
    // unknown count gives 4 / 2 = 2.
    return std::max<size_t>(p / 2, 1);
}

size_t default_permits() { return permits_for(available_parallelism()); }

bool source_exists(std::string_view src) { return source_stamp(std::string(src)).has_value(); }

SpawnOptions ffmpeg_options(const fs::path& ffmpeg, std::vector<std::string> args) {
    SpawnOptions o;
    std::string program = ffmpeg.string();
    // A bare name would be looked up in PATH; the engine runs only its own file.
    if (program.find('/') == std::string::npos) program = "./" + program;
    o.program = std::move(program);
    o.args = std::move(args);
    o.stdin_mode = Stdio::Null;
    o.stdout_mode = Stdio::Null;
    o.stderr_mode = Stdio::Null;
    return o;
}

std::string exit_code_text(const ExitStatus& status) {
    if (!status.exited) return "None";
    return fmt::format("Some({})", status.code);
}

Status purge_dir(const fs::path& dir) {
    struct stat st {};
    // Any stat failure, not only a missing folder, counts as nothing to remove.
    if (::stat(dir.c_str(), &st) != 0) return {};
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec) return Error(fmt::format("purge {}: {}", dir.string(), os_error_text(ec.value())));
    return {};
}

PermitRunner::PermitRunner(std::shared_ptr<FairSemaphore> semaphore)
    : semaphore_(std::move(semaphore)), lanes_(semaphore_->permits()) {}

void PermitRunner::submit(Work work) {
    {
        std::lock_guard lock(mu_);
        // Counted before queueing, so wait_idle never sees zero while this work still waits for a
        // permit.
        ++unfinished_;
    }
    semaphore_->acquire_async([this, work = std::move(work)]() mutable {
        lanes_.spawn([this, work = std::move(work)] {
            std::function<void()> after;
            try {
                after = work();
            } catch (...) {
                // The work answers its own failures; whatever escapes still
                // must not keep the permit.
            }
            // Released before the answer runs, so a slow reply never delays the next queued work.
            semaphore_->release();
            if (after) after();
            std::lock_guard lock(mu_);
            if (--unfinished_ == 0) idle_.notify_all();
        });
    });
}

bool PermitRunner::wait_idle(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return idle_.wait_for(lock, limit, [this] { return unfinished_ == 0; });
}

size_t stop_engine(FfmpegRuns& runs, PermitRunner& runner, const fs::path& cache_dir, const char* tag) {
    const size_t ended = runs.stop();
    if (!runner.wait_idle(kStopLimit))
        log_warn(kLogTarget, "[{}] requests still unanswered {} after the exit began", tag, limit_text(kStopLimit));
    // Each run removes its own partial file; one still going past the limit
    // leaves it, and a relaunched program keeps this pid.
    remove_own_partials(cache_dir);
    return ended;
}

}  // namespace lumevra::media

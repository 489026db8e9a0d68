#include "media/cache_file.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sys/fs.hpp"
#include "sys/os_error.hpp"

namespace lumevra::media {

namespace {

namespace fs = std::filesystem;

// "{size} {mtime_ns}" of the source a cache file was made from.
constexpr const char* kStampAttribute = "user.lumevra.source";

int64_t mtime_ns(const struct stat& st) {
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// Reads a decimal number from the front of `text` and drops it.
template <typename T>
bool take_number(std::string_view& text, T& value) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end == text.data()) return false;
    text.remove_prefix(static_cast<size_t>(end - text.data()));
    return true;
}

bool take(std::string_view& text, std::string_view prefix) {
    if (text.substr(0, prefix.size()) != prefix) return false;
    text.remove_prefix(prefix.size());
    return true;
}

bool take_hex32(std::string_view& text) {
    if (text.size() < 32) return false;
    for (char c : text.substr(0, 32))
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    text.remove_prefix(32);
    return true;
}

// The writer's pid of a partial file: ".{md5}.{pid}-{n}.webp" or
// ".{md5}.{pid}-{n}.f32", and ".{md5}.f32.tmp-{pid}-{n}" of earlier builds.
std::optional<pid_t> partial_writer(std::string_view name) {
    pid_t pid = 0;
    uint64_t n = 0;
    if (!take(name, ".") || !take_hex32(name)) return std::nullopt;
    if (take(name, ".f32.tmp-")) {
        if (take_number(name, pid) && take(name, "-") && take_number(name, n) && name.empty()) return pid;
        return std::nullopt;
    }
    if (take(name, ".") && take_number(name, pid) && take(name, "-") && take_number(name, n) &&
        (name == ".webp" || name == ".f32"))
        return pid;
    return std::nullopt;
}

// Whether a file given the time `source` may keep it as `kept`: a file system
// cuts a time down to its own step (100 ns on SMB shares, 10 ms on exFAT,
// 2 s on FAT).
bool kept_as(int64_t kept, int64_t source) {
    if (kept == source) return true;
    for (int64_t step : {100LL, 1'000LL, 10'000'000LL, 1'000'000'000LL, 2'000'000'000LL}) {
        const int64_t rest = source % step;
        if (kept == source - (rest < 0 ? rest + step : rest)) return true;
    }
    return false;
}

bool process_exists(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

}  // namespace

std::optional<SourceStamp> source_stamp(const std::string& src) {
    if (src.find('\0') != std::string::npos) return std::nullopt;
    struct stat st {};
    // ffmpeg would wait for ever on a FIFO or a device (and a permit with it);
    // only a regular file is a source.
    if (::stat(src.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return SourceStamp{static_cast<uint64_t>(st.st_size), mtime_ns(st)};
}

bool still_fresh(const std::optional<SourceStamp>& made, const std::optional<SourceStamp>& now) {
    return !now || made == now;
}

bool file_still_fresh(int fd, const std::optional<SourceStamp>& now, bool seen_stale) {
    if (!now) return true;
    char buf[64];
    const ssize_t n = ::fgetxattr(fd, kStampAttribute, buf, sizeof buf);
    if (n >= 0) {
        std::string_view text(buf, static_cast<size_t>(n));
        SourceStamp made;
        if (!take_number(text, made.size) || !take(text, " ") || !take_number(text, made.mtime_ns) || !text.empty())
            return false;
        return made == *now;
    }
    const bool no_attributes_here = errno == ENOTSUP;
    struct stat st {};
    if (seen_stale || ::fstat(fd, &st) != 0) return false;
    // Not "not older": a source dated in the future would never be reached.
    if (no_attributes_here) return kept_as(mtime_ns(st), now->mtime_ns);
    return mtime_ns(st) >= now->mtime_ns;
}

fs::path partial_path(const fs::path& final_path) {
    static std::atomic<uint64_t> counter{0};
    fs::path partial = final_path;
    partial.replace_filename(fmt::format(".{}.{}-{}{}", final_path.stem().string(), ::getpid(), counter.fetch_add(1),
                                         final_path.extension().string()));
    return partial;
}

Status put_in_place(int fd, const fs::path& partial, const fs::path& final_path,
                    const std::optional<SourceStamp>& made) {
    if (made) {
        const std::string stamp = fmt::format("{} {}", made->size, made->mtime_ns);
        // Where the file system keeps no attributes, the file's own time
        // serves: the source's, set before the flush so that it lasts.
        if (::fsetxattr(fd, kStampAttribute, stamp.data(), stamp.size(), 0) != 0) {
            // Rounded down, so that a time before 1970 has its nanoseconds in range.
            int64_t seconds = made->mtime_ns / 1000000000, nanoseconds = made->mtime_ns % 1000000000;
            if (nanoseconds < 0) {
                seconds -= 1;
                nanoseconds += 1000000000;
            }
            const timespec times[2] = {{0, UTIME_OMIT},
                                       {static_cast<time_t>(seconds), static_cast<long>(nanoseconds)}};
            (void)::futimens(fd, times);
        }
    }
    Status st = flush_fd(fd, true);
    if (::close(fd) != 0 && st) st = os_error(errno);
    if (st && ::rename(partial.c_str(), final_path.c_str()) != 0) st = os_error(errno);
    if (!st) ::unlink(partial.c_str());
    return st;
}

namespace {

// Removes the partial files in `dir` whose writer's pid `remove` accepts.
template <typename Pred>
size_t remove_partials(const fs::path& dir, Pred remove) {
    auto names = list_folder(dir);
    if (!names) return 0;
    size_t removed = 0;
    for (const auto& name : *names) {
        auto writer = partial_writer(name);
        if (!writer || !remove(*writer)) continue;
        if (::unlink((dir / name).c_str()) == 0) ++removed;
    }
    return removed;
}

}  // namespace

size_t remove_leftovers(const fs::path& dir) {
    const pid_t self = ::getpid();
    return remove_partials(dir, [self](pid_t writer) { return writer != self && !process_exists(writer); });
}

size_t remove_own_partials(const fs::path& dir) {
    const pid_t self = ::getpid();
    return remove_partials(dir, [self](pid_t writer) { return writer == self; });
}

}  // namespace lumevra::media

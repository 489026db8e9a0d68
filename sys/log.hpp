// The logging facility: level Info, two outputs (standard output and one file
// that is begun afresh when it would pass its size limit), UTC time stamps.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "sys/error.hpp"

namespace lumevra {

enum class LogLevel { Error = 1, Warn, Info, Debug, Trace };

std::string_view level_name(LogLevel level);

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message\n", in UTC.
std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view target,
                            LogLevel level, std::string_view message);

// One log file with the keep-one rule: a file that already holds `limit`
// bytes or more when opened, or that a write would take past `limit` while it
// is not empty, is deleted and begun afresh.
class RotatingFile {
public:
    static Result<std::unique_ptr<RotatingFile>> open(const std::filesystem::path& path,
                                                      uint64_t limit);
    ~RotatingFile();
    RotatingFile(const RotatingFile&) = delete;
    RotatingFile& operator=(const RotatingFile&) = delete;

    Status write(std::string_view line);
    const std::filesystem::path& path() const { return path_; }

private:
    RotatingFile(std::filesystem::path path, uint64_t limit) : path_(std::move(path)), limit_(limit) {}
    Status reopen_fresh();

    std::filesystem::path path_;
    uint64_t limit_;
    int fd_ = -1;
};

struct LoggerOptions {
    LogLevel max_level = LogLevel::Info;
    int stdout_fd = 1;                      // -1: no standard output
    std::unique_ptr<RotatingFile> file;     // null: no file
    std::function<std::chrono::system_clock::time_point()> clock;  // null: system clock
};

class Logger {
public:
    explicit Logger(LoggerOptions options);
    bool enabled(LogLevel level) const { return level <= max_level_; }
    void write(std::string_view target, LogLevel level, std::string_view message);

private:
    LogLevel max_level_;
    int stdout_fd_;
    std::unique_ptr<RotatingFile> file_;
    std::function<std::chrono::system_clock::time_point()> clock_;
    std::mutex mu_;
    bool file_failing_ = false;  // the last write to the file failed (guarded by mu_)
};

// Until a logger is installed, records go nowhere.
void install_logger(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> installed_logger();

inline constexpr uint64_t kLogFileLimit = 40000;

// Opens "<dir>/<product>.log" (creating the folder) and installs the logger
// with standard output and that file, at level Info.
Status install_app_logger(const std::filesystem::path& log_dir, std::string_view product_name);

namespace log_detail {
bool enabled(LogLevel level);
void emit(std::string_view target, LogLevel level, std::string message);
}  // namespace log_detail

// Records below the level are dropped before they are formatted.
template <typename... Args>
void log_at(LogLevel level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    if (!log_detail::enabled(level)) return;
    log_detail::emit(target, level, fmt::format(f, std::forward<Args>(args)...));
}

template <typename... Args>
void log_info(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log_at(LogLevel::Info, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log_at(LogLevel::Warn, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log_at(LogLevel::Debug, target, f, std::forward<Args>(args)...);
}
template <typename... Args>
void log_error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    log_at(LogLevel::Error, target, f, std::forward<Args>(args)...);
}

// Takes the outcome of an operation whose failure the caller goes on without.
// A failure is logged at `level` as "{what}: {the error's whole chain}";
// success logs nothing. Every error that is not passed on goes through here
// (or drop_fallback), so no failure is lost without a trace in the code.
template <typename T, typename... Args>
void consume_or_log(const Result<T>& outcome, LogLevel level, std::string_view target,
                    fmt::format_string<Args...> what, Args&&... args) {
    if (outcome.ok() || !log_detail::enabled(level)) return;
    log_detail::emit(target, level,
                     fmt::format("{}: {}", fmt::format(what, std::forward<Args>(args)...), outcome.error().describe()));
}

// A failure that only decides a fall-back (a cache folder that cannot be
// made, an unreadable cache file, a failed cache write or snapshot, a probe
// that answers "no"): the operation goes on as if the thing were absent. It
// is logged at debug level, below the log's own level, so the log stays
// silent about it while a debug logger sees what was passed over and why.
template <typename T, typename... Args>
void drop_fallback(const Result<T>& outcome, std::string_view target, fmt::format_string<Args...> what,
                   Args&&... args) {
    consume_or_log(outcome, LogLevel::Debug, target, what, std::forward<Args>(args)...);
}

// Drops a failure that has nobody left to tell: standard output failing
// while the log writes to it. Named, so that such a drop is a decision that
// can be found by reading, never an accident.
template <typename T>
void drop_unreportable(const Result<T>&) {}

}  // namespace lumevra

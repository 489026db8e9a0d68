#include "sys/log.hpp"

#include <atomic>
#include <cerrno>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "sys/fs.hpp"
#include "sys/os_error.hpp"

namespace lumevra {

std::string_view level_name(LogLevel level) {
    switch (level) {
        case LogLevel::Error: return "ERROR";
        case LogLevel::Warn: return "WARN";
        case LogLevel::Info: return "INFO";
        case LogLevel::Debug: return "DEBUG";
        case LogLevel::Trace: return "TRACE";
    }
    return "INFO";
}

std::string format_log_line(std::chrono::system_clock::time_point when, std::string_view target,
                            LogLevel level, std::string_view message) {
    std::time_t t = std::chrono::system_clock::to_time_t(when);
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, target,
                       level_name(level), message);
}

namespace {

// Opens the log file for appending, creating it with 0666 less the umask,
// without following a symbolic link: lines written through a link planted at
// its name would land in (and a rotation would empty) a file elsewhere. A link
// there is removed, never its target, and the file begun afresh, as a rotation
// would. Anything else that is not a regular file (a FIFO would hold every
// writer) is refused.
Result<int> open_log_file(const std::filesystem::path& path) {
    const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0 && errno == ELOOP) {
        struct stat link {};
        if (::lstat(path.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) return os_error(ELOOP);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) return os_error(errno);
        fd = ::open(path.c_str(), flags | O_EXCL, 0666);
    }
    if (fd < 0) return os_error(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return os_error(err);
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return Error(fmt::format("{} is not a regular file", path.string()));
    }
    // Non-blocking only so that opening a FIFO cannot hang; writes block as usual.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace

Result<std::unique_ptr<RotatingFile>> RotatingFile::open(const std::filesystem::path& path,
                                                         uint64_t limit) {
    std::unique_ptr<RotatingFile> f(new RotatingFile(path, limit));
    auto fd = open_log_file(path);
    if (!fd) return std::move(fd).error();
    f->fd_ = *fd;
    struct stat st {};
    if (::fstat(f->fd_, &st) != 0) return os_error(errno);
    if (static_cast<uint64_t>(st.st_size) >= limit) {
        auto fresh = f->reopen_fresh();
        if (!fresh) return std::move(fresh).error();
    }
    return f;
}

RotatingFile::~RotatingFile() {
    if (fd_ >= 0) ::close(fd_);
}

Status RotatingFile::reopen_fresh() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
    auto fd = open_log_file(path_);
    if (!fd) return std::move(fd).error();
    fd_ = *fd;
    return {};
}

Status RotatingFile::write(std::string_view line) {
    // Another process may share the file (a second instance): take its size from
    // the file itself, and start over when someone else has rotated it away.
    struct stat st {};
    if (fd_ < 0 || ::fstat(fd_, &st) != 0 || st.st_nlink == 0) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        auto fd = open_log_file(path_);
        if (!fd) return std::move(fd).error();
        fd_ = *fd;
        if (::fstat(fd_, &st) != 0) return os_error(errno);
    }
    auto size = static_cast<uint64_t>(st.st_size);
    if (size > 0 && size + line.size() > limit_) {
        auto fresh = reopen_fresh();
        if (!fresh) return fresh;
        size = 0;
    }
    // A line that does not fit whole (a full disk, the user's file-size
    // limit) is taken back out: the file keeps its earlier lines whole and
    // never shows a cut one, unless another writer has added to it meanwhile.
    size_t written = 0;
    Status wrote = write_all(fd_, line, &written);
    struct stat now {};
    // Should the truncation fail too, the cut line stays; the write's failure is what is told.
    if (!wrote && written > 0 && ::fstat(fd_, &now) == 0 && static_cast<uint64_t>(now.st_size) == size + written)
        (void)::ftruncate(fd_, static_cast<off_t>(size));
    return wrote;
}

Logger::Logger(LoggerOptions options)
    : max_level_(options.max_level),
      stdout_fd_(options.stdout_fd),
      file_(std::move(options.file)),
      clock_(std::move(options.clock)) {}

void Logger::write(std::string_view target, LogLevel level, std::string_view message) {
    if (!enabled(level)) return;
    auto now = clock_ ? clock_() : std::chrono::system_clock::now();
    std::string line = format_log_line(now, target, level, message);
    std::lock_guard lock(mu_);
    // A failing output must not take the program down; the record is lost there only.
    if (stdout_fd_ >= 0) drop_unreportable(write_all(stdout_fd_, line));
    if (!file_) return;
    Status filed = file_->write(line);
    // A file that stops taking lines (a full disk, a folder put at its name)
    // is told on standard output, once until it takes lines again.
    if (!filed && !file_failing_ && stdout_fd_ >= 0) {
        std::string note = fmt::format("[log] cannot write {}: {}", file_->path().string(), filed.error().describe());
        drop_unreportable(write_all(stdout_fd_, format_log_line(now, target, LogLevel::Warn, note)));
    }
    file_failing_ = !filed;
}

namespace {
std::mutex g_logger_mu;
std::shared_ptr<Logger> g_logger;
std::atomic<int> g_max_level{0};
}  // namespace

void install_logger(std::shared_ptr<Logger> logger) {
    std::lock_guard lock(g_logger_mu);
    g_logger = std::move(logger);
    int level = 0;
    for (int l = static_cast<int>(LogLevel::Trace); l >= 1; --l) {
        if (g_logger && g_logger->enabled(static_cast<LogLevel>(l))) { level = l; break; }
    }
    g_max_level.store(level);
}

std::shared_ptr<Logger> installed_logger() {
    std::lock_guard lock(g_logger_mu);
    return g_logger;
}

Status install_app_logger(const std::filesystem::path& log_dir, std::string_view product_name) {
    if (auto dir = create_dir_all(log_dir); !dir)
        return std::move(dir).error().context(fmt::format("cannot create the log folder {}", log_dir.string()));
    const std::filesystem::path path = log_dir / fmt::format("{}.log", product_name);
    auto file = RotatingFile::open(path, kLogFileLimit);
    if (!file) return std::move(file).error().context(fmt::format("cannot open the log file {}", path.string()));
    LoggerOptions options;
    options.file = std::move(file).value();
    install_logger(std::make_shared<Logger>(std::move(options)));
    return {};
}

namespace log_detail {

bool enabled(LogLevel level) { return static_cast<int>(level) <= g_max_level.load(); }

void emit(std::string_view target, LogLevel level, std::string message) {
    if (auto logger = installed_logger()) logger->write(target, level, message);
}

}  // namespace log_detail

}  // namespace lumevra

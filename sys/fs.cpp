#include "sys/fs.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <functional>
#include <optional>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sys/os_error.hpp"

namespace lumevra {

bool is_valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        unsigned char c = *p;
        if (c < 0x80) { ++p; continue; }
        int n;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) { n = 1; cp = c & 0x1F; }
        else if ((c & 0xF0) == 0xE0) { n = 2; cp = c & 0x0F; }
        else if ((c & 0xF8) == 0xF0) { n = 3; cp = c & 0x07; }
        else return false;
        if (end - p <= n) return false;
        for (int i = 1; i <= n; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
        static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        p += n + 1;
    }
    return true;
}

std::string to_utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) return std::string(bytes);
    std::string out;
    out.reserve(bytes.size() + 8);
    size_t i = 0;
    auto at = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    while (i < bytes.size()) {
        unsigned char c = at(i);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        size_t len = 0;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        }
        size_t k = 1;
        if (len) {
            for (; k < len && i + k < bytes.size(); ++k) {
                unsigned char b = at(i + k);
                unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
                if (b < l || b > h) break;
            }
            if (k == len) {
                out.append(bytes.substr(i, len));
                i += len;
                continue;
            }
        }
        out.append("\xEF\xBF\xBD");
        i += k;
    }
    return out;
}

Result<std::string> read_file(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            ::close(fd);
            return os_error(e);
        }
        if (n == 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

Result<std::string> read_text_file(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::move(bytes).error();
    if (!is_valid_utf8(*bytes)) return Error(kNotUtf8);
    return bytes;
}

Status create_dir_all(const fs::path& path, mode_t mode) {
    if (path.empty()) return {};
    // Try the folder itself first, so a failure carries the OS's own reason.
    if (::mkdir(path.c_str(), mode) == 0) return {};
    int err = errno;
    if (err == ENOENT && path.has_parent_path() && path.parent_path() != path) {
        auto parent = create_dir_all(path.parent_path(), mode);
        if (!parent) return parent;
        if (::mkdir(path.c_str(), mode) == 0) return {};
        err = errno;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return os_error(err);
}

Status create_private_dir_all(const fs::path& path, const fs::path& shared_base) {
    if (auto base = create_dir_all(shared_base); !base) return base;
    return create_dir_all(path, 0700);
}

Result<std::vector<std::string>> list_folder(const fs::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (!dir) return os_error(errno);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(dir)) {
        std::string_view name = e->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

bool path_exists(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

bool is_dir_at(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_file_at(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> untrusted_folder_reason(const fs::path& dir) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
    if (st.st_uid != ::geteuid() && st.st_uid != 0) return fmt::format("owned by another user (uid {})", st.st_uid);
    if (st.st_mode & S_IWOTH) return std::string("writable by every user");
    return std::nullopt;
}

bool read_at(int fd, void* buf, size_t size, off_t offset) {
    auto* p = static_cast<char*>(buf);
    while (size > 0) {
        ssize_t n = ::pread(fd, p, size, offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
        offset += n;
    }
    return true;
}

namespace {
void on_file_size_signal(int) {}
}  // namespace

void catch_file_size_signal() {
    struct sigaction action {};
    action.sa_handler = on_file_size_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGXFSZ, &action, nullptr);
}

Status write_all(int fd, std::string_view bytes, size_t* written) {
    if (written) *written = 0;
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) return os_error(EIO);
        bytes.remove_prefix(static_cast<size_t>(n));
        if (written) *written += static_cast<size_t>(n);
    }
    return {};
}

Status flush_fd(int fd, bool data_only) {
    for (;;) {
        int rc = data_only ? ::fdatasync(fd) : ::fsync(fd);
        if (rc == 0 || errno == EINVAL) return {};
        if (errno != EINTR) return os_error(errno);
    }
}

namespace {

struct TempFile {
    int fd = -1;
    fs::path path;
};

// A new temporary file beside `target`, for an atomic replacement, made with
// `mode` less the umask.
Result<TempFile> open_temp_beside(const fs::path& target, mode_t mode) {
    static std::atomic<unsigned> counter{0};
    TempFile t{-1, target};
    // A name left behind by a process that died mid-write is skipped, not reused.
    for (int attempt = 0; attempt < 64; ++attempt) {
        t.path.replace_filename(fmt::format(".{}.tmp-{}-{}", target.filename().string(), ::getpid(),
                                            counter.fetch_add(1)));
        t.fd = ::open(t.path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (t.fd >= 0 || errno != EEXIST) break;
    }
    if (t.fd < 0) return os_error(errno);
    return t;
}

// Flushes the temporary file's bytes to the disk and closes it; a failure
// here or before (`written`) removes it.
Status seal_temp(TempFile& t, Status written) {
    if (written) written = flush_fd(t.fd, true);
    if (::close(t.fd) != 0 && written) written = os_error(errno);
    if (!written) ::unlink(t.path.c_str());
    return written;
}

// Closes the temporary file and renames it over the target, or removes it.
// The file's bytes reach the disk before the rename, and the folder's entry
// after it, so a power cut leaves the old file or the new one, never an
// empty or partial one, and success is reported only once both are flushed.
Status finish_temp(TempFile& t, const fs::path& target, Status written) {
    if (auto sealed = seal_temp(t, std::move(written)); !sealed) return sealed;
    StagedFile staged(t.path, target);
    if (auto placed = staged.put_in_place(); !placed) return placed;
    return sync_dir(target.has_parent_path() ? target.parent_path() : fs::path("."));
}

// Writes `bytes` through a temporary file; the bits of the file put in place
// are `keep_mode` when given, else `new_mode` less the umask.
Status replace_with(const fs::path& path, mode_t new_mode, std::optional<mode_t> keep_mode,
                    const std::function<Status(int fd)>& fill) {
    // A file that takes another's bits is made private and given them before
    // anything is written, so nobody can open it while its bits are wider.
    auto t = open_temp_beside(path, keep_mode ? 0600 : new_mode);
    if (!t) return std::move(t).error();
    if (keep_mode) ::fchmod(t->fd, *keep_mode);
    return finish_temp(*t, path, fill(t->fd));
}

}  // namespace

Status sync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    Status flushed = flush_fd(fd, false);
    ::close(fd);
    return flushed;
}

Status write_file_atomic(const fs::path& path, std::string_view bytes, mode_t new_mode) {
    // An existing file keeps its permissions.
    std::optional<mode_t> keep;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) keep = st.st_mode & 07777;
    return replace_with(path, new_mode, keep, [&](int fd) { return write_all(fd, bytes); });
}

Status write_file_atomic_exact(const fs::path& path, std::string_view bytes, mode_t mode) {
    return replace_with(path, 0600, mode, [&](int fd) { return write_all(fd, bytes); });
}

namespace {

// The copy within the kernel goes in pieces of this size, each sent on to the
// disk as soon as it is copied.
constexpr size_t kCopyPiece = size_t{8} << 20;

Status copy_into(int in, int out) {
    // Within the kernel where it can copy, so the bytes never pass through
    // this process; any other kind of source (a pipe) goes the plain way. A
    // source that answers 0 too early (some special files) is read on below.
    // The disk writes each piece while the next is copied, so the flush that
    // follows waits for little more than the last piece, not the whole file.
    off_t at = ::lseek(out, 0, SEEK_CUR);
    for (;;) {
        ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, kCopyPiece, 0);
        if (n > 0) {
            // Only a start: the flush after the copy reports any failure.
            if (at >= 0) {
                ::sync_file_range(out, at, n, SYNC_FILE_RANGE_WRITE);
                at += n;
            }
            continue;
        }
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) break;
        return os_error(errno);
    }
    char buf[1 << 16];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_error(errno);
        }
        if (n == 0) return {};
        if (auto st = write_all(out, std::string_view(buf, static_cast<size_t>(n))); !st) return st;
    }
}

}  // namespace

Result<StagedFile> stage_copy(int from, const fs::path& to, mode_t mode) {
    auto t = open_temp_beside(to, mode);
    if (!t) return std::move(t).error();
    if (auto sealed = seal_temp(*t, copy_into(from, t->fd)); !sealed) return std::move(sealed).error();
    return StagedFile(t->path, to);
}

Status copy_file_atomic(const fs::path& from, const fs::path& to, std::optional<mode_t> mode) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return os_error(errno);
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        int err = errno;
        ::close(in);
        return os_error(err);
    }
    // Without a mode given, the copy keeps the source's bits.
    std::optional<mode_t> keep;
    if (!mode) keep = st.st_mode & 07777;
    Status copied = replace_with(to, mode.value_or(0600), keep, [&](int fd) { return copy_into(in, fd); });
    ::close(in);
    return copied;
}

std::optional<std::string> temp_name_target(std::string_view name) {
    // ".<target>.tmp-<pid>-<n>", as open_temp_beside names them.
    auto number = [](std::string_view digits) {
        return !digits.empty() &&
               std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!name.starts_with('.')) return std::nullopt;
    const size_t at = name.rfind(".tmp-");
    if (at == std::string_view::npos || at < 2) return std::nullopt;
    const std::string_view tail = name.substr(at + 5);
    const size_t dash = tail.find('-');
    if (dash == std::string_view::npos || !number(tail.substr(0, dash)) || !number(tail.substr(dash + 1)))
        return std::nullopt;
    return std::string(name.substr(1, at - 1));
}

StagedFile::StagedFile(StagedFile&& other) noexcept
    : temp_(std::exchange(other.temp_, {})), target_(std::move(other.target_)) {}

StagedFile& StagedFile::operator=(StagedFile&& other) noexcept {
    if (this != &other) {
        discard();
        temp_ = std::exchange(other.temp_, {});
        target_ = std::move(other.target_);
    }
    return *this;
}

StagedFile::~StagedFile() { discard(); }

void StagedFile::discard() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
}

Status StagedFile::put_in_place() {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) return os_error(errno);
    temp_.clear();
    return {};
}

namespace {

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

FileLock::~FileLock() {
    if (fd_ < 0) return;
    // Removed while still held, so a waiter that locked this file sees it gone
    // and takes the next one; only if the path still names it.
    struct stat held {}, named {};
    if (::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && same_file(held, named))
        ::unlink(path_.c_str());
    ::close(fd_);
}

Result<FileLock> lock_file(const fs::path& path, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto pause = std::chrono::milliseconds(1);
    for (;;) {
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return os_error(errno);
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            int err = errno;
            if (err == EINTR) continue;
            if (err != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
                ::close(fd);
                if (err != EWOULDBLOCK) return os_error(err);
                return Error(fmt::format("{} is held by another process", path.string()));
            }
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, std::chrono::milliseconds(20));
        }
        struct stat held {}, named {};
        if (::fstat(fd, &held) != 0) {
            int err = errno;
            ::close(fd);
            return os_error(err);
        }
        const int err = ::lstat(path.c_str(), &named) == 0 ? 0 : errno;
        if (err == 0 && same_file(held, named)) return FileLock(fd, path);
        ::close(fd);
        // The holder before removed the file as it let go (and another may
        // have made the next one): take the one at the path now.
        if (err != 0 && err != ENOENT) return os_error(err);
    }
}

Result<bool> rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    int err = errno;
    if (err == EEXIST) return false;
    // EINVAL: this file system has no rename that refuses to replace.
    if (err != EINVAL && err != ENOSYS) return os_error(err);
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return true;
    }
    err = errno;
    if (err == EEXIST) return false;
    return os_error(err);
}

}  // namespace lumevra

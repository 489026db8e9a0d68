#include "sys/watchdog_image.hpp"

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sys/fs.hpp"
#include "sys/os_error.hpp"
#include "sys/process.hpp"
#include "sys/watchdog.hpp"

namespace lumevra::generated {
// The watchdog program's executable, built with this one (sys/watchdog_main.cpp).
extern const unsigned char kWatchdogImage[];
extern const size_t kWatchdogImageSize;
}  // namespace lumevra::generated

namespace lumevra {

namespace fs = std::filesystem;

namespace {

#ifdef MFD_EXEC
constexpr unsigned kMfdExec = MFD_EXEC;
#else
constexpr unsigned kMfdExec = 0x0010U;  // a memory file that may be run; headers before Linux 6.3 lack it
#endif
#ifdef MFD_NOEXEC_SEAL
constexpr unsigned kMfdNoexecSeal = MFD_NOEXEC_SEAL;
#else
constexpr unsigned kMfdNoexecSeal = 0x0008U;  // one that may never be run
#endif

// A memory file made with `flag`, or without it on a kernel that does not
// know it (before Linux 6.3); -1 with errno on a failure.
int memory_file(const char* name, unsigned flag) {
    constexpr unsigned kFlags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
    const int fd = ::memfd_create(name, kFlags | flag);
    if (fd < 0 && errno == EINVAL) return ::memfd_create(name, kFlags);
    return fd;
}

// Writes `bytes` into a new memory file and seals it against any change, so
// what the watchdog reads or runs is exactly what was written.
Status fill_and_seal(int fd, std::string_view bytes) {
    if (auto st = write_all(fd, bytes); !st) return st;
    if (::fcntl(fd, F_ADD_SEALS, F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE) != 0) return os_error(errno);
    return {};
}

std::string_view watchdog_image_bytes() {
    return {reinterpret_cast<const char*>(generated::kWatchdogImage), generated::kWatchdogImageSize};
}

struct WatchdogImage {
    std::mutex mu;
    int memory = -1;              // the sealed memory file, once made
    bool memory_refused = false;  // memory files may not be run here
    std::optional<fs::path> folder;
};

WatchdogImage& watchdog_image() {
    static WatchdogImage image;
    return image;
}

// The copy's name: one per build, so builds that share the folder (before
// and after an update) never replace each other's.
std::string copy_name(std::string_view image) {
    std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a
    for (unsigned char c : image) hash = (hash ^ c) * 0x100000001b3ULL;
    return fmt::format("{}-{:016x}", watchdog::kProgramName, hash);
}

// Whether the open file is the image: a regular file of ours, 0700, with
// exactly the image's bytes.
bool is_image_copy(int fd, std::string_view image) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 07777) != 0700 ||
        static_cast<size_t>(st.st_size) != image.size())
        return false;
    std::string bytes(image.size(), '\0');
    return read_at(fd, bytes.data(), bytes.size(), 0) && bytes == image;
}

// Opens the checked copy of the image in `folder`, writing it first when it
// is missing or not the image.
Result<watchdog::ImageToRun> open_image_copy(const fs::path& folder) {
    if (auto st = create_private_dir_all(folder, folder.parent_path()); !st)
        return Error(fmt::format("cannot make {}: {}", folder.string(), st.error().message()));
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return Error(fmt::format("cannot open {}: {}", folder.string(), os_error_text(errno)));
    struct stat st {};
    const bool ours = ::fstat(dir, &st) == 0 && st.st_uid == ::geteuid() && (st.st_mode & 022) == 0;
    if (!ours) {
        ::close(dir);
        return Error(fmt::format("{} is not a folder that only this user can write", folder.string()));
    }
    const std::string_view image = watchdog_image_bytes();
    const std::string name = copy_name(image);
    const fs::path copy = folder / name;
    for (int attempt = 0; attempt < 2; ++attempt) {
        // Only a regular file is opened, and never waited on: a FIFO at the
        // name would hold the open (and every start behind it) for ever.
        struct stat at {};
        const bool present = ::fstatat(dir, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) == 0;
        if (present && S_ISREG(at.st_mode)) {
            const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0 && is_image_copy(fd, image)) {
                ::close(dir);
                // This process's table, not the child's: the child closes its copies.
                return watchdog::ImageToRun{fmt::format("/proc/{}/fd/{}", ::getpid(), fd), fd, copy.string()};
            }
            if (fd >= 0) ::close(fd);
        }
        if (attempt > 0) break;
        // Missing, or not the image (damaged, another's, other bits, not a
        // file at all): put the image in its place, whole or not at all. A
        // folder is the one thing a rename cannot replace.
        std::error_code removed;
        if (present && S_ISDIR(at.st_mode) && fs::remove_all(copy, removed) == static_cast<std::uintmax_t>(-1)) {
            ::close(dir);
            return Error(fmt::format("cannot remove the folder {}: {}", copy.string(), os_error_text(removed.value())));
        }
        if (auto written = write_file_atomic_exact(copy, image, 0700); !written) {
            ::close(dir);
            return Error(fmt::format("cannot write {}: {}", copy.string(), written.error().message()));
        }
    }
    ::close(dir);
    return Error(fmt::format("{} does not hold the image after writing it", copy.string()));
}

}  // namespace

namespace watchdog {

Result<ImageToRun> image_to_run() {
    WatchdogImage& w = watchdog_image();
    std::lock_guard lock(w.mu);
    if (!w.memory_refused && w.memory < 0) {
        const int fd = memory_file(kProgramName, kMfdExec);
        if (fd < 0 && errno != EACCES && errno != EPERM) return os_error(errno);
        // vm.memfd_noexec=2 refuses a memory file that may be run (EACCES).
        if (fd < 0) {
            w.memory_refused = true;
        } else if (auto st = fill_and_seal(fd, watchdog_image_bytes()); !st) {
            ::close(fd);
            return std::move(st).error();
        } else {
            w.memory = fd;
        }
    }
    // This process's table, not the child's: the child closes its copies.
    if (!w.memory_refused) return ImageToRun{fmt::format("/proc/{}/fd/{}", ::getpid(), w.memory), -1};
    if (!w.folder) return Error("memory files may not be run here, and no folder is set for a copy");
    return open_image_copy(*w.folder);
}

std::string cannot_run(const ImageToRun& copy, int spawn_error) {
    std::string text = fmt::format("cannot run {}: {}", copy.copy, os_error_text(spawn_error));
    struct statvfs fsinfo {};
    if (copy.close_after >= 0 && ::fstatvfs(copy.close_after, &fsinfo) == 0 && (fsinfo.f_flag & ST_NOEXEC))
        text += "; its file system is mounted noexec, where programs may not be run";
    return text;
}

bool refuse_memory_image(int spawn_error) {
    if (spawn_error != EACCES && spawn_error != EPERM) return false;
    WatchdogImage& w = watchdog_image();
    std::lock_guard lock(w.mu);
    if (w.memory_refused) return false;
    w.memory_refused = true;
    return true;
}

Result<int> sealed_data_file(const char* name, std::string_view bytes) {
    const int fd = memory_file(name, kMfdNoexecSeal);
    if (fd < 0) return os_error(errno);
    if (auto st = fill_and_seal(fd, bytes); !st) {
        ::close(fd);
        return std::move(st).error();
    }
    return fd;
}

}  // namespace watchdog

void set_watchdog_folder(const std::filesystem::path& folder) {
    WatchdogImage& w = watchdog_image();
    std::lock_guard lock(w.mu);
    w.folder = folder;
}

}  // namespace lumevra

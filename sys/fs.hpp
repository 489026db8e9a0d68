// File helpers with the failure texts the commands answer.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <sys/types.h>

#include "sys/error.hpp"

namespace lumevra {

namespace fs = std::filesystem;

inline constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, each maximal invalid sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

// Reads a whole file as bytes.
Result<std::string> read_file(const fs::path& path);
// Reads a whole file and checks that it is UTF-8.
Result<std::string> read_text_file(const fs::path& path);

// Creates a folder and every missing parent with `mode` less the umask.
Status create_dir_all(const fs::path& path, mode_t mode = 0777);
// Creates `shared_base` as above, then the folders from it down to `path`
// (which lies inside it) private to the user: 0700. Existing folders keep
// their bits.
Status create_private_dir_all(const fs::path& path, const fs::path& shared_base);

// Every name in a folder but "." and "..", in the order the folder gives them.
Result<std::vector<std::string>> list_folder(const fs::path& folder);

// Whether the file's attributes can be read (stat succeeds).
bool path_exists(const fs::path& path);
// Kind tests that follow links; an error counts as "no".
bool is_dir_at(const fs::path& path);
bool is_file_at(const fs::path& path);

// Why a folder that the program would run code from is not to be trusted:
// it is owned by another user than this one and root, or every user may write
// in it (sticky or not: a sticky folder still lets anyone add what is
// missing). nullopt when neither holds or the folder cannot be examined.
std::optional<std::string> untrusted_folder_reason(const fs::path& dir);

// SIGXFSZ taken by a handler that does nothing, so a write past the user's
// file-size limit (ulimit -f) fails with "File too large" instead of ending
// the process. Caught rather than ignored: exec resets a caught signal to the
// default, while an ignored one would pass to every program started from here.
void catch_file_size_signal();

// Writes every byte to a descriptor, going on after short writes and signals;
// `written`, when given, learns how many bytes went out, a failure's included.
Status write_all(int fd, std::string_view bytes, size_t* written = nullptr);
// Flushes a descriptor to the disk (only its data with `data_only`). EINVAL
// means this file system has no flush to give; nothing more can be done there.
Status flush_fd(int fd, bool data_only);
// Reads exactly `size` bytes at `offset`; false at the file's end or on a
// failure (errno).
bool read_at(int fd, void* buf, size_t size, off_t offset);

// Replaces the file's content atomically: the bytes go to a temporary file in
// the same folder, which is flushed to the disk, renamed over the target, and
// the folder flushed after it; success means the new content survives a power
// cut. A failure before the rename leaves the old file whole and removes the
// temporary file; a failure to flush the folder is reported though the new
// content is in place. A replaced file keeps its permission bits; a new one
// gets `new_mode` less the umask.
Status write_file_atomic(const fs::path& path, std::string_view bytes, mode_t new_mode = 0666);
// The same, but the file put in place has exactly `mode`, whatever the umask
// and whatever bits the file it replaces had.
Status write_file_atomic_exact(const fs::path& path, std::string_view bytes, mode_t mode);

// Copies a file's bytes the same way: a reader of `to` sees the old file or
// the whole copy, never a part, and so does the disk after a power cut. The
// copy takes the source's permission bits, or `mode` less the umask.
Status copy_file_atomic(const fs::path& from, const fs::path& to, std::optional<mode_t> mode = std::nullopt);

// Flushes a folder's entries (a rename or a new file in it) to the disk.
Status sync_dir(const fs::path& dir);

// The name of the file that a temporary name of the replacements above stands
// for: "config.json" for ".config.json.tmp-<pid>-<n>"; nullopt for any name
// not of that exact form.
std::optional<std::string> temp_name_target(std::string_view name);

// A file written whole under a temporary name beside its target and flushed
// to the disk, not yet in place. Files that belong together are staged first
// and put in place one after another once every one of them was written, so a
// set appears only when all of it could be written. Dropped before it is put
// in place, it removes its temporary file.
class StagedFile {
public:
    StagedFile(fs::path temp, fs::path target) : temp_(std::move(temp)), target_(std::move(target)) {}
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&& other) noexcept;
    ~StagedFile();

    const fs::path& target() const { return target_; }
    // Renames the file over its target. The folder is not flushed: the caller
    // does that once for the whole set (sync_dir).
    Status put_in_place();

private:
    void discard();
    fs::path temp_;  // empty once put in place or removed
    fs::path target_;
};

// Copies what `from` holds, from its current offset to its end, into a file
// staged beside `to`, made with `mode` less the umask.
Result<StagedFile> stage_copy(int from, const fs::path& to, mode_t mode);

// An exclusive lock that other processes (other launchers of the user)
// honour: flock on a lock file, held until the object is dropped. The file is
// there only while the lock is held: its holder removes it before letting go,
// and a process that finds it has locked a file that is no longer at the
// path tries again.
class FileLock {
public:
    FileLock(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
    FileLock(FileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
    FileLock& operator=(FileLock&&) = delete;
    ~FileLock();

private:
    int fd_ = -1;
    fs::path path_;
};

// Takes the lock at `path`, waiting at most `limit` while another process
// holds it (a limit of 0 tries once). Fails with the system's text, or with "{} is held by another
// process" when the limit passes.
Result<FileLock> lock_file(const fs::path& path, std::chrono::milliseconds limit);

// Gives the file `from` the name `to` unless something already has that name:
// never replaces nor removes what is there. Answers false when `to` is taken
// (and `from` stays as it was). Where the file system cannot rename without
// replacing, the file gets the new name as a second link and then loses the
// old one.
Result<bool> rename_no_replace(const fs::path& from, const fs::path& to);

// Permission bits of what the program keeps for the user alone.
inline constexpr mode_t kPrivateFileMode = 0600;

}  // namespace lumevra

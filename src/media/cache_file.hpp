// The engines' cache files: which state of its source a file was made from,
// how a new one is put in place, and what an interrupted run leaves behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "sys/error.hpp"

namespace lumevra::media {

// A source as it is at one moment: its size and its last modification.
struct SourceStamp {
    uint64_t size = 0;
    int64_t mtime_ns = 0;
    bool operator==(const SourceStamp&) const = default;
};

// The source's stamp, following symbolic links; nullopt when it is not a
// regular file (a path with a NUL byte names nothing).
std::optional<SourceStamp> source_stamp(const std::string& src);

// Whether a result made from the source as `made` still stands for it as it
// is `now`. A source that is gone keeps its results; a source of another
// size or modification time is another source.
bool still_fresh(const std::optional<SourceStamp>& made, const std::optional<SourceStamp>& now);

// The same for the cache file open as `fd`. It carries the stamp it was made
// from where the file system keeps extended attributes. Where it keeps none,
// the file took the source's modification time instead, and stands for the
// source while the two are equal, as far as the file system keeps times (a
// source of the same time and another size cannot be told apart then). A
// file without a stamp where stamps are kept (made by a build before them)
// stands for the source unless it is older than the source's last
// modification. `seen_stale`: this process already knows the file as made
// from another state of the source; only its stamp can then say otherwise.
bool file_still_fresh(int fd, const std::optional<SourceStamp>& now, bool seen_stale = false);

// Where a cache file is written before it is whole: beside it, hidden, named
// after it and this process, with its extension kept (ffmpeg picks its output
// format by it): ".{stem}.{pid}-{n}{ext}".
std::filesystem::path partial_path(const std::filesystem::path& final_path);

// Puts the partial file, open as `fd`, in place as `final_path`: records
// `made` on it (as its stamp, or where no stamp can be set as its own
// modification time), flushes it to the disk (a power cut then leaves the old
// file or the whole new one, never an empty one under the final name) and
// renames it. Closes `fd`; on a failure removes the partial file.
Status put_in_place(int fd, const std::filesystem::path& partial, const std::filesystem::path& final_path,
                    const std::optional<SourceStamp>& made);

// Removes the partial files in `dir` of processes that no longer run (a
// launcher killed or crashed mid-run); answers how many. Those of running
// processes, this one included, stay.
size_t remove_leftovers(const std::filesystem::path& dir);

// Removes the partial files in `dir` of this process; answers how many. For
// when its runs are over and its image is replaced: the new program keeps the
// pid, so remove_leftovers would take them for files still being written.
size_t remove_own_partials(const std::filesystem::path& dir);

}  // namespace lumevra::media

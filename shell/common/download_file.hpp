// Where a page's download is kept, without any window library: the user's
// download folder, a safe name, and never a file of the user's replaced or
// removed. A download writes into a hidden file of its own; only when it has
// finished does that file take the first free name of "name.ext",
// "name (1).ext", "name (2).ext", ...
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace lumevra {

// The longest name kept, in bytes of UTF-8, so that a number and the hidden
// file's additions still fit the file system's limit of 255.
inline constexpr size_t kDownloadNameMaxBytes = 200;

// The name a response suggests, made safe: only what follows its last "/" or
// "\", control characters made "_", no leading dot or blank, no trailing
// blank, invalid UTF-8 replaced, at most kDownloadNameMaxBytes (cut before
// the extension); "download" when nothing is left.
std::string safe_download_name(std::string_view suggested);

// "name (n).ext" for a name "name.ext" ("archive (n).tar.gz" for a compressed
// tar archive, "name (n)" without an extension, ".ext" counts as no
// extension); the name itself for n = 0.
std::string numbered_download_name(std::string_view name, unsigned n);

// An address as the log shows it: whole when short, else its first few
// hundred bytes and "…" (a data: address can be megabytes long).
std::string download_address_for_log(std::string_view address);

class DownloadFile {
public:
    // Makes the folder when it is missing, then the download's own file in it.
    static Result<DownloadFile> begin_in(const std::filesystem::path& folder, std::string_view suggested);
    // The same in the user's download folder (user_download_dir).
    static Result<DownloadFile> begin(std::string_view suggested);

    DownloadFile(DownloadFile&& other) noexcept;
    DownloadFile& operator=(DownloadFile&&) = delete;
    DownloadFile(const DownloadFile&) = delete;
    // Removes the download's own file unless it was kept.
    ~DownloadFile();

    // The hidden file the download is written to; it exists from begin on.
    const std::filesystem::path& part() const { return part_; }
    const std::string& name() const { return name_; }

    // Gives the finished file the first free name in the folder and answers
    // the path. On failure the file stays as it was (the destructor removes it).
    Result<std::filesystem::path> keep();

private:
    DownloadFile(std::filesystem::path folder, std::string name, std::filesystem::path part)
        : folder_(std::move(folder)), name_(std::move(name)), part_(std::move(part)) {}

    std::filesystem::path folder_;
    std::string name_;
    std::filesystem::path part_;  // empty once kept or moved from
};

}  // namespace lumevra

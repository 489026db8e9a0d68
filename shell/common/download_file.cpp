/*
 * Turns a page's download into a file in a folder without ever overwriting one of the user's
 * files. safe_download_name reduces the suggested name to one safe component, and begin_in makes a
 * hidden ".name.XXXXXX.part" file beside the final place. The DownloadFile owns that hidden path:
 * keep renames it to the first free numbered name, and the destructor unlinks it when keep never
 * succeeded. The move constructor empties the source's path so only one object removes the file.
 */
#include "shell/common/download_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sys/fs.hpp"
#include "sys/os_error.hpp"
#include "sys/paths.hpp"

namespace lumevra {

namespace {

constexpr std::string_view kFallbackName = "download";
// Numbers tried after the name itself before the download gives up.
constexpr unsigned kMaxNumber = 9999;
// The longest extension kept whole when a long name is cut.
constexpr size_t kExtensionMaxBytes = 32;
// Addresses longer than this many bytes are cut here, on a UTF-8 boundary, before "…" is added.
constexpr size_t kAddressLogMaxBytes = 300;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The longest start of `s` of at most `max` bytes that ends on a whole
// UTF-8 sequence.
std::string_view utf8_prefix(std::string_view s, size_t max) {
    if (s.size() <= max) return s;
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
    return s.substr(0, end);
}

// "archive.tar.gz" splits as "archive" and ".tar.gz"; a leading dot starts no extension.
std::pair<std::string_view, std::string_view> split_extension(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {name, {}};
    std::string_view stem = name.substr(0, dot);
    // Keeps ".tar" with a compressed suffix: in "archive.tar.gz" the dot moves from 11 to 7,
    // giving "archive" and ".tar.gz"; the size test leaves ".tar.gz" itself split as ".tar" and
    // ".gz".
    if (stem.size() > 4 && stem.ends_with(".tar")) dot -= 4;
    return {name.substr(0, dot), name.substr(dot)};
}

}  // namespace

std::string safe_download_name(std::string_view suggested) {
    std::string name = to_utf8_lossy(suggested);
    // Only the last path component survives, so "../x/y.txt" becomes "y.txt".
    if (size_t slash = name.find_last_of("/\\"); slash != std::string::npos) name.erase(0, slash + 1);
    for (char& c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) c = '_';
    }
    // A leading dot would hide the file, and ".." would name a folder.
    size_t first = name.find_first_not_of(" \t.");
    // Leading blanks and dots go together, so " .bashrc" becomes "bashrc" and ".." becomes empty.
    name.erase(0, first == std::string::npos ? name.size() : first);
    while (!name.empty() && is_blank(name.back())) name.pop_back();
    if (name.size() > kDownloadNameMaxBytes) {
        auto [stem, ext] = split_extension(name);
        // An extension over 32 bytes counts as part of the stem, so the whole name is cut instead
        // of keeping a huge suffix.
        if (ext.size() > kExtensionMaxBytes) {
            stem = name;
            ext = {};
        }
        // The stem gets what is left after the extension, so the result never exceeds
        // kDownloadNameMaxBytes; a blank left at the cut is trimmed.
        std::string cut(utf8_prefix(stem, kDownloadNameMaxBytes - ext.size()));
        while (!cut.empty() && is_blank(cut.back())) cut.pop_back();
        name = cut + std::string(ext);
    }
    // An empty result falls back here, after all trimming and cutting.
    if (name.empty()) name = kFallbackName;
    return name;
}

std::string numbered_download_name(std::string_view name, unsigned n) {
    if (n == 0) return std::string(name);
    auto [stem, ext] = split_extension(name);
    return fmt::format("{} ({}){}", stem, n, ext);
}

std::string download_address_for_log(std::string_view address) {
    if (address.size() <= kAddressLogMaxBytes) return std::string(address);
    return fmt::format("{}…", utf8_prefix(address, kAddressLogMaxBytes));
}

Result<DownloadFile> DownloadFile::begin_in(const std::filesystem::path& folder, std::string_view suggested) {
    if (auto made = create_dir_all(folder); !made)
        return std::move(made).error().context(fmt::format("cannot make the download folder {}", folder.string()));
    std::string name = safe_download_name(suggested);
    // Hidden while it is written; the random part makes it this download's own.
    std::string part = (folder / fmt::format(".{}.XXXXXX.part", name)).string();
    // The suffix length 5 skips ".part", so only the six X's are replaced; the file is created
    // new, so the name is this download's own. Only the path is kept after closing.
    int fd = ::mkostemps(part.data(), 5, O_CLOEXEC);
    if (fd < 0)
        return os_error(errno).context(fmt::format("cannot make a file in the download folder {}", folder.string()));
    ::close(fd);
    return DownloadFile(folder, std::move(name), std::move(part));
}

Result<DownloadFile> DownloadFile::begin(std::string_view suggested) {
    auto folder = user_download_dir();
    if (!folder) return std::move(folder).error().context("no download folder");
    return begin_in(*folder, suggested);
}

DownloadFile::DownloadFile(DownloadFile&& other) noexcept
    : folder_(std::move(other.folder_)), name_(std::move(other.name_)), part_(std::exchange(other.part_, {})) {}

DownloadFile::~DownloadFile() {
    // part_ is empty after keep or a move, so only a live, unkept download removes its file.
    if (!part_.empty()) ::unlink(part_.c_str());
}

Result<std::filesystem::path> DownloadFile::keep() {
    if (part_.empty()) return Error("the download's file is gone");
    // n = 0 tries the cleaned name itself; a false result from rename_no_replace means the name is
    // taken and the next number is tried, while an error stops at once.
    for (unsigned n = 0; n <= kMaxNumber; ++n) {
        std::filesystem::path target = folder_ / numbered_download_name(name_, n);
        auto moved = rename_no_replace(part_, target);
        if (!moved) return std::move(moved).error().context(fmt::format("cannot name the download {}", target.string()));
        if (*moved) {
            part_.clear();
            return target;
        }
    }
    // All 10000 names are taken; the hidden file stays for the destructor to remove.
    return Error(fmt::format("every name from {} to {} is taken in {}", name_, numbered_download_name(name_, kMaxNumber),
                             folder_.string()));
}

}  // namespace lumevra

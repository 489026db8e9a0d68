/*
 * Checks endpoints for a newer signed release, downloads it into the installed program's folder,
 * verifies it, and swaps it in by rename. check_for_update tries the endpoints in order and reads
 * answers through parse_update_manifest. download_update checks the minisign key, signature and
 * trusted comment, locks the install folder, streams the package into an unnamed or temporary file
 * while watching free space, then verifies the digest and that the file is a program here.
 * StagedPackage owns the file, the locked folder descriptor and any temporary name, so dropping it
 * removes the temporary file and frees the lock. UpdaterService offers check, download and install
 * to pages by request id, keeping found updates and one staged package under a mutex.
 */
#include "context/updater.hpp"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sys/download.hpp"
#include "sys/fs.hpp"
#include "sys/log.hpp"
#include "sys/os_error.hpp"
#include "sys/program_file.hpp"
#include "sys/signature.hpp"

namespace lumevra {

namespace {

constexpr const char* kAppTarget = "zelvor_vidad_mac_lib";

// Names a package gets only for the moment between linking and renaming it.
constexpr std::string_view kTempPrefix = ".lumevra-update-";

// The separator is added only once out holds text, so an empty leading part adds no separator.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty()) out += sep;
        out += p;
    }
    return out;
}

// A missing or non-string value gives an empty string, so a null "notes" reads as "".
std::string optional_text(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// The manifest must be an object with a string version that parses as a SemVer and a platforms
// object. notes and pub_date may be absent or null but otherwise must be strings. A missing entry
// for kUpdatePlatform is not an error here: url and signature stay unset, and check_for_update
// decides.
Result<UpdateManifest> parse_update_manifest(std::string_view body) {
    auto doc = parse_json(body);
    if (!doc) return std::move(doc).error();
    if (!doc->is_object()) return Error("not a JSON object");
    UpdateManifest m;
    auto version = doc->find("version");
    if (version == doc->end() || !version->is_string()) return Error("`version` is missing or not a text");
    m.version = version->get<std::string>();
    auto parsed = parse_semver(m.version);
    if (!parsed) return std::move(parsed).error();
    m.parsed = std::move(parsed).value();
    for (const char* key : {"notes", "pub_date"}) {
        auto it = doc->find(key);
        if (it != doc->end() && !it->is_null() && !it->is_string()) return Error(fmt::format("`{}` is not a text", key));
    }
    m.notes = optional_text(*doc, "notes");
    m.pub_date = optional_text(*doc, "pub_date");
    auto platforms = doc->find("platforms");
    if (platforms == doc->end() || !platforms->is_object()) return Error("`platforms` is missing or not an object");
    auto mine = platforms->find(std::string(kUpdatePlatform));
    if (mine != platforms->end()) {
        // Both lookups fall back to end() when the entry is not an object, so one condition
        // reports every bad shape with a single message.
        auto url = mine->is_object() ? mine->find("url") : mine->end();
        auto sig = mine->is_object() ? mine->find("signature") : mine->end();
        if (!mine->is_object() || url == mine->end() || !url->is_string() || sig == mine->end() || !sig->is_string())
            return Error(fmt::format("`platforms.{}` needs the texts `url` and `signature`", kUpdatePlatform));
        m.url = url->get<std::string>();
        m.signature = sig->get<std::string>();
    }
    return m;
}

// The first endpoint that yields a manifest decides. A transport, status or parse failure only
// records a reason and moves on. The error joining the reasons with "; " comes only when every
// endpoint failed.
Result<std::optional<UpdateInfo>> check_for_update(const std::vector<std::string>& endpoints,
                                                   const SemVer& current, std::string_view current_text,
                                                   const CheckLimits& limits) {
    if (endpoints.empty()) return Error("no update endpoints are configured");
    std::vector<std::string> reasons;
    for (const auto& endpoint : endpoints) {
        std::string body;
        DownloadRequest request;
        request.url = endpoint;
        request.stall_limit = limits.stall;
        request.total_limit = limits.total;
        request.max_bytes = limits.max_manifest_bytes;
        request.ca_file = limits.ca_file;
        DownloadSink sink;
        // A non-2xx status stops the download before any body is kept, so an error page is never
        // parsed as a manifest.
        sink.on_head = [](const DownloadHead& head) -> Status {
            if (head.status < 200 || head.status > 299)
                return Error(fmt::format("{}: answered {} {}", head.url, head.status, head.reason));
            return {};
        };
        sink.on_data = [&body](std::string_view piece) -> Status {
            body.append(piece);
            return {};
        };
        auto head = download(request, sink);
        if (!head) {
            reasons.push_back(head.error().message());
            continue;
        }
        // 204 is within the accepted 2xx range, so it gets here; it means no update and ends the
        // search without asking later endpoints.
        if (head->status == 204) {
            log_info(kAppTarget, "[updater] {} has no update", endpoint);
            return std::optional<UpdateInfo>();
        }
        auto manifest = parse_update_manifest(body);
        if (!manifest) {
            reasons.push_back(fmt::format("{}: not an update manifest: {}", head->url, manifest.error().message()));
            continue;
        }
        // An equal or older version ends the search with no update. Build metadata is ignored, so
        // an offered 0.9.38+b2 against a current 0.9.38 counts as not newer.
        if (!(manifest->parsed > current)) {
            log_info(kAppTarget, "[updater] {} offers {}, not newer than {}", endpoint, manifest->version, current_text);
            return std::optional<UpdateInfo>();
        }
        // A newer version with no package for this platform is an error rather than a reason to
        // try the next endpoint.
        if (!manifest->url || !manifest->signature)
            return Error(fmt::format("the update manifest at {} has no package for {}", head->url, kUpdatePlatform));
        log_info(kAppTarget, "[updater] {} offers {}", endpoint, manifest->version);
        return std::optional<UpdateInfo>(UpdateInfo{manifest->version, std::string(current_text), manifest->notes,
                                                    manifest->pub_date, *manifest->url, *manifest->signature});
    }
    return Error(fmt::format("no update manifest found: {}", join(reasons, "; ")));
}

// ---- staged packages ----

StagedPackage::StagedPackage(StagedPackage&& other) noexcept { *this = std::move(other); }

// reset first releases this package's own file, temporary name and lock. The other package is left
// with -1 descriptors and an empty name, so its destructor closes and unlinks nothing. The
// self-check matters because reset would otherwise destroy the state being moved.
StagedPackage& StagedPackage::operator=(StagedPackage&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = std::exchange(other.fd_, -1);
        dir_fd_ = std::exchange(other.dir_fd_, -1);
        temp_name_ = std::move(other.temp_name_);
        other.temp_name_.clear();
        target_ = std::move(other.target_);
        mode_ = other.mode_;
    }
    return *this;
}

StagedPackage::~StagedPackage() { reset(); }

void StagedPackage::reset() {
    // Unlinking goes through dir_fd_, so it must happen before that descriptor is closed below; an
    // unnamed file has no name to unlink and disappears when fd_ is closed.
    if (!temp_name_.empty() && dir_fd_ >= 0) ::unlinkat(dir_fd_, temp_name_.c_str(), 0);
    temp_name_.clear();
    if (fd_ >= 0) ::close(fd_);
    if (dir_fd_ >= 0) ::close(dir_fd_);  // releases the folder's lock
    fd_ = dir_fd_ = -1;
}

namespace {

std::string temp_name() {
    static std::atomic<unsigned> counter{0};
    // The pid keeps names from different processes apart, and the atomic counter keeps calls
    // within one process apart, giving names like ".lumevra-update-4211-0".
    return fmt::format("{}{}-{}", kTempPrefix, ::getpid(), counter.fetch_add(1));
}

// Names left by an installer that was killed between linking and renaming.
// Only called while holding the folder's lock, so none of them is in use.
void remove_stale_temps(int dir_fd) {
    // Works on a duplicate because closedir closes the descriptor handed to fdopendir, while
    // dir_fd must stay open for the lock and the unlinkat calls.
    int fd = ::dup(dir_fd);
    if (fd < 0) return;
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    // Names are collected first and removed only after closedir, so the directory is not changed
    // while it is being read.
    std::vector<std::string> stale;
    while (dirent* e = ::readdir(dir))
        if (std::string_view(e->d_name).starts_with(kTempPrefix)) stale.emplace_back(e->d_name);
    ::closedir(dir);
    for (const auto& name : stale) ::unlinkat(dir_fd, name.c_str(), 0);
}

// The install folder, open and locked against every other install, this
// process's and others'.
Result<int> lock_install_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Error(fmt::format("cannot open the install folder {}: {}", folder.string(), os_error_text(errno)));
    // The lock goes with the descriptor: closing it, or the process ending, frees the folder.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int err = errno;
        ::close(fd);
        // LOCK_NB turns a held lock into EWOULDBLOCK instead of waiting. The lock is per open
        // descriptor, so a second open in this same process is refused too.
        if (err == EWOULDBLOCK) return Error("another update is being downloaded or installed");
        return Error(fmt::format("cannot lock the install folder {}: {}", folder.string(), os_error_text(err)));
    }
    return fd;
}

// The counts of the file system that holds the file at `fd`, the file's own
// size on it left at 0; a file system that cannot be asked reads as one that
// keeps no count.
FreeSpaceReading read_free_space(int fd) {
    FreeSpaceReading reading;
    struct statvfs vfs {};
    // On failure the reading stays all zero, which free_space_without_package treats as uncounted,
    // so the space check then passes.
    if (::fstatvfs(fd, &vfs) != 0) return reading;
    reading.fragment_size = vfs.f_frsize;
    reading.total_blocks = vfs.f_blocks;
    reading.available_blocks = vfs.f_bavail;
    return reading;
}

// Whether the package's file at `fd` may grow to `needed` bytes, judged on
// the file system's counts now. The file's own size on the disk can only add
// to the free space it counts, so it is asked for only when the counts alone
// would not do: a download asks one question a piece, as a rule.
Status check_room(int fd, const FreeSpaceReading& before, uint64_t needed, const std::filesystem::path& folder) {
    FreeSpaceReading now = read_free_space(fd);
    // Cheap path first: fstat is asked for the file's own blocks, counted at 512 bytes each, only
    // when the counts alone say there is not enough room.
    if (check_free_space(before, now, needed, folder)) return {};
    struct stat st {};
    if (::fstat(fd, &st) == 0) now.file_bytes = static_cast<uint64_t>(st.st_blocks) * 512;
    return check_free_space(before, now, needed, folder);
}

// An unnamed file in the folder when the file system has them, else a named
// one that the package owns and removes.
Status open_package_file(int dir_fd, const std::filesystem::path& folder, int& fd, std::string& name) {
    // O_TMPFILE gives a file with no name, so a crash leaves nothing behind. The three errno
    // values below mean the kernel or file system lacks this feature; any other error is a real
    // failure.
    fd = ::openat(dir_fd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return {};
    int err = errno;
    if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL)
        return Error(fmt::format("cannot write to the install folder {}: {}", folder.string(), os_error_text(err)));
    // Up to 16 exclusive-create attempts are made. EEXIST tries a fresh name, and any other error
    // stops at once.
    for (int attempt = 0; attempt < 16; ++attempt) {
        name = temp_name();
        fd = ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0 || errno != EEXIST) break;
    }
    if (fd < 0) {
        err = errno;
        name.clear();
        return Error(fmt::format("cannot write to the install folder {}: {}", folder.string(), os_error_text(err)));
    }
    return {};
}

json started_event(std::optional<uint64_t> length) {
    json data = json::object();
    // contentLength is null when the server announced no length.
    data["contentLength"] = length ? json(*length) : json(nullptr);
    return json{{"event", "Started"}, {"data", std::move(data)}};
}

json progress_event(uint64_t chunk) { return json{{"event", "Progress"}, {"data", json{{"chunkLength", chunk}}}}; }

}  // namespace

// Takes the smaller of the space free before the download and the space free now plus the
// package's own bytes. Space taken by others counts against the update, while the package's own
// blocks do not. With 10 MB free before, 4 MB free now and a 5 MB file, the result is min(10, 9) =
// 9 MB. Either reading with zero total blocks or zero fragment size gives nullopt.
std::optional<uint64_t> free_space_without_package(const FreeSpaceReading& before, const FreeSpaceReading& now) {
    const auto counted = [](const FreeSpaceReading& r) { return r.total_blocks != 0 && r.fragment_size != 0; };
    if (!counted(before) || !counted(now)) return std::nullopt;
    const uint64_t was_free = before.available_blocks * before.fragment_size;
    // file_bytes stays 0 unless check_room filled it in.
    const uint64_t is_free = now.available_blocks * now.fragment_size + now.file_bytes;
    return std::min(was_free, is_free);
}

Status check_free_space(const FreeSpaceReading& before, const FreeSpaceReading& now, uint64_t needed,
                        const std::filesystem::path& folder) {
    const auto free = free_space_without_package(before, now);
    if (!free) return {};
    // The file takes whole fragments.
    const uint64_t fragment = now.fragment_size;
    // Rounds up to whole fragments: 5000 bytes needed with 4096-byte fragments takes 8192.
    // fragment is nonzero here because free has a value.
    const uint64_t taken = (needed + fragment - 1) / fragment * fragment;
    // Tested in two steps so that free - taken cannot wrap below zero.
    if (*free >= taken && *free - taken >= kFreeSpaceReserve) return {};
    return Error(fmt::format("not enough free space in {} for the update: {} bytes needed and {} bytes kept free, "
                             "{} bytes free",
                             folder.string(), needed, kFreeSpaceReserve, *free));
}

Result<StagedPackage> download_update(const UpdateInfo& update, std::string_view pubkey,
                                      const std::filesystem::path& target, const UpdateEventSink& on_event,
                                      const InstallOptions& options) {
    // Everything that can be told before the download is checked first.
    auto key = parse_minisign_public_key(pubkey);
    if (!key) return std::move(key).error();
    auto sig = parse_minisign_signature(update.signature);
    if (!sig) return std::move(sig).error();
    if (auto st = check_minisign_key(*key, *sig); !st) return std::move(st).error();
    // The global signature binds the comment to the package, so a comment
    // that names another version refuses the package whether or not the rest
    // holds: it is refused before anything is downloaded.
    if (!comment_names_version(sig->trusted_comment, update.version))
        return Error(fmt::format("the update signature's trusted comment \"{}\" does not name the version {}",
                                 sig->trusted_comment, update.version));

    struct stat installed {};
    // The package must replace a regular file, whose mode it inherits.
    if (::stat(target.c_str(), &installed) != 0 || !S_ISREG(installed.st_mode))
        return Error(fmt::format("the installed program {} is not a file", target.string()));
    std::filesystem::path folder = target.parent_path();

    StagedPackage pkg;
    pkg.target_ = target;
    // Keeps all permission bits, special bits included, for the fchmod at install.
    pkg.mode_ = installed.st_mode & 07777;
    // The lock is held through pkg.dir_fd_ until the package is installed or dropped. This is why
    // removing stale names next cannot touch another installer's file.
    auto locked = lock_install_folder(folder);
    if (!locked) return std::move(locked).error();
    pkg.dir_fd_ = *locked;
    remove_stale_temps(pkg.dir_fd_);
    if (auto st = open_package_file(pkg.dir_fd_, folder, pkg.fd_, pkg.temp_name_); !st) return std::move(st).error();
    // What is free before the first byte: a file system that counts late
    // shows no less while the download runs.
    const FreeSpaceReading before = read_free_space(pkg.fd_);

    using Clock = std::chrono::steady_clock;
    // on_event may be empty, in which case nothing is sent.
    auto emit = [&](const json& e) {
        if (on_event) on_event(e);
    };
    uint64_t written = 0;
    uint64_t pending = 0;
    // last_emit starts at the clock's epoch, so the first piece always sends a Progress event.
    Clock::time_point last_emit{};
    log_info(kAppTarget, "[updater] downloading {} from {}", update.version, update.url);

    DownloadRequest request;
    request.url = update.url;
    request.stall_limit = options.stall_limit;
    request.min_rate = options.slow_limit;
    request.max_bytes = options.max_package_bytes;
    request.ca_file = options.ca_file;
    DownloadSink sink;
    sink.on_head = [&](const DownloadHead& head) -> Status {
        if (head.status < 200 || head.status > 299)
            return Error(fmt::format("the update package at {} answered {} {}", head.url, head.status, head.reason));
        if (head.content_length) {
            const uint64_t length = *head.content_length;
            if (length > options.max_package_bytes)
                return Error(fmt::format("the update package at {} is {} bytes, more than the limit of {} bytes",
                                         head.url, length, options.max_package_bytes));
            // An announced length that will not fit fails before any byte is written.
            if (auto st = check_room(pkg.fd_, before, length, folder); !st) return st;
        }
        emit(started_event(head.content_length));
        return {};
    };
    sink.on_data = [&](std::string_view piece) -> Status {
        // Announced or not, free space that others took meanwhile counts too.
        if (auto st = check_room(pkg.fd_, before, written + piece.size(), folder); !st) return st;
        if (auto st = write_all(pkg.fd_, piece); !st)
            return Error(fmt::format("cannot write the update into {}: {}", folder.string(), st.error().message()));
        written += piece.size();
        pending += piece.size();
        auto now = Clock::now();
        // Bytes are batched: pending counts what was written since the last event, and at most one
        // Progress event goes out per progress_interval.
        if (now - last_emit >= options.progress_interval) {
            emit(progress_event(pending));
            pending = 0;
            last_emit = now;
        }
        return {};
    };
    auto head = download(request, sink);
    if (!head) return std::move(head).error();
    // Sends the bytes not yet reported, so the chunkLength values add up to everything written.
    if (pending > 0) emit(progress_event(pending));
    emit(json{{"event", "Finished"}});

    // The digest is read back from the written file itself, so it covers exactly what will be
    // installed.
    auto digest = blake2b_of_fd(pkg.fd_);
    if (!digest) return std::move(digest).error().context("cannot read the downloaded update");
    if (auto st = verify_minisign(*key, *sig, *digest); !st) {
        log_warn(kAppTarget, "[updater] {} refused: {}", update.url, st.error().describe());
        return std::move(st).error();
    }
    // A signed file that cannot run here (an archive, a shared library,
    // another platform's build, a program whose loader is no program) would
    // leave no program to start, or one that crashes at every start.
    if (auto st = check_program(pkg.fd_).context("the package is not a program for this machine"); !st) {
        log_warn(kAppTarget, "[updater] {} refused: {}", update.url, st.error().describe());
        return std::move(st).error();
    }
    // The returned package still holds the file and the folder lock. On any earlier return, pkg's
    // destructor removes the file's name and frees the lock.
    return pkg;
}

Status install_update(StagedPackage&& package) {
    // Moving into a local means the package is destroyed when this call ends, whether it succeeds
    // or fails, which frees the lock and removes any leftover name.
    StagedPackage pkg = std::move(package);
    if (!pkg.valid()) return Error("no downloaded update to install");
    std::string target_name = pkg.target_.filename().string();
    // Mode and data are made durable before any name points at the file, so the target never names
    // a partial or non-executable file.
    if (::fchmod(pkg.fd_, pkg.mode_) != 0 || ::fsync(pkg.fd_) != 0)
        return Error(fmt::format("cannot write the update into {}: {}", pkg.target_.parent_path().string(),
                                 os_error_text(errno)));
    if (pkg.temp_name_.empty()) {
        // Gives the unnamed file a name for the moment before the rename.
        std::string name = temp_name();
        // Linking the /proc/self/fd entry with AT_SYMLINK_FOLLOW gives the unnamed file a name.
        // linkat cannot replace an existing name, hence a temporary name and then renameat, which
        // swaps the target in one step.
        std::string self = fmt::format("/proc/self/fd/{}", pkg.fd_);
        if (::linkat(AT_FDCWD, self.c_str(), pkg.dir_fd_, name.c_str(), AT_SYMLINK_FOLLOW) != 0)
            return Error(fmt::format("cannot replace {}: {}", pkg.target_.string(), os_error_text(errno)));
        pkg.temp_name_ = name;
    }
    if (::renameat(pkg.dir_fd_, pkg.temp_name_.c_str(), pkg.dir_fd_, target_name.c_str()) != 0)
        return Error(fmt::format("cannot replace {}: {}", pkg.target_.string(), os_error_text(errno)));
    // Cleared so reset does not unlink the name, which is now the installed program.
    pkg.temp_name_.clear();
    // The rename itself must survive a crash.
    ::fsync(pkg.dir_fd_);
    log_info(kAppTarget, "[updater] installed {}", pkg.target_.string());
    return {};
}

bool comment_names_version(std::string_view comment, std::string_view version) {
    // An empty version never matches.
    if (version.empty()) return false;
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    size_t pos = 0;
    while ((pos = comment.find_first_not_of(kSpace, pos)) != std::string_view::npos) {
        size_t end = comment.find_first_of(kSpace, pos);
        if (end == std::string_view::npos) end = comment.size();
        // Only whole whitespace-separated words match: "release 0.9.38 signed" names 0.9.38, but
        // "release 0.9.381" does not.
        if (comment.substr(pos, end - pos) == version) return true;
        pos = end;
    }
    return false;
}

void remove_update_leftovers(const std::filesystem::path& target) {
    const std::filesystem::path folder = target.parent_path();
    if (folder.empty()) return;
    // Stale names are removed only under the lock, so a running install's file is never touched.
    // If the lock cannot be had, drop_fallback gets the failure with a message and nothing is
    // removed.
    auto locked = lock_install_folder(folder);
    drop_fallback(locked, kAppTarget, "[updater] leftovers not looked for");
    if (!locked) return;
    remove_stale_temps(*locked);
    ::close(*locked);
}

std::filesystem::path installed_executable() {
    char buf[PATH_MAX];
    // readlink does not terminate the text, so the returned length is used. Failure or an empty
    // result gives an empty path.
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    std::string path(buf, static_cast<size_t>(n));
    // After a replacement the running image's link names the old, removed file.
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
    return path;
}

// ---- the service ----

UpdaterService::UpdaterService(UpdaterSettings settings, std::string current_version,
                               std::filesystem::path install_target, InstallOptions options)
    : settings_(std::move(settings)),
      current_text_(std::move(current_version)),
      target_(std::move(install_target)),
      options_(options) {}

bool is_updater_operation(std::string_view name) {
    // The op names that run accepts, with the "updater:" prefix that run's op argument leaves out.
    return name == "updater:check" || name == "updater:download" || name == "updater:install" ||
           name == "updater:download_and_install";
}

Result<json> UpdaterService::call(std::string_view op, const json& args, const UpdateEventSink& on_event) {
    Result<json> result = run(op, args, on_event);
    // The page is answered the outermost text; the causes below it go to a debug logger.
    if (!result && result.error().chain().size() > 1)
        log_debug(kAppTarget, "[updater] {} failed: {}", op, result.error().describe());
    return result;
}

Result<json> UpdaterService::run(std::string_view op, const json& args, const UpdateEventSink& on_event) {
    // check needs no arguments; every other op needs a nonnegative integer rid.
    if (op == "check") return check();
    auto it = args.find("rid");
    if (it == args.end() || !it->is_number_integer() || it->get<int64_t>() < 0)
        return Error(fmt::format("missing or invalid argument `rid` for updater:{}", op));
    uint64_t rid = it->get<uint64_t>();
    Status st;
    if (op == "download") st = download(rid, on_event);
    else if (op == "install") st = install(rid);
    else if (op == "download_and_install") st = download_and_install(rid, on_event);
    else return Error(fmt::format("updater:{} is not an updater operation", op));
    if (!st) return std::move(st).error();
    return json(nullptr);
}

Result<json> UpdaterService::check() {
    auto current = parse_semver(current_text_);
    if (!current) return std::move(current).error();
    auto found = check_for_update(settings_.endpoints, *current, current_text_);
    if (!found) {
        log_warn(kAppTarget, "[updater] check failed: {}", found.error().describe());
        return std::move(found).error();
    }
    // No update gives null and uses no rid.
    if (!*found) return json(nullptr);
    std::lock_guard lock(mu_);
    uint64_t rid = next_rid_++;
    // Only the latest few checks can still be acted on.
    while (found_.size() >= 8) found_.erase(found_.begin());
    json answer = json::object();
    answer["rid"] = rid;
    answer["version"] = (*found)->version;
    answer["currentVersion"] = (*found)->current_version;
    answer["notes"] = (*found)->notes;
    answer["date"] = (*found)->date;
    found_.emplace(rid, std::move(**found));
    return answer;
}

Result<UpdateInfo> UpdaterService::found(uint64_t rid) {
    std::lock_guard lock(mu_);
    auto it = found_.find(rid);
    if (it == found_.end()) return Error(fmt::format("no update with id {}: check for updates first", rid));
    // Returns a copy, so the caller works on it without holding the mutex.
    return it->second;
}

Status UpdaterService::download(uint64_t rid, const UpdateEventSink& on_event) {
    auto update = found(rid);
    if (!update) return std::move(update).error();
    {
        // A package downloaded earlier gives way (and frees the folder's lock).
        std::optional<std::pair<uint64_t, StagedPackage>> previous;
        // The old package is swapped out under the mutex and destroyed when this block ends, after
        // the mutex is released. That closes its folder descriptor first, since otherwise this
        // process's own lock would make download_update refuse with "another update is being
        // downloaded or installed".
        std::lock_guard lock(mu_);
        previous.swap(staged_);
    }
    auto pkg = download_update(*update, settings_.pubkey, target_, on_event, options_);
    if (!pkg) return std::move(pkg).error();
    std::lock_guard lock(mu_);
    // Only one package is staged at a time, tagged with the rid it came from.
    staged_.emplace(rid, std::move(pkg).value());
    return {};
}

Status UpdaterService::install(uint64_t rid) {
    StagedPackage pkg;
    {
        std::lock_guard lock(mu_);
        // The package is taken out under the mutex, and the slow install runs after the mutex is
        // released.
        if (!staged_ || staged_->first != rid) return Error("the update has not been downloaded");
        pkg = std::move(staged_->second);
        staged_.reset();
    }
    return install_update(std::move(pkg));
}

Status UpdaterService::download_and_install(uint64_t rid, const UpdateEventSink& on_event) {
    auto update = found(rid);
    if (!update) return std::move(update).error();
    // staged_ is left as it is. A staged package still holds the folder lock, so this download is
    // refused while one is staged.
    auto pkg = download_update(*update, settings_.pubkey, target_, on_event, options_);
    if (!pkg) return std::move(pkg).error();
    return install_update(std::move(pkg).value());
}

}  // namespace lumevra

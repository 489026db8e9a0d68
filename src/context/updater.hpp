// The updater: the update check over the compiled-in endpoints, the download
// of a package with progress, its signature check against the compiled-in
// key, and the replacement of the installed program.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/settings.hpp"
#include "sys/download.hpp"
#include "sys/error.hpp"
#include "sys/json.hpp"

namespace lumevra {

// The package of this build in a manifest's `platforms`.
inline constexpr std::string_view kUpdatePlatform = "linux-x86_64";

struct UpdateManifest {
    std::string version;  // as written
    SemVer parsed;
    std::string notes;
    std::string pub_date;
    // This platform's package, when the manifest has one.
    std::optional<std::string> url;
    std::optional<std::string> signature;  // Base64 of the minisign signature file
};

// Fails with the reason the text is not an update manifest.
Result<UpdateManifest> parse_update_manifest(std::string_view body);

// An update found by a check: newer than the running version.
struct UpdateInfo {
    std::string version;
    std::string current_version;
    std::string notes;
    std::string date;
    std::string url;
    std::string signature;
};

struct CheckLimits {
    std::chrono::milliseconds stall{10000};
    std::chrono::milliseconds total{15000};
    uint64_t max_manifest_bytes = 1024 * 1024;
    // Certificates to trust instead of the system's, when set.
    std::optional<std::string> ca_file;
};

// Asks the endpoints in order. nullopt: no update (an answer without content,
// or a first manifest whose version is not newer). Fails when no endpoint
// gives a manifest, naming each endpoint's reason, or when the newer version
// has no package for this platform.
Result<std::optional<UpdateInfo>> check_for_update(const std::vector<std::string>& endpoints,
                                                   const SemVer& current, std::string_view current_text,
                                                   const CheckLimits& limits = {});

// {"event": "Started", "data": {"contentLength": N}}, {"event": "Progress",
// "data": {"chunkLength": N}}, {"event": "Finished"}; called on the
// downloading thread, in order.
using UpdateEventSink = std::function<void(const json& event)>;

struct InstallOptions {
    // A download that receives nothing for this long fails.
    std::chrono::milliseconds stall_limit{30000};
    // A download that averages less than this over `slow_limit.over` fails:
    // a trickle would hold the install lock, and the page's gate, for ever.
    MinRate slow_limit{1024, std::chrono::seconds(30)};
    // A larger package is refused: at once when its length is announced, and
    // as soon as more arrives when it is not.
    uint64_t max_package_bytes = uint64_t{512} << 20;
    // Progress events are gathered into one at most this often.
    std::chrono::milliseconds progress_interval{50};
    // Certificates to trust instead of the system's, when set.
    std::optional<std::string> ca_file;
};

// The free space a download leaves on the install folder's file system, which
// is often the one the backend's database writes to: a package whose announced
// length would leave less is refused at once, and one of unannounced length
// is stopped before the free space falls under it.
inline constexpr uint64_t kFreeSpaceReserve = uint64_t{64} << 20;

// What the install folder's file system says of its free space, and what the
// package's file takes on it, at one moment.
struct FreeSpaceReading {
    uint64_t fragment_size = 0;     // f_frsize
    uint64_t total_blocks = 0;      // f_blocks: 0 when the file system keeps no count
    uint64_t available_blocks = 0;  // f_bavail
    uint64_t file_bytes = 0;        // the package's file on the disk: st_blocks × 512
};

// The free space without the package's own file: the smaller of what was free
// before the download and what is free now plus what the file takes. The
// first holds where the file system counts late (btrfs, until it commits),
// the second where it counts early (XFS sets space aside ahead of a growing
// file) and where others take space meanwhile. nullopt when the file system
// keeps no count (ramfs, some FUSE file systems): the space is unknown.
std::optional<uint64_t> free_space_without_package(const FreeSpaceReading& before, const FreeSpaceReading& now);

// Whether the package's file may grow to `needed` bytes (counted in whole
// fragments) and leave kFreeSpaceReserve free. Where the free space is
// unknown, a full disk is left for the write itself to report.
Status check_free_space(const FreeSpaceReading& before, const FreeSpaceReading& now, uint64_t needed,
                        const std::filesystem::path& folder);

// A downloaded package whose signature has been verified, held in a file
// without a name in the installed program's folder: until it is installed,
// nothing of it is visible there, and dropping it (or the process ending)
// leaves nothing behind. It holds the folder's install lock.
class StagedPackage {
public:
    StagedPackage() = default;
    StagedPackage(StagedPackage&& other) noexcept;
    StagedPackage& operator=(StagedPackage&& other) noexcept;
    ~StagedPackage();
    StagedPackage(const StagedPackage&) = delete;
    StagedPackage& operator=(const StagedPackage&) = delete;

    bool valid() const { return fd_ >= 0; }

private:
    friend Result<StagedPackage> download_update(const UpdateInfo&, std::string_view, const std::filesystem::path&,
                                                 const UpdateEventSink&, const InstallOptions&);
    friend Status install_update(StagedPackage&& package);
    void reset();

    int fd_ = -1;       // the package's bytes
    int dir_fd_ = -1;   // the install folder, locked
    std::string temp_name_;  // set when the package had to get a name at once
    std::filesystem::path target_;
    unsigned mode_ = 0755;
};

// Downloads the package into the folder of `target` (the installed program)
// and verifies its signature with `pubkey` (Base64 of a minisign public-key
// file). The signature's trusted comment must name the update's version, so
// a validly signed older release cannot be offered as a newer one, and the
// package must be a program of this machine. Only one download or install
// runs per folder at a time: another one is refused.
Result<StagedPackage> download_update(const UpdateInfo& update, std::string_view pubkey,
                                      const std::filesystem::path& target, const UpdateEventSink& on_event,
                                      const InstallOptions& options = {});

// Gives the package the installed program's mode, flushes it and renames it
// over the installed program, so the program at that path is always either
// the old one or the whole, verified new one.
Status install_update(StagedPackage&& package);

// Whether a trusted comment names `version` as one of its words.
bool comment_names_version(std::string_view comment, std::string_view version);

// Removes what an interrupted install left in the folder of `target`: the
// named package files of a file system without unnamed files, or of the
// moment between linking and renaming. Does nothing while another install
// holds the folder.
void remove_update_leftovers(const std::filesystem::path& target);

// The running program's own file: where updates are installed.
std::filesystem::path installed_executable();

// The updater as the window shell's service offers it: updates found by a
// check are kept under an id, and the page downloads and installs by that id.
class UpdaterService {
public:
    UpdaterService(UpdaterSettings settings, std::string current_version, std::filesystem::path install_target,
                   InstallOptions options = {});

    // One operation ("check", "download", "install", "download_and_install")
    // with its arguments ({"rid": N}); blocks, so it runs on a worker.
    // `check` answers null or {rid, version, currentVersion, notes, date}.
    Result<json> call(std::string_view op, const json& args, const UpdateEventSink& on_event);

    Result<json> check();
    Status download(uint64_t rid, const UpdateEventSink& on_event);
    Status install(uint64_t rid);
    Status download_and_install(uint64_t rid, const UpdateEventSink& on_event);

private:
    Result<json> run(std::string_view op, const json& args, const UpdateEventSink& on_event);
    Result<UpdateInfo> found(uint64_t rid);

    UpdaterSettings settings_;
    std::string current_text_;
    std::filesystem::path target_;
    InstallOptions options_;
    std::mutex mu_;
    uint64_t next_rid_ = 1;
    std::map<uint64_t, UpdateInfo> found_;
    std::optional<std::pair<uint64_t, StagedPackage>> staged_;
};

// The service operations the updater answers, by their bridge names.
bool is_updater_operation(std::string_view name);

}  // namespace lumevra

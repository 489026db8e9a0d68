// Downloading and installing an update from a loopback server: progress while
// the download runs, one install at a time, downloads that stall or break
// off, the free space a download keeps, a proxy's tunnel, and the installed
// program always whole: the old one or the verified new one, with nothing
// else left in its folder.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <thread>

#include "../fixtures/connect_proxy.hpp"
#include "../fixtures/minisign_tool.hpp"
#include "../fixtures/test_file_system.hpp"
#include "../fixtures/update_packages.hpp"
#include "../fixtures/update_server.hpp"
#include "context/updater.hpp"
#include "sys/http.hpp"
#include "sys/process.hpp"
#include "test_support.hpp"

namespace lumevra {
namespace {

namespace fx = lumevra::fixtures;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using testing_support::list_dir;
using testing_support::only_proxy_variables;
using testing_support::slurp;
using testing_support::spit;
using testing_support::TempDir;

const bool curl_ready = (http_global_init(), true);

const std::string kOldProgram = "#!/bin/sh\necho lumevra 0.9.38\n";

// The failure text, or "(succeeded)".
template <typename T>
std::string err_of(const Result<T>& r) {
    return r ? std::string("(succeeded)") : r.error().message();
}

// A signed package on a loopback server and an installed program to replace.
struct Staging {
    TempDir keys;
    fx::MinisignKey key = fx::make_minisign_key(keys.path(), "release");
    TempDir install;
    std::filesystem::path target = install.path() / "lumevra";
    std::shared_ptr<const std::string> package;
    std::string signature;  // Base64 of the signature file
    fx::UpdateServer server;

    explicit Staging(size_t size = 1 << 20, fx::Transport transport = fx::Transport::Http) : server(0, transport) {
        package = std::make_shared<const std::string>(fx::program_package(size, 11));
        spit(keys.path() / "package", *package);
        signature = base64_encode(fx::minisign_sign(key, keys.path() / "package", "lumevra 0.9.39"));
        spit(target, kOldProgram);
        ::chmod(target.c_str(), 0750);
        server.set("/pkg", fx::Canned::bytes(package));
    }
    UpdateInfo update(const std::string& path = "/pkg") const {
        return UpdateInfo{"0.9.39", "0.9.38", "notes", "", server.url(path), signature};
    }
    // A manifest offering the package at /pkg.
    std::string manifest() const {
        return json{{"version", "0.9.39"},
                    {"notes", "new"},
                    {"pub_date", "2026-12-20"},
                    {"platforms", {{"linux-x86_64", {{"url", server.url("/pkg")}, {"signature", signature}}}}}}
            .dump();
    }
    Status run(const InstallOptions& options = {}, const UpdateEventSink& sink = nullptr,
               const std::string& path = "/pkg") {
        auto staged = download_update(update(path), key.pub_base64(), target, sink, options);
        if (!staged) return std::move(staged).error();
        return install_update(std::move(staged).value());
    }
    void expect_untouched() const {
        EXPECT_EQ(slurp(target), kOldProgram);
        EXPECT_EQ(list_dir(install.path()), std::vector<std::string>{"lumevra"});
    }
};

struct Recorded {
    json event;
    Clock::time_point at;
};

TEST(UpdateInstall, EventsInOrderWhileTheDownloadRuns) {
    Staging s(1 << 20);
    fx::Canned slow = fx::Canned::bytes(s.package);
    slow.piece = 128 * 1024;
    slow.pause = 150ms;
    s.server.set("/slow", slow);
    std::mutex mu;
    std::vector<Recorded> events;
    InstallOptions options;
    options.progress_interval = 10ms;
    Status st = s.run(options, [&](const json& e) {
        std::lock_guard lock(mu);
        events.push_back({e, Clock::now()});
    }, "/slow");
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(slurp(s.target), *s.package);

    ASSERT_GE(events.size(), 3u);
    EXPECT_EQ(events.front().event, json::parse(R"({"event":"Started","data":{"contentLength":1048576}})"));
    EXPECT_EQ(events.back().event, json::parse(R"({"event":"Finished"})"));
    uint64_t received = 0;
    size_t progress = 0;
    for (size_t i = 1; i + 1 < events.size(); ++i) {
        ASSERT_EQ(events[i].event["event"], "Progress") << events[i].event.dump();
        received += events[i].event["data"]["chunkLength"].get<uint64_t>();
        ++progress;
    }
    EXPECT_EQ(received, s.package->size());
    // The server pauses between eight pieces: progress arrives along the way, not at the end.
    EXPECT_GE(progress, 4u);
    EXPECT_GE(events.back().at - events[1].at, 700ms);
}

TEST(UpdateInstall, KeepsTheInstalledModeAndLeavesNothingElse) {
    Staging s;
    ASSERT_TRUE(s.run());
    struct stat st {};
    ASSERT_EQ(::stat(s.target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
    EXPECT_EQ(slurp(s.target), *s.package);
    EXPECT_EQ(list_dir(s.install.path()), std::vector<std::string>{"lumevra"});
}

TEST(UpdateInstall, TwoInstallsAtOnceNeverInterleave) {
    Staging s(2 << 20);
    fx::Canned slow = fx::Canned::bytes(s.package);
    slow.piece = 256 * 1024;
    slow.pause = 60ms;
    s.server.set("/slow", slow);
    std::atomic<int> go{0};
    Status results[2];
    std::thread threads[2];
    for (int i = 0; i < 2; ++i) {
        threads[i] = std::thread([&, i] {
            ++go;
            while (go < 2) std::this_thread::yield();
            results[i] = s.run({}, nullptr, "/slow");
        });
    }
    for (auto& t : threads) t.join();
    int ok = results[0].ok() + results[1].ok();
    EXPECT_EQ(ok, 1);
    for (const auto& r : results) {
        if (!r) {
            EXPECT_EQ(r.error().message(), "another update is being downloaded or installed");
        }
    }
    EXPECT_EQ(slurp(s.target), *s.package);
    EXPECT_EQ(list_dir(s.install.path()), std::vector<std::string>{"lumevra"});
    // Once the first is done, the folder is free again.
    EXPECT_TRUE(s.run());
}

TEST(UpdateInstall, StalledDownloadFailsAndLeavesNothing) {
    Staging s;
    fx::Canned stalled = fx::Canned::bytes(s.package);
    stalled.stall_after = 300 * 1024;
    s.server.set("/stall", stalled);
    InstallOptions options;
    options.stall_limit = 1500ms;
    auto started = Clock::now();
    Status st = s.run(options, nullptr, "/stall");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "error sending request for url (" + s.server.url("/stall") + "): no data received for 1.5 s");
    EXPECT_LT(Clock::now() - started, 10s);
    s.expect_untouched();
}

// The limits the updater uses: thirty seconds without a byte, and under 1 KiB/s
// for thirty seconds. A stall meets both at once, and either may end it first.
TEST(UpdateInstall, DefaultLimitsEndAStallAfterThirtySeconds) {
    Staging s;
    fx::Canned stalled = fx::Canned::bytes(s.package);
    stalled.stall_after = 1000;
    s.server.set("/stall", stalled);
    auto started = Clock::now();
    Status st = s.run({}, nullptr, "/stall");
    auto took = Clock::now() - started;
    ASSERT_FALSE(st);
    const std::string& text = st.error().message();
    EXPECT_TRUE(text.find("no data received for 30 s") != std::string::npos ||
                text.find("Less than 1024 bytes/sec transferred the last 30 seconds") != std::string::npos)
        << text;
    EXPECT_GE(took, 29s);
    EXPECT_LT(took, 40s);
    s.expect_untouched();
}

TEST(UpdateInstall, AnnouncedLengthOverTheLimitIsRefusedAtOnce) {
    Staging s;
    fx::Canned huge = fx::Canned::bytes(s.package);
    huge.announced_length = uint64_t{2} << 30;
    huge.stall_after = 0;  // nothing follows the head: only the announcement can end it soon
    s.server.set("/huge", huge);
    std::vector<json> events;
    auto started = Clock::now();
    Status st = s.run({}, [&](const json& e) { events.push_back(e); }, "/huge");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "the update package at " + s.server.url("/huge") +
                                        " is 2147483648 bytes, more than the limit of 536870912 bytes");
    EXPECT_LT(Clock::now() - started, 5s);
    EXPECT_TRUE(events.empty());  // the page never saw it start
    s.expect_untouched();
}

TEST(UpdateInstall, EndlessUnannouncedStreamIsCutOffPastTheLimit) {
    Staging s(256 * 1024);
    fx::Canned endless = fx::Canned::bytes(s.package);
    endless.announce_length = false;
    endless.endless = true;
    s.server.set("/endless", endless);
    InstallOptions options;
    options.max_package_bytes = 8 << 20;
    Status st = s.run(options, nullptr, "/endless");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "error sending request for url (" + s.server.url("/endless") +
                                        "): the answer is larger than 8388608 bytes");
    s.expect_untouched();
}

// libcurl's low-speed limit as the updater sets it: under 1 KiB/s for 30 s.
TEST(UpdateInstall, TrickleIsRefusedWithinAboutAMinute) {
    Staging s;
    fx::Canned trickle = fx::Canned::bytes(s.package);
    trickle.piece = 100;  // never silent for long, so the stall limit alone would wait for ever
    trickle.pause = 1s;
    s.server.set("/trickle", trickle);
    auto started = Clock::now();
    Status st = s.run({}, nullptr, "/trickle");
    auto took = Clock::now() - started;
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "error sending request for url (" + s.server.url("/trickle") +
                                        "): Operation too slow. Less than 1024 bytes/sec transferred the last 30 seconds");
    EXPECT_GE(took, 29s);
    EXPECT_LT(took, 60s);
    s.expect_untouched();
}

// The free-space judgement on counts as file systems give them: honest ones
// (ext4, tmpfs), late ones (btrfs, before it commits), early ones (XFS, with
// space set aside ahead of the file) and none at all (ramfs).
TEST(FreeSpace, JudgedWhetherTheFileSystemCountsLateEarlyOrNotAtAll) {
    constexpr uint64_t kBlock = 4096;
    constexpr uint64_t M = 1 << 20;
    // Counts in 4 KiB blocks of a 1 GiB file system: free MiB and the package's file on the disk.
    const auto counts = [](uint64_t free_mib, uint64_t file_bytes) {
        return FreeSpaceReading{kBlock, (1 << 30) / kBlock, free_mib * M / kBlock, file_bytes};
    };
    const FreeSpaceReading none{kBlock, 0, 0, 0};
    const std::filesystem::path folder = "/opt/lumevra";
    const auto refused = [&](uint64_t needed, uint64_t free) {
        return "not enough free space in /opt/lumevra for the update: " + std::to_string(needed) +
               " bytes needed and 67108864 bytes kept free, " + std::to_string(free) + " bytes free";
    };
    const struct {
        const char* name;
        FreeSpaceReading before, now;
        uint64_t needed;
        std::string expect;  // "ok" or the refusal
    } cases[] = {
        {"announced, leaving the reserve", counts(200, 0), counts(200, 0), 136 * M, "ok"},
        {"announced, a byte into the reserve", counts(200, 0), counts(200, 0), 136 * M + 1,
         refused(136 * M + 1, 200 * M)},
        {"part of a block counts as a whole one", counts(200, 0), counts(200, 0), 136 * M - kBlock + 1, "ok"},
        {"more than is free at all", counts(10, 0), counts(10, 0), 20 * M, refused(20 * M, 10 * M)},
        {"honest counts, leaving the reserve", counts(200, 0), counts(150, 50 * M), 136 * M, "ok"},
        {"honest counts, into the reserve", counts(200, 0), counts(150, 50 * M), 140 * M, refused(140 * M, 200 * M)},
        // btrfs before it commits: nothing written shows as taken.
        {"late counts, leaving the reserve", counts(175, 0), counts(175, 100 * M), 111 * M, "ok"},
        {"late counts, into the reserve", counts(175, 0), counts(175, 100 * M), 112 * M, refused(112 * M, 175 * M)},
        // XFS with 38 MiB set aside beyond the 100 MiB written.
        {"early counts, leaving the reserve", counts(238, 0), counts(100, 138 * M), 174 * M, "ok"},
        {"early counts, into the reserve", counts(238, 0), counts(100, 138 * M), 175 * M, refused(175 * M, 238 * M)},
        // Another program took 50 MiB while the package took 50.
        {"others took space, leaving the reserve", counts(200, 0), counts(100, 50 * M), 86 * M, "ok"},
        {"others took space, into the reserve", counts(200, 0), counts(100, 50 * M), 90 * M, refused(90 * M, 150 * M)},
        // ramfs and some FUSE file systems: no reserve; the write tells.
        {"no counts", none, none, 512 * M, "ok"},
        {"no counts now", counts(200, 0), none, 512 * M, "ok"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Status st = check_free_space(c.before, c.now, c.needed, folder);
        EXPECT_EQ(st ? "ok" : st.error().message(), c.expect);
    }
    EXPECT_EQ(free_space_without_package(counts(175, 0), counts(175, 100 * M)), 175 * M);
    EXPECT_EQ(free_space_without_package(counts(238, 0), counts(100, 138 * M)), 238 * M);
    EXPECT_EQ(free_space_without_package(counts(200, 0), counts(100, 50 * M)), 150 * M);
    EXPECT_EQ(free_space_without_package(none, none), std::nullopt);
}

// One download into the folder of `target`, every piece reported.
struct Attempt {
    Result<StagedPackage> staged;
    uint64_t written = 0;  // what reached the package's file
    bool started = false;  // whether the page saw it start
};

Attempt download_into(const std::filesystem::path& target, const Staging& staging, const std::string& path) {
    Attempt a{Error("not run")};
    InstallOptions options;
    options.progress_interval = 0ms;
    a.staged = download_update(staging.update(path), staging.key.pub_base64(), target,
                               [&](const json& e) {
                                   a.started = true;
                                   if (e["event"] == "Progress") a.written += e["data"]["chunkLength"].get<uint64_t>();
                               },
                               options);
    return a;
}

// The "… bytes free" figure of a shortfall's text.
uint64_t free_figure(const std::string& text) {
    const size_t end = text.rfind(" bytes free");
    const size_t begin = text.rfind(' ', end - 1) + 1;
    return std::stoull(text.substr(begin, end - begin));
}

// The install folder on a small file system: a download never takes its last
// kFreeSpaceReserve bytes, announced or not, and leaves nothing behind.
TEST(UpdateInstall, FreeSpaceReserveIsNeverTaken) {
    Staging big(24 << 20);
    Staging fitting(8 << 20);
    fx::TestFileSystem disk(big.install.path(), "tmpfs", "80m");
    if (disk.skip_reason()) GTEST_SKIP() << *disk.skip_reason();
    ASSERT_TRUE(disk.mounted()) << disk.error();
    const std::filesystem::path folder = disk.root();
    const auto target = folder / "lumevra";
    spit(target, kOldProgram);
    const uint64_t free_before = disk.free_bytes();
    const uint64_t room = free_before - kFreeSpaceReserve;  // about 16 MiB
    const std::string shortfall = "not enough free space in " + folder.string() + " for the update: ";
    const std::string kept = " bytes needed and 67108864 bytes kept free, " + std::to_string(free_before) + " bytes free";

    fx::Canned announced = fx::Canned::bytes(big.package);
    announced.stall_after = 0;  // nothing follows the head: only the announcement can end it soon
    big.server.set("/announced", announced);
    fx::Canned unannounced = fx::Canned::bytes(big.package);
    unannounced.announce_length = false;
    big.server.set("/unannounced", unannounced);
    const struct {
        const char* name;
        const Staging& staging;
        std::string path;
        std::string expect;  // empty: installed
    } cases[] = {
        {"announced, leaving less than the reserve", big, "/announced", shortfall + "25165824" + kept},
        {"unannounced", big, "/unannounced", shortfall},
        {"announced, leaving the reserve", fitting, "/pkg", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spit(target, kOldProgram);
        auto began = Clock::now();
        Attempt a = download_into(target, c.staging, c.path);
        if (c.expect.empty()) {
            ASSERT_TRUE(a.staged) << a.staged.error().message();
            ASSERT_TRUE(install_update(std::move(a.staged).value()));
            EXPECT_EQ(slurp(target), *c.staging.package);
            continue;
        }
        ASSERT_FALSE(a.staged);
        const std::string& text = a.staged.error().message();
        EXPECT_EQ(text.rfind(c.expect, 0), 0u) << text;
        EXPECT_TRUE(text.ends_with(kept)) << text;
        if (c.path == "/announced") {
            EXPECT_FALSE(a.started);  // refused at its head: the page never saw it start
            EXPECT_LT(Clock::now() - began, 5s);
        } else {
            // Written up to the reserve, and not far short of it: never into it.
            EXPECT_LE(a.written, room);
            EXPECT_GT(a.written + (1 << 20), room);
        }
        EXPECT_EQ(slurp(target), kOldProgram);
        EXPECT_EQ(list_dir(folder), std::vector<std::string>{"lumevra"});
        EXPECT_EQ(disk.free_bytes(), free_before);
    }
}

// Packages sized against what a file system of the test's own, of `type` and
// `size`, says is free, run one after the other on it: each either installs
// whole or is refused, and then leaves the installed program and the folder
// as they were. `slack`: how far the file system's counts may stray.
struct SizedCase {
    const char* name;
    int64_t over;  // the package's size less the room above the reserve: more than 0 is refused
    bool announced;
};

void expect_sized_cases(const std::string& type, const std::string& size, const std::vector<SizedCase>& cases,
                        uint64_t slack) {
    TempDir work;
    fx::TestFileSystem disk(work.path(), type, size);
    if (disk.skip_reason()) GTEST_SKIP() << *disk.skip_reason();
    ASSERT_TRUE(disk.mounted()) << disk.error();
    const std::filesystem::path folder = disk.root();
    const auto target = folder / "lumevra";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        spit(target, kOldProgram);
        disk.sync();
        const uint64_t free = disk.free_bytes();
        ASSERT_GT(free, kFreeSpaceReserve + (16 << 20)) << "the file system is too small for the case";
        const uint64_t room = free - kFreeSpaceReserve;
        Staging s(static_cast<size_t>(static_cast<int64_t>(room) + c.over));
        fx::Canned reply = fx::Canned::bytes(s.package);
        reply.announce_length = c.announced;
        if (c.announced && c.over > 0) reply.stall_after = 0;  // only the announcement can end it soon
        s.server.set("/sized", reply);

        Attempt a = download_into(target, s, "/sized");
        if (c.over <= 0) {
            ASSERT_TRUE(a.staged) << a.staged.error().message();
            ASSERT_TRUE(install_update(std::move(a.staged).value()));
            EXPECT_TRUE(slurp(target) == *s.package) << "the installed program is not the package";
            EXPECT_EQ(list_dir(folder), std::vector<std::string>{"lumevra"});
            continue;
        }
        ASSERT_FALSE(a.staged);
        const std::string& text = a.staged.error().message();
        EXPECT_EQ(text.rfind("not enough free space in " + folder.string() + " for the update: ", 0), 0u) << text;
        // What was free without the package, not what the file system said part-way.
        EXPECT_NEAR(static_cast<double>(free_figure(text)), static_cast<double>(free), static_cast<double>(slack))
            << text;
        if (c.announced) {
            EXPECT_FALSE(a.started) << text;
            EXPECT_NE(text.find(": " + std::to_string(s.package->size()) + " bytes needed"), std::string::npos) << text;
        } else {
            // Stopped before the reserve, and not far short of it.
            EXPECT_LE(a.written, room);
            EXPECT_GT(a.written + slack + (1 << 20), room);
        }
        EXPECT_EQ(slurp(target), kOldProgram);
        EXPECT_EQ(list_dir(folder), std::vector<std::string>{"lumevra"});
    }
}

constexpr int64_t kMiB = 1 << 20;

// btrfs shows the space a file takes only once it commits (every 30 s or so):
// the free space it reports does not move while a download writes. What was
// free before the download still bounds it.
TEST(UpdateOnFileSystems, BtrfsThatCountsLateKeepsTheReserve) {
    expect_sized_cases("btrfs", "256M",
                       {
                           {"unannounced, leaving 8 MiB less than the reserve", 8 * kMiB, false},
                           {"announced, leaving 8 MiB less than the reserve", 8 * kMiB, true},
                           {"unannounced, leaving the reserve and 8 MiB", -8 * kMiB, false},
                       },
                       kMiB);
}

// XFS sets space aside ahead of a growing file, so the free space it reports
// falls faster than the download writes: a package that fits with the
// reserve must still install, and one that does not is refused with what was
// really free.
TEST(UpdateOnFileSystems, XfsThatCountsEarlyInstallsWhatFits) {
    expect_sized_cases("xfs", "320M",
                       {
                           {"unannounced, leaving 4 MiB less than the reserve", 4 * kMiB, false},
                           {"announced, leaving the reserve and 4 MiB", -4 * kMiB, true},
                           {"unannounced, leaving the reserve and 4 MiB", -4 * kMiB, false},
                       },
                       2 * kMiB);
}

// ramfs keeps no counts (f_blocks and f_bavail are 0): its free space is
// unknown, no reserve applies, and a full disk is for the write to report.
TEST(UpdateOnFileSystems, RamfsWithoutCountsInstallsAndLetsTheWriteTell) {
    TempDir work;
    fx::TestFileSystem disk(work.path(), "ramfs");
    if (disk.skip_reason()) GTEST_SKIP() << *disk.skip_reason();
    ASSERT_TRUE(disk.mounted()) << disk.error();
    const auto target = disk.root() / "lumevra";
    Staging s(16 * 1024);
    fx::Canned unannounced = fx::Canned::bytes(s.package);
    unannounced.announce_length = false;
    s.server.set("/unannounced", unannounced);
    for (const char* path : {"/pkg", "/unannounced"}) {
        SCOPED_TRACE(path);
        spit(target, kOldProgram);
        Attempt a = download_into(target, s, path);
        ASSERT_TRUE(a.staged) << a.staged.error().message();
        ASSERT_TRUE(install_update(std::move(a.staged).value()));
        EXPECT_EQ(slurp(target), *s.package);
        EXPECT_EQ(list_dir(disk.root()), std::vector<std::string>{"lumevra"});
    }

    // A disk that fills part-way: the file-size limit of a forked child cuts
    // the write short, as a full disk would.
    Staging large(4 << 20);
    spit(target, kOldProgram);
    const std::string report = testing_support::in_forked_child([&] {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit {1 << 20, 1 << 20};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        Attempt a = download_into(target, large, "/pkg");
        return a.staged ? std::string("installed") : a.staged.error().message();
    });
    EXPECT_EQ(report, "cannot write the update into " + disk.root().string() + ": File too large (os error 27)");
    EXPECT_EQ(slurp(target), kOldProgram);
    EXPECT_EQ(list_dir(disk.root()), std::vector<std::string>{"lumevra"});
}

TEST(UpdateInstall, ServerClosingMidDownloadFailsAndLeavesNothing) {
    Staging s;
    fx::Canned cut = fx::Canned::bytes(s.package);
    cut.cut_after = 500 * 1024;
    s.server.set("/cut", cut);
    Status st = s.run({}, nullptr, "/cut");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("error sending request for url (" + s.server.url("/cut") + "): "),
              std::string::npos)
        << st.error().message();
    s.expect_untouched();
}

TEST(UpdateInstall, PackageAddressThatFailsIsNamed) {
    Staging s;
    Status st = s.run({}, nullptr, "/missing");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "the update package at " + s.server.url("/missing") + " answered 404 Not Found");
    s.expect_untouched();
}

TEST(UpdateInstall, RedirectedPackageIsFollowed) {
    Staging s;
    s.server.set("/moved", fx::Canned::redirect(s.server.url("/pkg")));
    ASSERT_TRUE(s.run({}, nullptr, "/moved"));
    EXPECT_EQ(slurp(s.target), *s.package);
}

TEST(UpdateInstall, MissingInstalledProgramIsRefusedBeforeDownloading) {
    Staging s;
    std::filesystem::remove(s.target);
    Status st = s.run();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "the installed program " + s.target.string() + " is not a file");
    EXPECT_EQ(s.server.count("/pkg"), 0u);
}

TEST(UpdateInstall, StaleNamesOfAKilledInstallAreRemoved) {
    Staging s;
    spit(s.install.path() / ".lumevra-update-999999-0", "half a program");
    ASSERT_TRUE(s.run());
    EXPECT_EQ(list_dir(s.install.path()), std::vector<std::string>{"lumevra"});

    // Without an install: what the program does at start.
    spit(s.install.path() / ".lumevra-update-999999-1", "half a program");
    spit(s.install.path() / "lumevra-update-notes", "not ours");
    remove_update_leftovers(s.target);
    auto names = list_dir(s.install.path());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"lumevra", "lumevra-update-notes"}));
}

// An install in progress holds the folder: what it is writing is never taken for a leftover.
TEST(UpdateInstall, LeftoversAreLeftAloneWhileAnInstallHoldsTheFolder) {
    Staging s;
    auto staged = download_update(s.update(), s.key.pub_base64(), s.target, nullptr);
    ASSERT_TRUE(staged) << staged.error().message();
    spit(s.install.path() / ".lumevra-update-1-0", "being written");
    remove_update_leftovers(s.target);
    EXPECT_TRUE(std::filesystem::exists(s.install.path() / ".lumevra-update-1-0"));
    ASSERT_TRUE(install_update(std::move(staged).value()));
}

// Behind a proxy, the check and the package both come from the https server
// through tunnels the proxy opens, and the package installs.
TEST(UpdateInstall, CheckAndPackageComeThroughTheProxysTunnel) {
    Staging s(1 << 20, fx::Transport::Https);
    s.server.set("/latest.json", fx::Canned::ok(s.manifest()));
    fx::ConnectProxy proxy;
    ASSERT_TRUE(proxy.listening());
    auto env = only_proxy_variables({{"https_proxy", proxy.url()}});
    CheckLimits limits;
    limits.ca_file = s.server.ca_file();
    auto found = check_for_update({s.server.url("/latest.json")}, *parse_semver("0.9.38"), "0.9.38", limits);
    ASSERT_TRUE(found) << found.error().message();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "0.9.39");
    InstallOptions options;
    options.ca_file = s.server.ca_file();
    auto staged = download_update(**found, s.key.pub_base64(), s.target, nullptr, options);
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_TRUE(install_update(std::move(staged).value()));
    EXPECT_EQ(slurp(s.target), *s.package);
    EXPECT_EQ(list_dir(s.install.path()), std::vector<std::string>{"lumevra"});
    const std::string tunnel = "CONNECT 127.0.0.1:" + std::to_string(s.server.port());
    EXPECT_EQ(proxy.requests(), (std::vector<std::string>{tunnel, tunnel}));
    EXPECT_EQ(s.server.requests(), (std::vector<std::string>{"/latest.json", "/pkg"}));
}

// A proxy's refusal of the tunnel is the proxy's, named with its status, for
// the check and the package alike.
TEST(UpdateInstall, ProxyRefusingTheTunnelIsNamedWithItsStatus) {
    Staging s(1 << 20, fx::Transport::Https);
    s.server.set("/latest.json", fx::Canned::ok(s.manifest()));
    const struct {
        int status;
        const char* reason;
    } cases[] = {{407, "Proxy Authentication Required"}, {502, "Bad Gateway"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        fx::ConnectProxy proxy(c.status, c.reason);
        auto env = only_proxy_variables({{"HTTPS_PROXY", proxy.url()}});
        const std::string refused = "the proxy refused the tunnel: " + std::to_string(c.status) + " " + c.reason;
        CheckLimits limits;
        limits.ca_file = s.server.ca_file();
        auto found = check_for_update({s.server.url("/latest.json")}, *parse_semver("0.9.38"), "0.9.38", limits);
        EXPECT_EQ(err_of(found), "no update manifest found: error sending request for url (" +
                                     s.server.url("/latest.json") + "): " + refused);
        InstallOptions options;
        options.ca_file = s.server.ca_file();
        EXPECT_EQ(err_of(s.run(options)), "error sending request for url (" + s.server.url("/pkg") + "): " + refused);
        EXPECT_EQ(proxy.requests().size(), 2u);
        s.expect_untouched();
    }
    EXPECT_TRUE(s.server.requests().empty());
}

TEST(UpdaterService, CheckThenDownloadAndInstallById) {
    Staging s;
    s.server.set("/latest.json", fx::Canned::ok(s.manifest()));
    UpdaterSettings settings;
    settings.endpoints = {s.server.url("/latest.json")};
    settings.pubkey = s.key.pub_base64();
    UpdaterService service(settings, "0.9.38", s.target);

    EXPECT_EQ(err_of(service.call("install", json{{"rid", 1}}, nullptr)),
              "the update has not been downloaded");
    auto found = service.call("check", json::object(), nullptr);
    ASSERT_TRUE(found) << found.error().message();
    EXPECT_EQ((*found)["version"], "0.9.39");
    EXPECT_EQ((*found)["currentVersion"], "0.9.38");
    EXPECT_EQ((*found)["notes"], "new");
    EXPECT_EQ((*found)["date"], "2026-12-20");
    json rid = (*found)["rid"];

    EXPECT_EQ(err_of(service.call("download_and_install", json{{"rid", 999}}, nullptr)),
              "no update with id 999: check for updates first");
    EXPECT_EQ(err_of(service.call("download", json::object(), nullptr)),
              "missing or invalid argument `rid` for updater:download");

    // Downloaded but not yet installed: nothing of it shows in the folder.
    ASSERT_TRUE(service.call("download", json{{"rid", rid}}, nullptr));
    EXPECT_EQ(list_dir(s.install.path()), std::vector<std::string>{"lumevra"});
    EXPECT_EQ(slurp(s.target), kOldProgram);
    // The staged package holds the folder: another install waits its turn.
    EXPECT_EQ(err_of(s.run()), "another update is being downloaded or installed");
    ASSERT_TRUE(service.call("install", json{{"rid", rid}}, nullptr));
    EXPECT_EQ(slurp(s.target), *s.package);
    EXPECT_EQ(list_dir(s.install.path()), std::vector<std::string>{"lumevra"});

    spit(s.target, kOldProgram);
    ASSERT_TRUE(service.call("download_and_install", json{{"rid", rid}}, nullptr));
    EXPECT_EQ(slurp(s.target), *s.package);
}

TEST(UpdaterService, NoUpdateIsNull) {
    fx::UpdateServer server;
    server.set("/latest.json", fx::Canned::status_only(204, "No Content"));
    UpdaterSettings settings;
    settings.endpoints = {server.url("/latest.json")};
    UpdaterService service(settings, "0.9.38", "/nonexistent/lumevra");
    auto r = service.call("check", json::object(), nullptr);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->is_null());
}

}  // namespace
}  // namespace lumevra

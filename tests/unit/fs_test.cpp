// UTF-8 checking, file reads with their failure texts, folder creation and
// the atomic replacement of a file, including a write that really fails.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "../fixtures/scratch_disk.hpp"
#include "sys/fs.hpp"
#include "sys/os_error.hpp"
#include "test_support.hpp"

namespace {

using lumevra::testing_support::list_dir;
using lumevra::testing_support::slurp;
using lumevra::testing_support::spit;
using lumevra::testing_support::TempDir;

TEST(Utf8, Table) {
    struct Case {
        const char* name;
        std::string bytes;
        bool valid;
    };
    const Case cases[] = {
        {"empty", "", true},
        {"ascii", "plain {json} text\n", true},
        {"nul_byte", std::string("a\0b", 3), true},
        {"two_byte", "\xc3\xa9", true},
        {"three_byte", "\xe4\xb8\xad", true},
        {"four_byte", "\xf0\x9f\x98\x80", true},
        {"highest_code_point", "\xf4\x8f\xbf\xbf", true},
        {"last_before_surrogates", "\xed\x9f\xbf", true},
        {"first_after_surrogates", "\xee\x80\x80", true},
        {"truncated_two_byte", "\xc3", false},
        {"truncated_three_byte", "\xe4\xb8", false},
        {"truncated_four_byte_at_end", "ok\xf0\x9f\x98", false},
        {"continuation_without_lead", "\x80", false},
        {"lead_followed_by_ascii", "\xc3" "a", false},
        {"overlong_slash", "\xc0\xaf", false},
        {"overlong_two_byte_lead_c1", "\xc1\xbf", false},
        {"overlong_three_byte", "\xe0\x80\xaf", false},
        {"overlong_four_byte", "\xf0\x80\x80\xaf", false},
        {"surrogate_low_end", "\xed\xa0\x80", false},
        {"surrogate_high_end", "\xed\xbf\xbf", false},
        {"past_u10ffff", "\xf4\x90\x80\x80", false},
        {"lead_f5", "\xf5\x80\x80\x80", false},
        {"lead_ff", "\xff", false},
        {"latin1_e_acute", "caf\xe9", false},
    };
    for (const auto& c : cases) EXPECT_EQ(lumevra::is_valid_utf8(c.bytes), c.valid) << c.name;
}

TEST(OsError, TextNamesTheDescriptionAndNumber) {
    EXPECT_EQ(lumevra::os_error_text(ENOENT), "No such file or directory (os error 2)");
    EXPECT_EQ(lumevra::os_error_text(EISDIR), "Is a directory (os error 21)");
    EXPECT_EQ(lumevra::os_error_text(EFBIG), "File too large (os error 27)");
}

TEST(ReadFile, ReadsBytesAndTextExactly) {
    TempDir dir;
    std::string content = "{\"k\": \"\xe4\xb8\xad\"}\n";
    content += std::string(200000, 'x');  // more than one read buffer
    spit(dir / "a.json", content);
    auto bytes = lumevra::read_file(dir / "a.json");
    ASSERT_TRUE(bytes) << bytes.error().message();
    EXPECT_TRUE(*bytes == content);
    auto text = lumevra::read_text_file(dir / "a.json");
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_TRUE(*text == content);
}

TEST(ReadFile, FailureTexts) {
    TempDir dir;
    spit(dir / "latin1.txt", "caf\xe9");
    std::filesystem::create_directory(dir / "folder");

    auto not_utf8 = lumevra::read_text_file(dir / "latin1.txt");
    ASSERT_FALSE(not_utf8);
    EXPECT_EQ(not_utf8.error().message(), "stream did not contain valid UTF-8");
    // The byte reader itself does not care about the encoding.
    auto raw = lumevra::read_file(dir / "latin1.txt");
    ASSERT_TRUE(raw);
    EXPECT_EQ(*raw, "caf\xe9");

    auto folder = lumevra::read_text_file(dir / "folder");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().message(), "Is a directory (os error 21)");

    auto missing = lumevra::read_text_file(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST(CreateDirAll, MakesEveryMissingParentAndAcceptsAnExistingFolder) {
    TempDir dir;
    auto deep = dir / "a/b/c";
    mode_t old = ::umask(022);
    auto st = lumevra::create_dir_all(deep);
    ::umask(old);
    ASSERT_TRUE(st) << st.error().message();
    struct stat info {};
    ASSERT_EQ(::stat(deep.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 0777, 0755u);
    EXPECT_TRUE(lumevra::create_dir_all(deep));
    EXPECT_TRUE(lumevra::path_exists(deep));
}

TEST(CreateDirAll, AFileInTheWayFails) {
    TempDir dir;
    spit(dir / "file", "x");
    auto st = lumevra::create_dir_all(dir / "file" / "sub");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Not a directory (os error 20)");
    auto same = lumevra::create_dir_all(dir / "file");
    ASSERT_FALSE(same);
    EXPECT_EQ(same.error().message(), "File exists (os error 17)");
}

TEST(WriteFileAtomic, CreatesAndReplacesWholeContentLeavingNothingElse) {
    TempDir dir;
    auto path = dir / "config.json";
    ASSERT_TRUE(lumevra::write_file_atomic(path, std::string(5000, 'L')));
    EXPECT_EQ(slurp(path), std::string(5000, 'L'));
    // A shorter content must not leave the tail of the longer one behind.
    ASSERT_TRUE(lumevra::write_file_atomic(path, "{}"));
    EXPECT_EQ(slurp(path), "{}");
    ASSERT_TRUE(lumevra::write_file_atomic(path, ""));
    EXPECT_EQ(slurp(path), "");
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(WriteFileAtomic, KeepsThePermissionsOfTheReplacedFile) {
    TempDir dir;
    auto path = dir / "config.json";
    spit(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(lumevra::write_file_atomic(path, "new"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(slurp(path), "new");
}

TEST(WriteFileAtomic, NewFileGetsMode0666LessTheUmask) {
    TempDir dir;
    auto path = dir / "config.json";
    mode_t old = ::umask(027);
    auto st = lumevra::write_file_atomic(path, "x");
    ::umask(old);
    ASSERT_TRUE(st) << st.error().message();
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST(WriteFileAtomic, MissingFolderFailsWithTheOsText) {
    TempDir dir;
    auto st = lumevra::write_file_atomic(dir / "nope" / "config.json", "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "No such file or directory (os error 2)");
    EXPECT_TRUE(list_dir(dir.path()).empty());
}

TEST(WriteFileAtomic, AFolderAtThePathIsNotReplaced) {
    TempDir dir;
    auto path = dir / "config.json";
    std::filesystem::create_directory(path);
    spit(path / "inside", "kept");
    auto st = lumevra::write_file_atomic(path, "{}");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "Is a directory (os error 21)");
    EXPECT_EQ(slurp(path / "inside"), "kept");
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"config.json"});
}

// A write that runs out of room part way: the file-size limit of a forked
// child cuts the write short with EFBIG, as a full disk would. The old file
// must stay byte for byte and no temporary file may remain.
TEST(WriteFileAtomic, WriteFailingPartWayKeepsTheOldFileWhole) {
    TempDir dir;
    auto path = dir / "config.json";
    const std::string old = "{\n  \"channel\": \"stable\"\n}";
    spit(path, old);

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        auto st = lumevra::write_file_atomic(path, std::string(64 * 1024, 'N'));
        std::string report = st ? "ok" : st.error().message();
        (void)!::write(fds[1], report.data(), report.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string report;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(report, "File too large (os error 27)");
    EXPECT_EQ(slurp(path), old);
    for (const auto& name : list_dir(dir.path()))
        EXPECT_EQ(name.rfind(".config.json.tmp-", 0), std::string::npos) << "left behind: " << name;
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"config.json"});
}

// The same cut-short write when no file existed yet: nothing may appear.
TEST(WriteFileAtomic, WriteFailingPartWayCreatesNoFile) {
    TempDir dir;
    auto path = dir / "config.json";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {1024, 1024};
        ::setrlimit(RLIMIT_FSIZE, &lim);
        auto st = lumevra::write_file_atomic(path, std::string(8192, 'N'));
        ::_exit(!st && st.error().message() == "File too large (os error 27)" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(list_dir(dir.path()).empty());
}

}  // namespace

namespace {

TEST(WriteFileAtomic, TemporaryNamesLeftByADeadWriterAreSkipped) {
    // A writer killed between open and rename leaves its temporary file; a
    // later process with the same pid must still be able to write.
    TempDir dir;
    auto target = dir / "config.json";
    for (int n = 0; n < 40; ++n)
        spit(dir / (".config.json.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n)), "stale");
    ASSERT_TRUE(lumevra::write_file_atomic(target, "{}"));
    EXPECT_EQ(slurp(target), "{}");
}

}  // namespace

namespace {

using lumevra::fixtures::ScratchDisk;

bool has_temp_name(const std::filesystem::path& dir) {
    for (const auto& name : list_dir(dir))
        if (name.find(".tmp-") != std::string::npos) return true;
    return false;
}

// Success means the new content is on the disk: a power cut right after the
// call leaves it, under its name, with nothing else beside it. Without the
// flushes the cut leaves the old file (or none) and a stray temporary file.
TEST(DurableReplace, ContentReportedWrittenSurvivesAPowerCut) {
    struct Case {
        const char* name;
        std::optional<std::string> before;  // the file's content before, flushed to the disk
        bool copy;                          // copy_file_atomic from a source file, else write_file_atomic
    };
    const Case cases[] = {
        {"write_replaces_a_file", "old", false},
        {"write_creates_a_file", std::nullopt, false},
        {"copy_replaces_a_file", "old", true},
        {"copy_creates_a_file", std::nullopt, true},
    };
    const std::string content = std::string("new\0content\n", 12) + std::string(20000, 'n');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        ScratchDisk disk(dir / "work", dir / "mnt");
        if (!disk.ready()) GTEST_SKIP() << "no scratch disk here: " << disk.error();
        const auto folder = disk.root() / "app";
        std::filesystem::create_directories(folder);
        spit(dir / "source", content);
        if (c.before) spit(folder / "config.json", *c.before);
        ::sync();

        auto st = c.copy ? lumevra::copy_file_atomic(dir / "source", folder / "config.json", 0600)
                         : lumevra::write_file_atomic(folder / "config.json", content);
        ASSERT_TRUE(st) << st.error().message();

        auto cut = disk.power_cut();
        ASSERT_TRUE(cut) << disk.error();
        ASSERT_TRUE(std::filesystem::exists(*cut / "app" / "config.json"));
        EXPECT_TRUE(slurp(*cut / "app" / "config.json") == content);
        EXPECT_FALSE(has_temp_name(*cut / "app"));
    }
}

// A disk that runs out of room only when the bytes are flushed (the file
// system took them into memory): the replace must fail with the system's
// text, not report a success that a power cut or a later read would undo, and
// the old file stays whole, on the disk too.
TEST(DurableReplace, FlushThatFindsTheDiskFullFailsAndKeepsTheOldFile) {
    TempDir dir;
    ScratchDisk disk(dir / "work", dir / "mnt", "3m");
    if (!disk.ready()) GTEST_SKIP() << "no scratch disk here: " << disk.error();
    const auto path = disk.root() / "config.json";
    const std::string old = "{\n  \"channel\": \"stable\"\n}";
    spit(path, old);
    ::sync();

    auto st = lumevra::write_file_atomic(path, std::string(6 << 20, 'N'));
    ASSERT_FALSE(st) << "a write the disk had no room for was reported as done";
    EXPECT_NE(st.error().message().find(" (os error "), std::string::npos) << st.error().message();
    EXPECT_EQ(slurp(path), old);
    EXPECT_FALSE(has_temp_name(disk.root()));

    auto cut = disk.power_cut();
    ASSERT_TRUE(cut) << disk.error();
    EXPECT_EQ(slurp(*cut / "config.json"), old);
}

// A staged copy goes to the disk in pieces; whatever the size and wherever
// the source stood, what a power cut after the flush leaves is every byte
// from the source's offset on, in order, and private.
TEST(StagedCopy, EveryPieceReachesTheDiskInOrder) {
    constexpr size_t kMiB = size_t{1} << 20;
    struct Case {
        const char* name;
        size_t size;
        off_t from;  // where the source stands when the copy starts
    };
    const Case cases[] = {
        {"empty", 0, 0},
        {"one_byte", 1, 0},
        {"just_under_a_piece", 8 * kMiB - 1, 0},
        {"exactly_a_piece", 8 * kMiB, 0},
        {"a_piece_and_a_byte", 8 * kMiB + 1, 0},
        {"several_pieces_and_a_tail", 3 * 8 * kMiB + 4099, 0},
        {"from_an_offset_across_pieces", 2 * 8 * kMiB + 17, 4097},
    };
    TempDir dir;
    ScratchDisk disk(dir / "work", dir / "mnt", std::nullopt, "192M");
    if (!disk.ready()) GTEST_SKIP() << "no scratch disk here: " << disk.error();
    // On the same file system as the copies, so the copy stays within the kernel.
    const auto sources = disk.root() / "sources";
    std::filesystem::create_directories(sources);
    std::vector<std::string> contents;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each 4 KiB block differs from its neighbours, so a piece written at
        // the wrong place or twice shows.
        std::string content(c.size, '\0');
        for (size_t i = 0; i < c.size; ++i) content[i] = static_cast<char>((i / 4096 * 131 + i) % 251);
        spit(sources / c.name, content);
        int fd = ::open((sources / c.name).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::lseek(fd, c.from, SEEK_SET), c.from);
        auto staged = lumevra::stage_copy(fd, disk.root() / c.name, 0600);
        ::close(fd);
        ASSERT_TRUE(staged) << staged.error().message();
        ASSERT_TRUE(staged->put_in_place());
        contents.push_back(content.substr(static_cast<size_t>(std::min<off_t>(c.from, static_cast<off_t>(c.size)))));
    }
    ASSERT_TRUE(lumevra::sync_dir(disk.root()));

    auto cut = disk.power_cut();
    ASSERT_TRUE(cut) << disk.error();
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].name);
        const auto path = *cut / cases[i].name;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(static_cast<size_t>(st.st_size), contents[i].size());
        EXPECT_TRUE(slurp(path) == contents[i]);
    }
    EXPECT_FALSE(has_temp_name(*cut));
}

}  // namespace

namespace {

TEST(TempNames, OnlyTheExactFormNamesItsTarget) {
    struct Case {
        const char* name;
        std::optional<std::string> target;
    };
    const Case cases[] = {
        {".config.json.tmp-4242-0", "config.json"},
        {".zelvor_vidad_0000000001.db-wal.tmp-1-17", "zelvor_vidad_0000000001.db-wal"},
        {".a.tmp-b.tmp-1-2", "a.tmp-b"},
        {"..tmp-1-2", std::nullopt},
        {".x.tmp-1-2.tmp-3-4", "x.tmp-1-2"},
        {".tmp-1-2", std::nullopt},
        {"config.json.tmp-4242-0", std::nullopt},
        {".config.json.tmp-4242", std::nullopt},
        {".config.json.tmp-4242-", std::nullopt},
        {".config.json.tmp--0", std::nullopt},
        {".config.json.tmp-42a-0", std::nullopt},
        {".config.json.tmp-4242-0x", std::nullopt},
        {".config.json.tmp-+1-0", std::nullopt},
        {".config.json.tmp", std::nullopt},
        {".config.json", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(lumevra::temp_name_target(c.name), c.target) << c.name;

    // What a replacement really names its temporary files.
    TempDir dir;
    auto st = lumevra::write_file_atomic(dir / "settings.json", "{}");
    ASSERT_TRUE(st);
    int fd = ::open((dir / "source").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(lumevra::write_all(fd, "staged bytes"));
    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    auto staged = lumevra::stage_copy(fd, dir / "snapshot.db", 0600);
    ::close(fd);
    ASSERT_TRUE(staged) << staged.error().message();
    std::vector<std::string> temps;
    for (const auto& name : list_dir(dir.path()))
        if (name != "settings.json" && name != "source") temps.push_back(name);
    ASSERT_EQ(temps.size(), 1u);
    EXPECT_EQ(lumevra::temp_name_target(temps[0]), "snapshot.db") << temps[0];
    EXPECT_EQ(slurp(dir / temps[0]), "staged bytes");
}

// A staged file is in place only once put there, and gone if dropped before.
TEST(StagedFile, PutInPlaceOrRemovedWhenDropped) {
    TempDir dir;
    spit(dir / "source", "new bytes");
    spit(dir / "target", "old bytes");
    int fd = ::open((dir / "source").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    {
        auto staged = lumevra::stage_copy(fd, dir / "target", 0600);
        ASSERT_TRUE(staged) << staged.error().message();
        EXPECT_EQ(slurp(dir / "target"), "old bytes");
        EXPECT_EQ(list_dir(dir.path()).size(), 3u);
    }
    EXPECT_EQ(slurp(dir / "target"), "old bytes");
    EXPECT_EQ(list_dir(dir.path()).size(), 2u);

    ASSERT_EQ(::lseek(fd, 0, SEEK_SET), 0);
    auto staged = lumevra::stage_copy(fd, dir / "target", 0600);
    ::close(fd);
    ASSERT_TRUE(staged) << staged.error().message();
    ASSERT_TRUE(staged->put_in_place());
    EXPECT_EQ(slurp(dir / "target"), "new bytes");
    EXPECT_EQ(list_dir(dir.path()).size(), 2u);
}

// Runs `body` in a forked child and answers its exit code.
template <typename Body>
int in_child(Body body) {
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(body());
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// Processes that each add one to a counter file under the lock, many times
// over at once: no addition is lost, so no two held the lock together, and
// the lock file is gone once the last one let go.
TEST(FileLock, ProcessesTakeItOneAtATimeAndLeaveNoFile) {
    TempDir dir;
    const auto lock = dir / ".counter.lock";
    const auto counter = dir / "counter";
    spit(counter, "0");
    constexpr int kProcesses = 4, kRounds = 150;
    std::vector<pid_t> pids;
    for (int p = 0; p < kProcesses; ++p) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            for (int i = 0; i < kRounds; ++i) {
                auto held = lumevra::lock_file(lock, std::chrono::seconds(30));
                if (!held) ::_exit(2);
                auto text = lumevra::read_file(counter);
                if (!text) ::_exit(3);
                const int next = std::stoi(*text) + 1;
                // Written in two steps, so an unguarded reader in between would see it cut.
                int fd = ::open(counter.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
                if (fd < 0) ::_exit(4);
                ::sched_yield();
                (void)!lumevra::write_all(fd, std::to_string(next));
                ::close(fd);
            }
            ::_exit(0);
        }
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    EXPECT_EQ(slurp(counter), std::to_string(kProcesses * kRounds));
    EXPECT_FALSE(std::filesystem::exists(lock));
}

TEST(FileLock, AHolderKeepsOthersOutAndALeftFileIsTaken) {
    TempDir dir;
    const auto lock = dir / "x.lock";
    int ready[2], release[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(release), 0);
    pid_t holder = ::fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        auto held = lumevra::lock_file(lock, std::chrono::seconds(5));
        (void)!::write(ready[1], held ? "y" : "n", 1);
        char c;
        (void)!::read(release[0], &c, 1);
        // Ends without letting go, as a killed holder does: the file stays.
        ::_exit(0);
    }
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 'y');

    auto refused = lumevra::lock_file(lock, std::chrono::milliseconds(50));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), lock.string() + " is held by another process");

    // One that waits longer gets it as soon as the holder is gone.
    ASSERT_EQ(::write(release[1], "x", 1), 1);
    {
        auto held = lumevra::lock_file(lock, std::chrono::seconds(10));
        ASSERT_TRUE(held) << held.error().message();
        EXPECT_TRUE(std::filesystem::exists(lock));
        // Held here, refused to another process.
        EXPECT_EQ(in_child([&] { return lumevra::lock_file(lock, std::chrono::milliseconds(20)) ? 1 : 0; }), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(lock));
    int status = 0;
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);

    // A link at the lock's path is not followed.
    std::filesystem::create_symlink(dir / "elsewhere", lock);
    auto linked = lumevra::lock_file(lock, std::chrono::seconds(1));
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().message(), "Too many levels of symbolic links (os error 40)");
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

}  // namespace

// Log line bytes, the two outputs of a logger, the level filter and the
// keep-one size rule of the log file.
#include <atomic>
#include <chrono>
#include <csignal>
#include <string>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "sys/fs.hpp"
#include "sys/log.hpp"
#include "test_support.hpp"

namespace {

using namespace std::chrono;
using lumevra::LogLevel;
using lumevra::testing_support::slurp;
using lumevra::testing_support::spit;
using lumevra::testing_support::TempDir;

std::atomic<int> g_formatted{0};

// A value whose formatting leaves a trace, to see whether a record was formatted.
struct Tracked {
    int id;
};

}  // namespace

template <>
struct fmt::formatter<Tracked> : fmt::formatter<int> {
    auto format(const Tracked& t, fmt::format_context& ctx) const {
        g_formatted.fetch_add(1);
        return fmt::formatter<int>::format(t.id, ctx);
    }
};

namespace {

system_clock::time_point utc(int y, unsigned mo, unsigned d, int h, int mi, int s,
                             milliseconds extra = milliseconds(0)) {
    return sys_days{year{y} / month{mo} / day{d}} + hours(h) + minutes(mi) + seconds(s) + extra;
}

// Reads whatever is waiting in a pipe without blocking.
std::string drain(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

struct Pipe {
    int r = -1, w = -1;
    Pipe() {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) throw std::runtime_error("pipe2");
        r = fds[0];
        w = fds[1];
    }
    ~Pipe() {
        if (r >= 0) ::close(r);
        if (w >= 0) ::close(w);
    }
};

// Leaves no logger behind for the other tests.
struct LoggerGuard {
    ~LoggerGuard() { lumevra::install_logger(nullptr); }
};

TEST(FormatLogLine, StartupHookLineBytes) {
    EXPECT_EQ(lumevra::format_log_line(utc(2026, 3, 4, 5, 6, 7), "zelvor_vidad_mac_lib", LogLevel::Info,
                                       "[setup] zelvor-vidad home: /x"),
              "[2026-03-04][05:06:07][zelvor_vidad_mac_lib][INFO] [setup] zelvor-vidad home: /x\n");
}

TEST(FormatLogLine, TimeStampsAreUtcZeroPaddedAndTruncatedToTheSecond) {
    struct Case {
        system_clock::time_point when;
        const char* stamp;
    };
    const Case cases[] = {
        {utc(2026, 3, 4, 5, 6, 7, milliseconds(999)), "[2026-03-04][05:06:07]"},
        {utc(2024, 2, 29, 23, 59, 59), "[2024-02-29][23:59:59]"},
        {utc(1999, 12, 31, 0, 0, 0), "[1999-12-31][00:00:00]"},
        {utc(2031, 10, 9, 12, 30, 1), "[2031-10-09][12:30:01]"},
    };
    for (const auto& c : cases) {
        std::string line = lumevra::format_log_line(c.when, "t", LogLevel::Warn, "m");
        EXPECT_EQ(line, std::string(c.stamp) + "[t][WARN] m\n");
    }
}

TEST(FormatLogLine, EveryLevelHasItsUpperCaseName) {
    struct Case {
        LogLevel level;
        const char* name;
    };
    const Case cases[] = {{LogLevel::Error, "ERROR"}, {LogLevel::Warn, "WARN"}, {LogLevel::Info, "INFO"},
                          {LogLevel::Debug, "DEBUG"}, {LogLevel::Trace, "TRACE"}};
    for (const auto& c : cases) {
        EXPECT_EQ(lumevra::level_name(c.level), c.name);
        EXPECT_EQ(lumevra::format_log_line(utc(2026, 1, 2, 3, 4, 5), "zelvor_vidad_mac_lib::backend", c.level,
                                           "msg"),
                  std::string("[2026-01-02][03:04:05][zelvor_vidad_mac_lib::backend][") + c.name + "] msg\n");
    }
}

TEST(Logger, SameLineGoesToStdoutAndTheFile) {
    TempDir dir;
    Pipe out;
    auto file = lumevra::RotatingFile::open(dir / "Lumevra.log", lumevra::kLogFileLimit);
    ASSERT_TRUE(file) << file.error().message();

    lumevra::LoggerOptions options;
    options.stdout_fd = out.w;
    options.file = std::move(file).value();
    options.clock = [] { return utc(2026, 3, 4, 5, 6, 7); };
    lumevra::Logger logger(std::move(options));

    logger.write("zelvor_vidad_mac_lib", LogLevel::Info, "[setup] zelvor-vidad home: /x");
    logger.write("zelvor_vidad_mac_lib::setup", LogLevel::Warn, "second");
    logger.write("zelvor_vidad_mac_lib", LogLevel::Debug, "never written");
    logger.write("zelvor_vidad_mac_lib", LogLevel::Trace, "never written either");

    const std::string expected =
        "[2026-03-04][05:06:07][zelvor_vidad_mac_lib][INFO] [setup] zelvor-vidad home: /x\n"
        "[2026-03-04][05:06:07][zelvor_vidad_mac_lib::setup][WARN] second\n";
    EXPECT_EQ(drain(out.r), expected);
    EXPECT_EQ(slurp(dir / "Lumevra.log"), expected);
}

// A file that stops taking lines is told on standard output, once, with its
// path and reason; once it takes lines again, a new failure is told again.
TEST(Logger, AFailingFileIsToldOnStandardOutputOncePerSpell) {
    TempDir dir;
    Pipe out;
    const auto path = dir / "Lumevra.log";
    auto file = lumevra::RotatingFile::open(path, lumevra::kLogFileLimit);
    ASSERT_TRUE(file) << file.error().message();
    lumevra::LoggerOptions options;
    options.stdout_fd = out.w;
    options.file = std::move(file).value();
    options.clock = [] { return utc(2026, 3, 4, 5, 6, 7); };
    lumevra::Logger logger(std::move(options));
    const std::string stamp = "[2026-03-04][05:06:07]";
    const std::string note = stamp + "[zelvor_vidad_mac_lib][WARN] [log] cannot write " + path.string() +
                             ": Is a directory (os error 21)\n";

    logger.write("zelvor_vidad_mac_lib", LogLevel::Info, "one");
    // A folder put where the file was: the file can no longer be opened.
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    logger.write("zelvor_vidad_mac_lib", LogLevel::Info, "two");
    logger.write("zelvor_vidad_mac_lib", LogLevel::Info, "three");
    EXPECT_EQ(drain(out.r), stamp + "[zelvor_vidad_mac_lib][INFO] one\n" + stamp +
                                "[zelvor_vidad_mac_lib][INFO] two\n" + note + stamp +
                                "[zelvor_vidad_mac_lib][INFO] three\n");

    ASSERT_EQ(::rmdir(path.c_str()), 0);
    logger.write("zelvor_vidad_mac_lib", LogLevel::Info, "four");
    EXPECT_EQ(slurp(path), stamp + "[zelvor_vidad_mac_lib][INFO] four\n");
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
    logger.write("zelvor_vidad_mac_lib", LogLevel::Info, "five");
    EXPECT_EQ(drain(out.r), stamp + "[zelvor_vidad_mac_lib][INFO] four\n" + stamp +
                                "[zelvor_vidad_mac_lib][INFO] five\n" + note);
}

// A log that cannot be set up names the folder or file it could not make.
TEST(Logger, AppLoggerFailuresNameTheirPath) {
    LoggerGuard guard;
    TempDir dir;
    spit(dir / "Library", "a file where a folder should be");
    const auto log_dir = dir / "Library/Logs/site.kavro.veverudurud";
    auto st = lumevra::install_app_logger(log_dir, "Lumevra");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().describe(), "cannot create the log folder " + log_dir.string() + ": Not a directory (os error 20)");

    TempDir other;
    const auto folder = other / "Logs";
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((folder / "Lumevra.log").c_str(), 0700), 0);
    st = lumevra::install_app_logger(folder, "Lumevra");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "cannot open the log file " + (folder / "Lumevra.log").string());
    EXPECT_EQ(st.error().chain().size(), 2u);
}

TEST(Logger, DebugRecordsAreDroppedBeforeTheyAreFormatted) {
    LoggerGuard guard;
    Pipe out;
    lumevra::LoggerOptions options;
    options.stdout_fd = out.w;
    options.clock = [] { return utc(2026, 3, 4, 5, 6, 7); };
    lumevra::install_logger(std::make_shared<lumevra::Logger>(std::move(options)));

    EXPECT_TRUE(lumevra::log_detail::enabled(LogLevel::Info));
    EXPECT_FALSE(lumevra::log_detail::enabled(LogLevel::Debug));
    EXPECT_FALSE(lumevra::log_detail::enabled(LogLevel::Trace));

    g_formatted = 0;
    lumevra::log_debug("zelvor_vidad_mac_lib::backend", "[backend] {}", Tracked{1});
    lumevra::log_at(LogLevel::Trace, "other_crate", "{}", Tracked{2});
    EXPECT_EQ(g_formatted.load(), 0);
    EXPECT_EQ(drain(out.r), "");

    lumevra::log_info("zelvor_vidad_mac_lib", "[thumb] {}", Tracked{3});
    lumevra::log_warn("zelvor_vidad_mac_lib", "[cloud] {}", Tracked{4});
    lumevra::log_error("zelvor_vidad_mac_lib", "[backup] {}", Tracked{5});
    EXPECT_EQ(g_formatted.load(), 3);
    EXPECT_EQ(drain(out.r),
              "[2026-03-04][05:06:07][zelvor_vidad_mac_lib][INFO] [thumb] 3\n"
              "[2026-03-04][05:06:07][zelvor_vidad_mac_lib][WARN] [cloud] 4\n"
              "[2026-03-04][05:06:07][zelvor_vidad_mac_lib][ERROR] [backup] 5\n");
}

TEST(Logger, NothingIsFormattedWhileNoLoggerIsInstalled) {
    lumevra::install_logger(nullptr);
    g_formatted = 0;
    lumevra::log_error("zelvor_vidad_mac_lib", "{}", Tracked{1});
    EXPECT_FALSE(lumevra::log_detail::enabled(LogLevel::Error));
    EXPECT_EQ(g_formatted.load(), 0);
}

// The application logger writes to descriptor 1 and to "<dir>/<product>.log";
// both must get the same bytes, and missing folders are created.
TEST(Logger, AppLoggerCreatesItsFolderAndWritesStdoutAndFileAlike) {
    LoggerGuard guard;
    TempDir dir;
    const auto log_dir = dir / "Library/Logs/site.kavro.veverudurud";
    Pipe out;

    std::fflush(stdout);
    int saved = ::dup(1);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(out.w, 1), 1);
    auto st = lumevra::install_app_logger(log_dir, "Lumevra");
    lumevra::log_info("zelvor_vidad_mac_lib", "[setup] zelvor-vidad home: {}", "/home/x/zelvor");
    lumevra::log_debug("zelvor_vidad_mac_lib", "hidden");
    ::dup2(saved, 1);
    ::close(saved);

    ASSERT_TRUE(st) << st.error().message();
    std::string printed = drain(out.r);
    std::string stored = slurp(log_dir / "Lumevra.log");
    EXPECT_EQ(printed, stored);
    // The clock is the real one here, so only the shape of the stamp is fixed.
    ASSERT_EQ(stored.size(), std::string("[YYYY-MM-DD][HH:MM:SS]").size() +
                                 std::string("[zelvor_vidad_mac_lib][INFO] [setup] zelvor-vidad home: /home/x/zelvor\n").size());
    EXPECT_EQ(stored.substr(22), "[zelvor_vidad_mac_lib][INFO] [setup] zelvor-vidad home: /home/x/zelvor\n");
    EXPECT_EQ(stored[0], '[');
    EXPECT_EQ(stored[5], '-');
    EXPECT_EQ(stored[11], ']');
    EXPECT_EQ(stored[12], '[');
    EXPECT_EQ(stored[15], ':');
    EXPECT_EQ(stored[21], ']');
}

// One table for the keep-one rule. Each case starts from a file with
// `existing` bytes (or none), then writes the lines in order, and states
// what the file holds at the end.
struct RotationCase {
    const char* name;
    std::optional<std::string> existing;
    std::vector<std::string> writes;
    std::string expected;
};

void PrintTo(const RotationCase& c, std::ostream* os) { *os << c.name; }

std::string bytes(size_t n, char c) { return std::string(n, c); }
std::string line_of(size_t n, char c) { return std::string(n - 1, c) + "\n"; }

class RotatingFileRule : public ::testing::TestWithParam<RotationCase> {};

TEST_P(RotatingFileRule, FileHoldsWhatTheRuleLeaves) {
    const auto& c = GetParam();
    TempDir dir;
    const auto path = dir / "Lumevra.log";
    if (c.existing) spit(path, *c.existing);

    auto file = lumevra::RotatingFile::open(path, lumevra::kLogFileLimit);
    ASSERT_TRUE(file) << file.error().message();
    for (const auto& w : c.writes) {
        auto st = (*file)->write(w);
        ASSERT_TRUE(st) << st.error().message();
    }
    std::string got = slurp(path);
    EXPECT_EQ(got.size(), c.expected.size());
    EXPECT_TRUE(got == c.expected) << "file content differs (first bytes: " << got.substr(0, 40) << ")";
    // Keep one: no older file survives beside it.
    EXPECT_EQ(lumevra::testing_support::list_dir(dir.path()), std::vector<std::string>{"Lumevra.log"});
}

INSTANTIATE_TEST_SUITE_P(
    KeepOne, RotatingFileRule,
    ::testing::Values(
        RotationCase{"new_file_is_created", std::nullopt, {"a\n", "b\n"}, "a\nb\n"},
        RotationCase{"earlier_lines_stay_below_the_limit", "old\n", {"new\n"}, "old\nnew\n"},
        RotationCase{"file_at_the_limit_is_emptied_when_opened", bytes(40000, 'o'), {}, ""},
        RotationCase{"file_below_the_limit_is_untouched_when_opened", bytes(39999, 'o'), {}, bytes(39999, 'o')},
        RotationCase{"file_at_the_limit_when_opened_is_begun_afresh", bytes(40000, 'o'), {"first\n"}, "first\n"},
        RotationCase{"file_past_the_limit_when_opened_is_begun_afresh", bytes(52000, 'o'), {"first\n"},
                     "first\n"},
        RotationCase{"file_just_below_the_limit_when_opened_is_kept", bytes(39999, 'o'), {"\n"},
                     bytes(39999, 'o') + "\n"},
        RotationCase{"write_reaching_exactly_the_limit_stays", std::nullopt,
                     {line_of(30000, 'a'), line_of(10000, 'b')}, line_of(30000, 'a') + line_of(10000, 'b')},
        RotationCase{"next_write_after_reaching_the_limit_replaces", std::nullopt,
                     {line_of(30000, 'a'), line_of(10000, 'b'), "c"}, "c"},
        RotationCase{"write_passing_the_limit_replaces_the_file", std::nullopt,
                     {line_of(30000, 'a'), line_of(10001, 'b')}, line_of(10001, 'b')},
        RotationCase{"write_passing_the_limit_of_an_earlier_file_replaces_it", bytes(39990, 'o'),
                     {line_of(11, 'n')}, line_of(11, 'n')},
        RotationCase{"overlong_line_into_empty_file_is_written_whole", std::nullopt, {line_of(45000, 'x')},
                     line_of(45000, 'x')},
        RotationCase{"write_after_an_overlong_line_replaces_it", std::nullopt, {line_of(45000, 'x'), "y\n"},
                     "y\n"},
        RotationCase{"overlong_line_after_a_fresh_start_is_written_whole", bytes(40000, 'o'),
                     {line_of(40001, 'z')}, line_of(40001, 'z')}),
    [](const ::testing::TestParamInfo<RotationCase>& p) { return std::string(p.param.name); });

TEST(RotatingFile, NewFileGetsMode0666LessTheUmask) {
    TempDir dir;
    mode_t old = ::umask(022);
    auto file = lumevra::RotatingFile::open(dir / "a.log", lumevra::kLogFileLimit);
    ::umask(old);
    ASSERT_TRUE(file) << file.error().message();
    struct stat st {};
    ASSERT_EQ(::stat((dir / "a.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(RotatingFile, OpenInAMissingFolderFailsWithTheOsText) {
    TempDir dir;
    auto file = lumevra::RotatingFile::open(dir / "missing" / "a.log", lumevra::kLogFileLimit);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), "No such file or directory (os error 2)");
}

}  // namespace

namespace {

TEST(RotatingFile, TwoWritersOnOneFileKeepTheLimitAndLoseNoLine) {
    // A second instance of the application appends to the same log file.
    TempDir dir;
    auto path = dir / "Lumevra.log";
    auto a = lumevra::RotatingFile::open(path, 100);
    auto b = lumevra::RotatingFile::open(path, 100);
    ASSERT_TRUE(a && b);
    const std::string la(30, 'a'), lb(30, 'b');
    ASSERT_TRUE((*a)->write(la + "\n"));
    ASSERT_TRUE((*b)->write(lb + "\n"));
    ASSERT_TRUE((*a)->write(la + "\n"));  // 93 bytes now
    // b's next line would pass 100: the file is begun afresh with it.
    ASSERT_TRUE((*b)->write(lb + "\n"));
    EXPECT_EQ(slurp(path), lb + "\n");
    // a sees the new file, not the one b deleted, and its line lands there.
    ASSERT_TRUE((*a)->write(la + "\n"));
    EXPECT_EQ(slurp(path), lb + "\n" + la + "\n");
}

}  // namespace

namespace {

using lumevra::testing_support::list_dir;

// A link planted at the log file's name must never be written through, nor
// its target emptied by a rotation: the link goes and a file of the log's own
// takes its place. The target stays byte for byte.
TEST(RotatingFile, LinkAtTheNameIsReplacedAndItsTargetUntouched) {
    struct Case {
        const char* name;
        std::string target_bytes;  // empty: the link dangles
    };
    const Case cases[] = {
        {"link_to_a_small_file", "precious\n"},
        {"link_to_a_file_past_the_limit", std::string(50000, 'p')},
        {"dangling_link", ""},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const auto path = dir / "Lumevra.log";
        const auto target = dir / "victim";
        if (!c.target_bytes.empty()) spit(target, c.target_bytes);
        ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0) << c.name;

        auto file = lumevra::RotatingFile::open(path, lumevra::kLogFileLimit);
        ASSERT_TRUE(file) << c.name << ": " << file.error().message();
        ASSERT_TRUE((*file)->write("line\n")) << c.name;

        struct stat st {};
        ASSERT_EQ(::lstat(path.c_str(), &st), 0) << c.name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.name;
        EXPECT_EQ(slurp(path), "line\n") << c.name;
        if (c.target_bytes.empty()) {
            EXPECT_FALSE(std::filesystem::exists(target)) << c.name << ": the link's target was created";
        } else {
            EXPECT_TRUE(slurp(target) == c.target_bytes) << c.name << ": the link's target changed";
        }
    }
}

// Another instance rotated the file away and a link took its name before this
// writer's next line: the line goes into a new file, not through the link.
TEST(RotatingFile, LinkThatAppearsAfterARotationIsNotFollowed) {
    TempDir dir;
    const auto path = dir / "Lumevra.log";
    const auto target = dir / "victim";
    spit(target, "precious\n");
    auto file = lumevra::RotatingFile::open(path, lumevra::kLogFileLimit);
    ASSERT_TRUE(file) << file.error().message();
    ASSERT_TRUE((*file)->write("one\n"));
    ASSERT_EQ(::unlink(path.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);

    ASSERT_TRUE((*file)->write("two\n"));
    EXPECT_EQ(slurp(target), "precious\n");
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(slurp(path), "two\n");
}

// A FIFO at the name would hold the program at its first log line; it is
// refused at once instead, and left where it is.
TEST(RotatingFile, FifoAtTheNameIsRefusedWithoutWaiting) {
    TempDir dir;
    const auto path = dir / "Lumevra.log";
    ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
    auto file = lumevra::RotatingFile::open(path, lumevra::kLogFileLimit);
    ASSERT_FALSE(file);
    EXPECT_EQ(file.error().message(), "No such device or address (os error 6)");

    // With a reader at the other end the open would succeed; it is refused all the same.
    int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    auto again = lumevra::RotatingFile::open(path, lumevra::kLogFileLimit);
    ::close(reader);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), path.string() + " is not a regular file");
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(list_dir(dir.path()), std::vector<std::string>{"Lumevra.log"});
}

// Under the user's file-size limit (ulimit -f), with SIGXFSZ caught as the
// program catches it: a line that does not fit whole is taken back out, so
// the file keeps its earlier lines and never shows a cut one, and the write
// says why. Once the limit is gone lines go on as before.
TEST(RotatingFile, ALinePastTheFileSizeLimitLeavesTheEarlierLinesWhole) {
    TempDir dir;
    const auto path = dir / "Lumevra.log";
    auto file = lumevra::RotatingFile::open(path, lumevra::kLogFileLimit);
    ASSERT_TRUE(file);
    const std::string earlier = "[one] earlier line\n[two] earlier line\n";
    ASSERT_TRUE((*file)->write(earlier));

    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct sigaction old_action {};
    ASSERT_EQ(::sigaction(SIGXFSZ, nullptr, &old_action), 0);
    lumevra::catch_file_size_signal();
    const rlimit limited{earlier.size() + 10, old.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const auto cut = (*file)->write("[three] " + std::string(100, 'x') + "\n");
    const auto none_fits = (*file)->write("[four] " + std::string(100, 'y') + "\n");
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::sigaction(SIGXFSZ, &old_action, nullptr);

    for (const auto* st : {&cut, &none_fits}) {
        ASSERT_FALSE(*st);
        EXPECT_EQ(st->error().message(), "File too large (os error 27)");
    }
    EXPECT_EQ(slurp(path), earlier);
    ASSERT_TRUE((*file)->write("[five] after\n"));
    EXPECT_EQ(slurp(path), earlier + "[five] after\n");
}

}  // namespace

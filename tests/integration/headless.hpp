// Drives the real lumevra-headless child: one JSON call per line on its
// standard input, answers and events read back from its standard output
// with a time limit, standard error collected on the side.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include <nlohmann/json.hpp>

namespace lumevra::integration {

using json = nlohmann::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

inline constexpr auto kAnswerLimit = 10s;
inline constexpr auto kExitLimit = 10s;

inline constexpr const char* kIdentifier = "site.kavro.veverudurud";

// A fresh home folder under /tmp, removed with everything in it at the end.
class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const stdfs::path& path() const { return path_; }
    stdfs::path app_folder() const;   // ~/Library/Application Support/<identifier>
    stdfs::path config_path() const;  // app_folder() / config.json
    stdfs::path log_folder() const;   // ~/Library/Logs/<identifier>
    stdfs::path log_path() const;     // log_folder() / Lumevra.log

private:
    stdfs::path path_;
};

// Whole-file helpers; they throw when the file cannot be read or written.
std::string read_bytes(const stdfs::path& path);
void write_bytes(const stdfs::path& path, std::string_view bytes);
// Names in a folder, hidden ones included, sorted.
std::vector<std::string> list_dir(const stdfs::path& dir);

// How the child ended.
struct Exit {
    bool exited = false;  // false: ended by a signal
    int code = 0;         // exit code, or the signal number
};

// One answer line of the protocol.
struct Answer {
    json line;
    bool ok() const { return line.contains("ok"); }
    const json& value() const { return line.at("ok"); }
    // The failure text, or "" for a success.
    std::string err() const { return line.contains("err") ? line.at("err").get<std::string>() : ""; }
};

struct HeadlessOptions {
    stdfs::path home;
    // Changes on top of the inherited environment: a value sets, nullopt removes.
    std::map<std::string, std::optional<std::string>> env;
    // The child's file-creation mask; nullopt keeps the test's own.
    std::optional<mode_t> umask;
    // Without ZELVOR_VIDAD_HOME in `env`, a backend home whose server only
    // sleeps is made under `home` and named there.
    bool stub_backend = true;
    // The host program; empty: the one built beside the tests.
    stdfs::path program;
    // A terminal (the path of its other end) that the host has as its
    // controlling terminal, leading a session of its own, as when it is
    // started from a terminal window; empty: none, and a process group of its
    // own in the test's session.
    std::string terminal;
    // A program with its arguments that runs the host, whose path it gets as
    // its last argument (prlimit, setpriv, unshare); empty: none. pid() is
    // then the wrapper's.
    std::vector<std::string> wrapper;
};

// A running host. The destructor kills its process group and reaps it,
// whatever the test did. Protocol faults and time-outs throw
// std::runtime_error, which the test framework reports as a failure.
class Headless {
public:
    explicit Headless(const HeadlessOptions& options);
    explicit Headless(const stdfs::path& home) : Headless(HeadlessOptions{home, {}, {}, true, {}}) {}
    ~Headless();
    Headless(const Headless&) = delete;
    Headless& operator=(const Headless&) = delete;

    pid_t pid() const { return pid_; }

    // Writes one raw line (a line feed is added).
    void send_line(std::string_view line);
    // Sends {"id": N, "cmd": cmd[, "args": args]} with a fresh id; returns the id.
    int send(std::string_view cmd, const std::optional<json>& args = std::nullopt);
    // Sends one call and waits for its answer.
    Answer call(std::string_view cmd, const std::optional<json>& args = std::nullopt);
    // Reads lines until the answer with this id arrives; lines read on the way are kept.
    Answer wait_answer(const json& id, std::chrono::milliseconds limit = kAnswerLimit);
    // The next whole stdout line, or nullopt at end of output or when the limit passes.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = kAnswerLimit);

    void close_stdin();
    // Waits for the child to end; nullopt when it still runs after the limit.
    std::optional<Exit> wait_exit(std::chrono::milliseconds limit = kExitLimit);
    // Reads stdout to its end (the child must be ending) and returns every line seen.
    std::vector<std::string> drain_stdout(std::chrono::milliseconds limit = kExitLimit);

    void signal(int signo);

    // Every stdout line read so far, in order.
    const std::vector<std::string>& stdout_lines() const { return lines_; }
    // Standard error collected so far (reads what is waiting first).
    std::string stderr_text();

private:
    // Moves what the pipes hold into the buffers, waiting at most `limit`;
    // true when some bytes came.
    bool pump(std::chrono::milliseconds limit);
    std::optional<std::string> take_line();

    pid_t pid_ = -1;
    int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
    std::string out_buf_, err_buf_;
    std::vector<std::string> lines_;
    std::vector<json> pending_;  // answers read while waiting for another id
    std::optional<Exit> exit_;
    int next_id_ = 1;
};

// Closes the host's input and expects it to answer everything and exit 0.
void expect_clean_exit(Headless& host);

}  // namespace lumevra::integration

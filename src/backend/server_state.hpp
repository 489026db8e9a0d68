// What the supervisor has started: the server children, their captured
// output and the launch mode of the latest start.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sys/process.hpp"

namespace lumevra::backend {

inline constexpr const char* kBackendTarget = "zelvor_vidad_mac_lib::backend";

enum class BackendMode : std::uint8_t { Sidecar, BundledNode, NpmSource };
std::string_view mode_name(BackendMode mode);

inline constexpr size_t LOG_RING_CAPACITY = 2000;

// The last 2000 captured lines, oldest first; shared by the Servers record and
// the reader threads.
class LogRing {
public:
    LogRing();
    // Drops the oldest line when full, then appends.
    void push(std::string line);
    // Copies of the last min(n, held) lines, oldest first.
    std::vector<std::string> last(size_t n) const;
    size_t size() const;

private:
    mutable std::mutex mu_;
    std::deque<std::string> lines_;
};

// The reader threads of the output of one set of children. Ending the
// children waits for their readers, so that the last lines of the servers a
// restart replaces are in the ring before the first of their successors.
class Readers {
public:
    void opened();
    void closed();
    // Whether every reader opened so far has closed within `limit`.
    bool wait_closed(std::chrono::milliseconds limit);

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int open_ = 0;
};

// How long ending the servers waits for their readers once nothing of them
// is left running (their pipes then have no writer, and the readers end at once).
inline constexpr std::chrono::milliseconds kReadersEndLimit{1000};

class Servers {
public:
    Servers();  // Servers::new
    ~Servers();
    Servers(const Servers&) = delete;
    Servers& operator=(const Servers&) = delete;

    std::vector<Child> children;
    // One ring for the life of the record: restarts keep it, and readers
    // that reach it without the `servers` lock rely on that.
    const std::shared_ptr<LogRing> logs;
    // Those of the children in `children`; each kill takes them over.
    std::shared_ptr<Readers> readers;
    BackendMode mode = BackendMode::NpmSource;
    // Set, without the `servers` lock, once the application is ending (its
    // window closed, a quit): a start under way starts nothing more, so the
    // ending waits for one kill of the servers, never for a start and then
    // a second kill.
    std::atomic<bool> ending{false};
};

// Ends every child and leaves the list empty. Each child runs under a
// watchdog that leads its process group and adopts whatever the child leaves
// behind; the watchdogs kill their groups and every process below them,
// detached ones included, side by side, and are reaped once nothing is left.
// Never much longer than watchdog::kEndLimitMs: what will not die by then is
// left running and named in a warning, and so, at once, is what may not be
// signalled (another user's program). When nothing is left running, it
// returns once the children's output has all been read into the ring.
void kill_all(Servers& servers);

struct ServerState {
    ServerState(std::unique_ptr<Servers> s, std::filesystem::path h, std::optional<std::filesystem::path> sc)
        : servers(std::move(s)), home(std::move(h)), sidecar(std::move(sc)), logs(servers->logs) {}

    // `servers` is guarded by `mu`; take it before the ring's own lock.
    // Timed: the ending waits for a restart under way within its limit.
    std::timed_mutex mu;
    std::unique_ptr<Servers> servers;
    const std::filesystem::path home;
    const std::optional<std::filesystem::path> sidecar;
    // The ring of `servers`, reachable without `mu`: a restart holds `mu` for
    // seconds, and reading the logs must never wait for it. The ring has its
    // own lock, so no lock order is involved.
    const std::shared_ptr<LogRing> logs;
    // Those of the children in `children`; each kill takes them over.
    std::shared_ptr<Readers> readers;
    // Until when the application's ending waits for `mu`: set by the first
    // request to end, kept by the later ones, cleared when an exit is undone.
    // Main thread only.
    std::optional<std::chrono::steady_clock::time_point> ending_deadline;
};

}  // namespace lumevra::backend

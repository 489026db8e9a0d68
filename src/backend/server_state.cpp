#include "backend/server_state.hpp"

#include <csignal>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>

#include "sys/log.hpp"
#include "sys/watchdog.hpp"

namespace lumevra::backend {

std::string_view mode_name(BackendMode mode) {
    switch (mode) {
        case BackendMode::Sidecar: return "Sidecar";
        case BackendMode::BundledNode: return "BundledNode";
        case BackendMode::NpmSource: return "NpmSource";
    }
    return "NpmSource";
}

LogRing::LogRing() = default;

void LogRing::push(std::string line) {
    std::lock_guard lock(mu_);
    if (lines_.size() >= LOG_RING_CAPACITY) lines_.pop_front();
    lines_.push_back(std::move(line));
}

std::vector<std::string> LogRing::last(size_t n) const {
    std::lock_guard lock(mu_);
    size_t count = std::min(n, lines_.size());
    std::vector<std::string> out;
    out.reserve(count);
    for (auto it = lines_.end() - static_cast<std::ptrdiff_t>(count); it != lines_.end(); ++it) out.push_back(*it);
    return out;
}

size_t LogRing::size() const {
    std::lock_guard lock(mu_);
    return lines_.size();
}

void Readers::opened() {
    std::lock_guard lock(mu_);
    ++open_;
}

void Readers::closed() {
    {
        std::lock_guard lock(mu_);
        --open_;
    }
    cv_.notify_all();
}

bool Readers::wait_closed(std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return open_ == 0; });
}

Servers::Servers() : logs(std::make_shared<LogRing>()), readers(std::make_shared<Readers>()) {}

Servers::~Servers() { kill_all(*this); }

void kill_all(Servers& servers) {
    std::vector<Child> children = std::move(servers.children);
    servers.children.clear();
    std::shared_ptr<Readers> readers = std::exchange(servers.readers, std::make_shared<Readers>());
    bool whole = true;  // nothing of theirs left running, so nothing left writing
    // Every watchdog is told first, so the trees end side by side and the
    // wait below is that of the slowest alone.
    for (Child& child : children) {
        Status st = child.kill(SIGKILL);
        if (!st)
            log_warn(kBackendTarget, "[backend] failed killing pid {}: {}", child.pid(), st.error().describe());
        else
            log_info(kBackendTarget, "[backend] killed pid {}", child.pid());
        if (child.stdin_fd() >= 0) ::close(child.take_stdin());
    }
    for (Child& child : children) {
        // The wait returns once the watchdog has ended everything below it
        // and is reaped, so nothing piles up across restarts and nothing
        // holds the ports a restart clears; but never much later than the
        // watchdog's limit, whatever will not die.
        auto status = child.wait();
        const std::vector<LeftProcess>& left = child.left_running();
        if (left.empty()) {
            // A watchdog killed by someone else, or one that never ended.
            if (!status) whole = false;
            consume_or_log(status, LogLevel::Warn, kBackendTarget, "[backend] waiting for pid {}", child.pid());
            continue;
        }
        whole = false;
        // What will not die (another user's program, one stuck in the
        // kernel) is left running; the user should know which, and why.
        for (bool refused : {true, false}) {
            std::string names;
            size_t count = 0;
            for (const LeftProcess& p : left) {
                if (p.refused != refused) continue;
                names += fmt::format("{}{} ({})", names.empty() ? "" : ", ", p.pid, p.name);
                ++count;
            }
            if (count == 0) continue;
            const char* which = count == 1 ? "this process" : "these processes";
            if (refused)
                log_warn(kBackendTarget, "[backend] server pid {} ({}): not allowed to end {}: {}", child.pid(),
                         child.program(), which, names);
            else
                log_warn(kBackendTarget, "[backend] server pid {} ({}): could not end {} within {} ms: {}",
                         child.pid(), child.program(), which, watchdog::kEndLimitMs, names);
        }
    }
    if (whole) readers->wait_closed(kReadersEndLimit);
}

}  // namespace lumevra::backend

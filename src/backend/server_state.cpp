#include "backend/server_state.hpp"

#include <csignal>

#include <unistd.h>

#include "sys/log.hpp"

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

Servers::Servers() : logs(std::make_shared<LogRing>()) {}

Servers::~Servers() { kill_all(*this); }

void kill_all(Servers& servers) {
    std::vector<Child> children = std::move(servers.children);
    servers.children.clear();
    for (Child& child : children) {
        // The watchdog ends the group and everything below it; the wait
        // returns once it has and reaps it, so nothing piles up across
        // restarts and nothing holds the ports a restart clears.
        Status st = child.kill(SIGKILL);
        if (!st)
            log_warn(kBackendTarget, "[backend] failed killing pid {}: {}", child.pid(), st.error().describe());
        else
            log_info(kBackendTarget, "[backend] killed pid {}", child.pid());
        if (child.stdin_fd() >= 0) ::close(child.take_stdin());
        // Only a child that someone else reaped cannot be waited for: worth a word.
        consume_or_log(child.wait(), LogLevel::Warn, kBackendTarget, "[backend] waiting for pid {}", child.pid());
    }
}

}  // namespace lumevra::backend

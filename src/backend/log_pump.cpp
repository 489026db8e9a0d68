#include "backend/log_pump.hpp"

#include <cerrno>
#include <cstring>
#include <thread>

#include <unistd.h>

#include "sys/fs.hpp"
#include "sys/log.hpp"

namespace lumevra::backend {

namespace {

void store_line(std::string& line, bool ended_with_newline, const std::string& prefix, LogRing& logs) {
    if (!is_valid_utf8(line)) return;  // an undecodable line is dropped whole
    if (ended_with_newline) {
        line.pop_back();
        if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    std::string captured;
    captured.reserve(prefix.size() + 1 + line.size());
    captured.append(prefix).append(" ").append(line);
    log_debug(kBackendTarget, "{}", captured);
    logs.push(std::move(captured));
}

}  // namespace

void log_pump(int fd, std::string prefix, std::shared_ptr<LogRing> logs) {
    char buf[PUMP_BUFFER_BYTES];
    std::string line;
    int failures = 0;
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            line.clear();
            // A failure that does not clear must not spin the thread.
            if (++failures >= 100) break;
            ::usleep(10000);
            continue;
        }
        failures = 0;
        if (n == 0) {
            if (!line.empty()) store_line(line, false, prefix, *logs);
            break;
        }
        const char* p = buf;
        const char* end = buf + n;
        while (p < end) {
            const char* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
            if (!nl) {
                line.append(p, end);
                break;
            }
            line.append(p, nl + 1);
            store_line(line, true, prefix, *logs);
            line.clear();
            p = nl + 1;
        }
    }
    ::close(fd);
}

void spawn_log_pumps(Child& child, std::shared_ptr<LogRing> logs, const std::string& tag) {
    auto start = [&](int fd, std::string prefix) {
        if (fd < 0) return;
        try {
            std::thread(log_pump, fd, std::move(prefix), logs).detach();
        } catch (const std::system_error&) {
            ::close(fd);  // no reader: the stream is closed rather than left to fill up
        }
    };
    if (child.stdout_fd() >= 0) start(child.take_stdout(), "[" + tag + "]");
    if (child.stderr_fd() >= 0) start(child.take_stderr(), "[" + tag + "!]");
}

}  // namespace lumevra::backend

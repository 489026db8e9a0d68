#include "backend/log_pump.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <unistd.h>

#include "sys/batched_reader.hpp"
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

// Stores the first PUMP_MAX_LINE_BYTES of the line's `text` bytes (fewer
// when that would split a character) as a line of its own and keeps the
// rest; answers how many bytes it took.
size_t cut_front(std::string& line, size_t text, const std::string& prefix, LogRing& logs) {
    const size_t cut = line_cut(std::string_view(line).substr(0, text), PUMP_MAX_LINE_BYTES);
    std::string piece = line.substr(0, cut);
    line.erase(0, cut);
    store_line(piece, false, prefix, logs);
    return cut;
}

}  // namespace

size_t line_cut(std::string_view text, size_t limit) {
    if (text.size() <= limit) return text.size();
    auto continuation = [&](size_t i) { return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
    for (size_t cut = limit; cut + 3 >= limit && cut > 0; --cut) {
        if (!continuation(cut)) return cut;
    }
    return limit;  // not UTF-8 here anyway
}

void log_pump(int fd, std::string prefix, std::shared_ptr<LogRing> logs) {
    // A flood arrives in batches rather than one wake-up per write.
    BatchedReader reader(fd);
    char buf[PUMP_BUFFER_BYTES];
    std::string line;
    int failures = 0;
    for (;;) {
        ssize_t n = reader.read(buf, sizeof buf);
        if (n < 0) {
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
                p = end;
                // One byte over the limit may wait: a "\r" that a "\n" may follow.
                while (line.size() > PUMP_MAX_LINE_BYTES + 1 ||
                       (line.size() == PUMP_MAX_LINE_BYTES + 1 && line.back() != '\r')) {
                    cut_front(line, line.size(), prefix, *logs);
                }
                break;
            }
            line.append(p, nl + 1);
            p = nl + 1;
            size_t text = line.size() - 1;
            if (text > 0 && line[text - 1] == '\r') --text;
            while (text > PUMP_MAX_LINE_BYTES) text -= cut_front(line, text, prefix, *logs);
            store_line(line, true, prefix, *logs);
            line.clear();
        }
    }
    ::close(fd);
}

void spawn_log_pumps(Child& child, std::shared_ptr<LogRing> logs, const std::string& tag,
                     std::shared_ptr<Readers> readers) {
    auto start = [&](int fd, std::string prefix) {
        if (fd < 0) return;
        if (readers) readers->opened();
        try {
            std::thread([fd, prefix = std::move(prefix), logs, readers]() mutable {
                log_pump(fd, std::move(prefix), std::move(logs));
                if (readers) readers->closed();
            }).detach();
        } catch (const std::system_error&) {
            ::close(fd);  // no reader: the stream is closed rather than left to fill up
            if (readers) readers->closed();
        }
    };
    if (child.stdout_fd() >= 0) start(child.take_stdout(), "[" + tag + "]");
    if (child.stderr_fd() >= 0) start(child.take_stderr(), "[" + tag + "!]");
}

}  // namespace lumevra::backend

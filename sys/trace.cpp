#include "sys/trace.hpp"

#include <cstdlib>
#include <ctime>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

namespace lumevra {

void trace_mark(std::string_view name) {
    static const char* path = std::getenv("LUMEVRA_TRACE_FILE");
    if (!path || !*path) return;
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    std::string line = fmt::format("{} {}\n", name, static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec);
    int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    // A mark that cannot be written is lost: tracing never disturbs the program.
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

}  // namespace lumevra

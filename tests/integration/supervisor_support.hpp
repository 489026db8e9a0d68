// Shared pieces of the supervisor tests: a captured log, and clean-up of
// every server process whatever a test's outcome.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../fixtures/home_fixture.hpp"
#include "sys/log.hpp"

namespace lumevra::integration {

// Installs a logger that writes only to a file of its own; restores the
// previous one at the end.
class LogCapture {
public:
    explicit LogCapture(const std::filesystem::path& dir, LogLevel level = LogLevel::Info);
    ~LogCapture();
    // The messages logged so far (the part after "] "), in order.
    std::vector<std::string> messages() const;
    // Whole lines, with their date, target and level.
    std::vector<std::string> lines() const;

private:
    std::filesystem::path file_;
    std::shared_ptr<Logger> previous_;
};

// Kills whatever listens on 5679 and 4000 when it goes out of scope.
struct PortsCleanup {
    PortsCleanup() { fixtures::free_server_ports(); }
    ~PortsCleanup() { fixtures::free_server_ports(); }
};

// The messages of a captured standard error text in the log line format.
std::vector<std::string> log_messages(const std::string& text);

// Whether `want` occur in `have` in this order (other lines may come between).
bool in_order(const std::vector<std::string>& have, const std::vector<std::string>& want);

}  // namespace lumevra::integration

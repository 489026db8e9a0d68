// Shared pieces of the supervisor tests: a captured log, and clean-up of
// every server process whatever a test's outcome.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "../fixtures/home_fixture.hpp"
#include "../unit/test_support.hpp"

namespace lumevra::integration {

using testing_support::LogCapture;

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

/*
 * Splits captured standard error into log messages by dropping each bracketed prefix, and checks
 * that wanted messages appear among them in order.
 */
#include "supervisor_support.hpp"

#include <sstream>

namespace lumevra::integration {

std::vector<std::string> log_messages(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream ss(text);
    std::string line;
    while (std::getline(ss, line)) {
        if (!line.starts_with("[")) continue;
        auto at = line.find("] ");
        if (at != std::string::npos) out.push_back(line.substr(at + 2));
    }
    return out;
}

// Greedy match: i advances only when a line equals the next wanted message, so gaps are allowed
// and an empty want always holds.
bool in_order(const std::vector<std::string>& have, const std::vector<std::string>& want) {
    size_t i = 0;
    for (const auto& line : have)
        if (i < want.size() && line == want[i]) ++i;
    return i == want.size();
}

}  // namespace lumevra::integration

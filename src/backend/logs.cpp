#include "backend/logs.hpp"

#include <algorithm>
#include <unordered_set>

namespace lumevra::backend {

namespace {

// Only the ASCII letters E, R and O lower-case to e, r and o, so an ASCII
// case-insensitive search equals a search of the fully lower-cased line.
bool mentions_error(const std::string& line) {
    static constexpr std::string_view needle = "error";
    auto it = std::search(line.begin(), line.end(), needle.begin(), needle.end(), [](char a, char b) {
        return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
    });
    return it != line.end();
}

}  // namespace

std::vector<std::string> recent_logs(const LogRing& logs) { return logs.last(RECENT_LOG_LINES); }

std::vector<std::string> error_tail(const std::vector<std::string>& recent) {
    std::vector<std::string> out;
    for (const auto& line : recent)
        if (line.find("[backend!]") != std::string::npos || mentions_error(line)) out.push_back(line);
    std::unordered_set<std::string> present(out.begin(), out.end());
    size_t tail = std::min(ERROR_TAIL_LINES, recent.size());
    for (size_t i = recent.size() - tail; i < recent.size(); ++i)
        if (present.insert(recent[i]).second) out.push_back(recent[i]);
    return out;
}

}  // namespace lumevra::backend

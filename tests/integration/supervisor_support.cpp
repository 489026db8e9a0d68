#include "supervisor_support.hpp"

#include <fstream>
#include <sstream>

namespace lumevra::integration {

LogCapture::LogCapture(const std::filesystem::path& dir, LogLevel level) : file_(dir / "captured.log") {
    previous_ = installed_logger();
    LoggerOptions o;
    o.max_level = level;
    o.stdout_fd = -1;
    auto file = RotatingFile::open(file_, 1ull << 40);
    if (file) o.file = std::move(*file);
    install_logger(std::make_shared<Logger>(std::move(o)));
}

LogCapture::~LogCapture() { install_logger(previous_); }

std::vector<std::string> LogCapture::lines() const {
    std::ifstream in(file_);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
}

std::vector<std::string> LogCapture::messages() const {
    std::vector<std::string> out;
    for (const auto& line : lines()) {
        auto at = line.find("] ");
        if (at != std::string::npos) out.push_back(line.substr(at + 2));
    }
    return out;
}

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

bool in_order(const std::vector<std::string>& have, const std::vector<std::string>& want) {
    size_t i = 0;
    for (const auto& line : have)
        if (i < want.size() && line == want[i]) ++i;
    return i == want.size();
}

}  // namespace lumevra::integration

// A child's output stream, any bytes, through one real reader (log_pump on a
// memory file, read in its own 8192-byte steps) into the ring, then the two
// readings the page gets: the recent window and the error digest. All three
// are compared with a model written here from the rules: lines at "\n", one
// "\r" removed before it, undecodable lines dropped whole, the last 2000 kept.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/log_pump.hpp"
#include "backend/logs.hpp"
#include "fuzz_support.hpp"
#include "sys/fs.hpp"

using Lines = std::vector<std::string>;

namespace {

constexpr const char* kPrefixes[] = {"[backend]", "[backend!]", "[cloud]", "[cloud!]"};

Lines model_capture(std::string_view bytes, const std::string& prefix) {
    Lines out;
    size_t start = 0;
    while (start < bytes.size()) {
        const size_t nl = bytes.find('\n', start);
        const bool ended = nl != std::string_view::npos;
        std::string_view line = bytes.substr(start, ended ? nl - start : std::string_view::npos);
        start = ended ? nl + 1 : bytes.size();
        if (!lumevra::fuzz::strict_utf8(line)) continue;
        if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(prefix + " " + std::string(line));
    }
    if (out.size() > lumevra::backend::LOG_RING_CAPACITY)
        out.erase(out.begin(), out.end() - static_cast<long>(lumevra::backend::LOG_RING_CAPACITY));
    return out;
}

bool looks_like_error(const std::string& line) {
    if (line.find("[backend!]") != std::string::npos) return true;
    std::string lower = line;
    for (auto& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower.find("error") != std::string::npos;
}

Lines model_digest(const Lines& recent) {
    Lines out;
    for (const auto& line : recent)
        if (looks_like_error(line)) out.push_back(line);
    const size_t tail = std::min<size_t>(30, recent.size());
    for (size_t i = recent.size() - tail; i < recent.size(); ++i)
        if (std::find(out.begin(), out.end(), recent[i]) == out.end()) out.push_back(recent[i]);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string prefix = kPrefixes[data[0] % 4];
    const std::string_view stream = lumevra::fuzz::as_text(data + 1, size - 1);

    const int fd = ::memfd_create("stream", MFD_CLOEXEC);
    FUZZ_EXPECT(fd >= 0, "memfd_create failed");
    FUZZ_EXPECT(lumevra::write_all(fd, stream), "could not fill the memory file");
    FUZZ_EXPECT(::lseek(fd, 0, SEEK_SET) == 0, "lseek failed");

    auto ring = std::make_shared<lumevra::backend::LogRing>();
    lumevra::backend::log_pump(fd, prefix, ring);  // reads to the end and closes fd

    const Lines captured = ring->last(lumevra::backend::LOG_RING_CAPACITY);
    const Lines expected = model_capture(stream, prefix);
    FUZZ_EXPECT(captured == expected, "captured {} lines, expected {}", captured.size(), expected.size());

    const Lines recent = lumevra::backend::recent_logs(*ring);
    const size_t n = std::min(captured.size(), lumevra::backend::RECENT_LOG_LINES);
    FUZZ_EXPECT(recent == Lines(captured.end() - static_cast<long>(n), captured.end()),
                "the recent window is not the last {} lines", n);

    const Lines digest = lumevra::backend::error_tail(recent);
    FUZZ_EXPECT(digest == model_digest(recent), "the error digest differs from the rules ({} lines)", digest.size());
    FUZZ_EXPECT(digest.size() <= lumevra::backend::RECENT_LOG_LINES, "a digest of {} lines", digest.size());
    return 0;
}

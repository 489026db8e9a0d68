// The cloud companion's .env.local on any text: the reader never crashes, and
// on UTF-8 text (the only text it is given) it agrees with a model of the
// rules written here apart from it: lines at "\n" with one "\r" before it
// removed, Unicode white space trimmed, comments and lines without "=" or
// without a key skipped, "export " removed, one outer pair of quotes removed.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend/cloud.hpp"
#include "fuzz_support.hpp"

using lumevra::backend::EnvPair;

namespace {

// Code point at the front (or the back) of valid UTF-8 text and its length.
std::pair<uint32_t, size_t> first_char(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    size_t len = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : 4;
    uint32_t cp = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[k]) & 0x3F);
    return {cp, len};
}

std::pair<uint32_t, size_t> last_char(std::string_view s) {
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    return first_char(s.substr(start));
}

// The White_Space property.
bool white(uint32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim(std::string_view s) {
    while (!s.empty()) {
        auto [c, n] = first_char(s);
        if (!white(c)) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        auto [c, n] = last_char(s);
        if (!white(c)) break;
        s.remove_suffix(n);
    }
    return s;
}

std::optional<EnvPair> model_line(std::string_view line) {
    line = trim(line);
    if (line.empty() || line[0] == '#') return std::nullopt;
    if (line.substr(0, 7) == "export ") line = line.substr(7);
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = trim(line.substr(0, eq));
    if (key.empty()) return std::nullopt;
    std::string_view value = trim(line.substr(eq + 1));
    for (char q : {'"', '\''}) {
        if (value.size() >= 2 && value.front() == q && value.back() == q) {
            value = value.substr(1, value.size() - 2);
            break;
        }
    }
    return EnvPair{std::string(key), std::string(value)};
}

std::vector<EnvPair> model_file(std::string_view text) {
    std::vector<EnvPair> out;
    std::vector<std::string_view> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t nl = text.find('\n', start);
        if (nl == std::string_view::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        std::string_view line = text.substr(start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        start = nl + 1;
    }
    for (auto line : lines)
        if (auto pair = model_line(line)) out.push_back(*pair);
    return out;
}

std::string show(const std::vector<EnvPair>& pairs) {
    std::string s;
    for (const auto& p : pairs) s += fmt::format("[{:?}={:?}] ", p.key, p.value);
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text = lumevra::fuzz::as_text(data, size);
    auto pairs = lumevra::backend::parse_env_file(text);
    if (!lumevra::fuzz::strict_utf8(text)) return 0;  // only crashes count on other bytes
    auto expected = model_file(text);
    FUZZ_EXPECT(pairs == expected, "read {}\nexpected {}", show(pairs), show(expected));
    for (const auto& p : pairs) {
        FUZZ_EXPECT(p.key.find('=') == std::string::npos && p.key.find('\n') == std::string::npos,
                    "key {:?} holds a line end or '='", p.key);
        FUZZ_EXPECT(lumevra::fuzz::strict_utf8(p.key) && lumevra::fuzz::strict_utf8(p.value),
                    "a pair cut a character in two");
    }
    return 0;
}

/*
 * Trims white space from both ends of UTF-8 text, one ASCII byte or one listed multi-byte encoding
 * at a time, and writes bytes as lower-case hex.
 */
#include "sys/text.hpp"

#include <array>

namespace lumevra {

namespace {

// The encodings of the non-ASCII White_Space code points.
constexpr std::array<std::string_view, 17> kWide = {
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF"};
constexpr std::array<std::string_view, 2> kWideMore = {"\xE2\x81\x9F", "\xE3\x80\x80"};

// Space, plus tab through carriage return: tab, line feed, vertical tab, form feed and carriage
// return.
bool ascii_ws(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The byte length of the listed encoding that starts s, 2 or 3, or 0 when none does.
size_t wide_prefix(std::string_view s) {
    for (auto w : kWide) if (s.starts_with(w)) return w.size();
    for (auto w : kWideMore) if (s.starts_with(w)) return w.size();
    return 0;
}

size_t wide_suffix(std::string_view s) {
    for (auto w : kWide) if (s.ends_with(w)) return w.size();
    for (auto w : kWideMore) if (s.ends_with(w)) return w.size();
    return 0;
}

}  // namespace

std::string_view trim_ws(std::string_view s) {
    for (;;) {
        // ASCII and wide checks alternate until neither matches, so a mixed run of ASCII and
        // listed wide spaces is removed whole.
        if (!s.empty() && ascii_ws(s.front())) { s.remove_prefix(1); continue; }
        if (size_t n = wide_prefix(s)) { s.remove_prefix(n); continue; }
        break;
    }
    for (;;) {
        if (!s.empty() && ascii_ws(s.back())) { s.remove_suffix(1); continue; }
        if (size_t n = wide_suffix(s)) { s.remove_suffix(n); continue; }
        break;
    }
    return s;
}

std::string hex_lower(std::string_view bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    // Bytes are read as unsigned so b >> 4 stays in 0..15; 0xA7 gives 'a' then '7'.
    for (unsigned char b : bytes) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 15]);
    }
    return out;
}

}  // namespace lumevra

// What the fuzz targets share: a failed expectation that libFuzzer records as
// a crash (with the input that caused it), a private home folder, and an
// independent UTF-8 check to judge the program's readers against.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

namespace lumevra::fuzz {

[[noreturn]] inline void fail(const char* file, int line, const char* what, const std::string& detail) {
    std::fprintf(stderr, "\n==fuzz== expectation failed at %s:%d: %s\n==fuzz== %s\n", file, line, what,
                 detail.c_str());
    std::abort();
}

// Checks `cond`; on failure prints the condition and a formatted detail, then aborts.
#define FUZZ_EXPECT(cond, ...)                                                          \
    do {                                                                                \
        if (!(cond)) ::lumevra::fuzz::fail(__FILE__, __LINE__, #cond, fmt::format(__VA_ARGS__)); \
    } while (0)

inline std::string_view as_text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// A fresh folder made HOME for the whole run, on tmpfs when there is one so
// that the flushes of atomic replaces cost little; removed at exit.
class PrivateHome {
public:
    PrivateHome() {
        std::error_code ec;
        std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec) ? "/dev/shm" : "/tmp";
        std::string tmpl = (base / "lumevra-fuzz-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        path_ = tmpl;
        ::setenv("HOME", path_.c_str(), 1);
    }
    ~PrivateHome() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    PrivateHome(const PrivateHome&) = delete;
    PrivateHome& operator=(const PrivateHome&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// Written apart from the program's own check so the two can be compared.
inline bool strict_utf8(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        if (b0 < 0x80) {
            ++i;
            continue;
        }
        size_t len = 0;
        uint32_t cp = 0, min = 0;
        if ((b0 & 0xE0) == 0xC0) len = 2, cp = b0 & 0x1F, min = 0x80;
        else if ((b0 & 0xF0) == 0xE0) len = 3, cp = b0 & 0x0F, min = 0x800;
        else if ((b0 & 0xF8) == 0xF0) len = 4, cp = b0 & 0x07, min = 0x10000;
        else return false;
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += len;
    }
    return true;
}

}  // namespace lumevra::fuzz

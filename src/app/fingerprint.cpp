/*
 * Builds a machine fingerprint from three parts: the first usable hardware address among the
 * interface entries, the first line of the machine id file, and APP_IDENTIFIER. Each part that
 * cannot be had becomes an empty string before hashing, so device_fingerprint returns a hex digest
 * even when both lookups fail.
 */
#include "app/fingerprint.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "context/settings.hpp"
#include "sys/fs.hpp"
#include "sys/text.hpp"

namespace lumevra {

namespace {

// The id is one short line; more than this is never read.
constexpr size_t kMaxIdBytes = 4096;

}  // namespace

std::optional<std::string> mac_text(const std::vector<InterfaceAddress>& entries) {
    for (const auto& e : entries) {
        if (!e.has_address || e.family != AF_PACKET || e.hardware.size() != 6) continue;
        // An address whose six bytes are all zero is passed over, and the search moves on to the
        // next entry.
        if (std::all_of(e.hardware.begin(), e.hardware.end(), [](unsigned char b) { return b == 0; })) continue;
        const auto& h = e.hardware;
        // Upper-case hex joined by colons, e.g. bytes 0a 1b 2c 3d 4e 5f give "0A:1B:2C:3D:4E:5F".
        return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", h[0], h[1], h[2], h[3], h[4], h[5]);
    }
    return std::nullopt;
}

std::optional<std::string> machine_id_line(const std::filesystem::path& path) {
    // Not blocking: a pipe or device in its place must not hold the caller.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    // Only a regular file is read; anything else closes the descriptor and returns nullopt.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    std::string bytes(kMaxIdBytes, '\0');
    size_t got = 0;
    // Reads at most kMaxIdBytes and stops as soon as a newline has arrived; EINTR retries, while
    // end of file or any other error stops with what was read.
    while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (bytes.find('\n') < got) break;
    }
    ::close(fd);
    bytes.resize(got);
    std::string_view line(bytes);
    // Keeps the text before the first newline (all of it when there is none), then drops a
    // trailing CR from a CRLF line end.
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) return std::nullopt;
    return to_utf8_lossy(line);
}

std::string fingerprint_of(const std::optional<std::string>& mac, const std::optional<std::string>& id_line) {
    // Parts are joined without separators, so an absent part adds nothing to the hashed input.
    std::string input = mac.value_or("") + id_line.value_or("") + std::string(APP_IDENTIFIER);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
    // SHA-256 writes 32 bytes into len, which hex_lower turns into 64 digits.
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest), len));
}

std::string device_fingerprint() {
    std::optional<std::string> mac;
    // A failed interface listing leaves `mac` empty, the same as when no entry qualifies.
    if (auto entries = list_interface_addresses()) mac = mac_text(*entries);
    return fingerprint_of(mac, machine_id_line());
}

}  // namespace lumevra

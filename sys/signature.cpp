/*
 * Parses minisign public keys and signatures, computes BLAKE2b-512 digests, and verifies
 * signatures with libsodium's Ed25519. A key or signature file may be given as its text or as
 * Base64 of that text; file_text undoes that wrapping, and lines_of splits the result before each
 * field is decoded at fixed offsets. A package is checked by hashing the file once through a
 * memory map (blake2b_of_fd) and verifying the prehashed signature over that digest. The global
 * signature, over the signature followed by its comment, is then verified as well.
 */
#include "sys/signature.hpp"

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "sys/os_error.hpp"

namespace lumevra {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// Maps one standard Base64 character to its 6-bit value, or -1 for any other character, the
// padding '=' included.
int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

// The lines of a small text file, without their line ends; a last empty line is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        // A CR before LF is dropped so CRLF files split like LF ones; empty lines in the middle
        // are kept and still count toward the line totals the parsers check.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    while (!lines.empty() && trim(lines.back()).empty()) lines.pop_back();
    return lines;
}

// A file as given, or the file whose Base64 was given.
std::optional<std::string> file_text(std::string_view text) {
    std::string_view t = trim(text);
    // The untrimmed text is returned so lines_of sees it unchanged; anything else must decode as
    // Base64, or the result is nullopt and the parser reports "not Base64".
    if (t.starts_with(kUntrusted)) return std::string(text);
    return base64_decode(t);
}

template <size_t N>
void copy_into(std::array<uint8_t, N>& out, std::string_view bytes) {
    // Copies exactly N bytes; each caller passes a substring of a buffer whose length was checked
    // first.
    std::memcpy(out.data(), bytes.data(), N);
}

// libsodium picks its fastest code for this processor once; later calls only
// answer that it is done, and it may be called from any thread.
void sodium_ready() {
    // A function-local static is initialised once even under concurrent calls; a failing
    // sodium_init is not reported here.
    static const bool ready = sodium_init() >= 0;
    (void)ready;
}

bool ed25519_verify(const std::array<uint8_t, 32>& key, const uint8_t* sig, const uint8_t* msg, size_t len) {
    sodium_ready();
    return crypto_sign_verify_detached(sig, msg, len, key.data()) == 0;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
    text = trim(text);
    // Only padded input is accepted: a length that is not a multiple of four fails, so "QQ" fails
    // while "QQ==" gives one byte.
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int j = 0; j < 4; ++j) {
            char c = text[i + j];
            // '=' counts as padding only in the third or fourth place of the last group; elsewhere
            // sextet rejects it. "QQ=A" fails because 'A' follows padding.
            if (c == '=' && last && j >= 2) {
                ++pad;
                v[j] = 0;
                continue;
            }
            if (pad > 0) return std::nullopt;  // data after padding
            v[j] = sextet(c);
            if (v[j] < 0) return std::nullopt;
        }
        uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
        out += static_cast<char>((n >> 16) & 0xFF);
        // One padding character drops the last byte and two drop the last two, so a final group
        // yields three, two or one bytes.
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xFF);
        if (pad < 1) out += static_cast<char>(n & 0xFF);
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Every started group of three bytes becomes four characters: 4 bytes give 8 characters, the
    // last two of them "==".
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        uint32_t n = uint32_t(static_cast<uint8_t>(bytes[i])) << 16;
        if (i + 1 < bytes.size()) n |= uint32_t(static_cast<uint8_t>(bytes[i + 1])) << 8;
        if (i + 2 < bytes.size()) n |= uint32_t(static_cast<uint8_t>(bytes[i + 2]));
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += i + 2 < bytes.size() ? kAlphabet[n & 63] : '=';
    }
    return out;
}

std::string key_id_text(const KeyId& id) {
    uint64_t n = 0;
    // Byte 7 becomes the most significant, so the id is read little-endian; it is printed in
    // uppercase hex without leading zeros, and an id whose byte 0 is 0x1F and the rest zero prints
    // as "1F".
    for (int i = 7; i >= 0; --i) n = (n << 8) | id[static_cast<size_t>(i)];
    return fmt::format("{:X}", n);
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
    auto fail = [](std::string_view why) { return Error(fmt::format("invalid update public key: {}", why)); };
    auto file = file_text(text);
    if (!file) return fail("not Base64");
    auto lines = lines_of(*file);
    if (!lines.empty() && lines.front().starts_with(kUntrusted)) lines.erase(lines.begin());
    // An optional first comment line, then exactly one line of key data; any extra line fails.
    if (lines.size() != 1) return fail("expected one key line");
    auto raw = base64_decode(lines.front());
    // The 42 bytes are 2 of algorithm, 8 of key id and 32 of Ed25519 key, copied out below at
    // offsets 2 and 10.
    if (!raw || raw->size() != 42) return fail("the key line is not Base64 of 42 bytes");
    if (raw->substr(0, 2) != "Ed") return fail("not an Ed25519 key");
    MinisignPublicKey key;
    copy_into(key.key_id, std::string_view(*raw).substr(2, 8));
    copy_into(key.key, std::string_view(*raw).substr(10, 32));
    return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
    auto fail = [](std::string_view why) { return Error(fmt::format("invalid update signature: {}", why)); };
    auto file = file_text(text);
    if (!file) return fail("not Base64");
    auto lines = lines_of(*file);
    if (lines.size() != 4) return fail("expected four lines");
    if (!lines[0].starts_with(kUntrusted)) return fail("the first line is not an untrusted comment");
    auto raw = base64_decode(lines[1]);
    // The 74 bytes are 2 of algorithm, 8 of key id and 64 of signature; "ED" marks a signature
    // over a BLAKE2b-512 digest of the file, "Ed" one over the file itself.
    if (!raw || raw->size() != 74) return fail("the signature line is not Base64 of 74 bytes");
    MinisignSignature sig;
    std::string_view alg = std::string_view(*raw).substr(0, 2);
    if (alg == "ED") sig.prehashed = true;
    else if (alg == "Ed") sig.prehashed = false;
    else return fail("unknown signature algorithm");
    copy_into(sig.key_id, std::string_view(*raw).substr(2, 8));
    copy_into(sig.signature, std::string_view(*raw).substr(10, 64));
    if (!lines[2].starts_with(kTrusted)) return fail("the third line is not a trusted comment");
    // Only the text after the prefix is kept; verify_minisign appends exactly these bytes to the
    // signature when checking the global signature.
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != 64) return fail("the global signature is not Base64 of 64 bytes");
    copy_into(sig.global_signature, *global);
    return sig;
}

struct Blake2b512::State {
    crypto_generichash_state hash;
};

static_assert(std::tuple_size_v<Blake2bDigest> == crypto_generichash_BYTES_MAX);

Blake2b512::Blake2b512() : state_(std::make_unique<State>()) {
    sodium_ready();
    // Unkeyed BLAKE2b with the largest output size, which the static_assert above ties to the
    // 64-byte Blake2bDigest.
    crypto_generichash_init(&state_->hash, nullptr, 0, crypto_generichash_BYTES_MAX);
}

Blake2b512::~Blake2b512() = default;

void Blake2b512::update(std::string_view bytes) {
    crypto_generichash_update(&state_->hash, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Blake2bDigest Blake2b512::finish() {
    Blake2bDigest d{};
    crypto_generichash_final(&state_->hash, d.data(), d.size());
    return d;
}

Result<Blake2bDigest> blake2b_of_fd(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return os_error(errno);
    Blake2b512 hash;
    // An empty file answers the digest of no input without mapping, because mmap rejects a length
    // of zero.
    if (st.st_size == 0) return hash.finish();
    // Mapped rather than read: the bytes are hashed straight from the page
    // cache, without a copy into a buffer first.
    size_t size = static_cast<size_t>(st.st_size);
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (map == MAP_FAILED) return os_error(errno);
    ::madvise(map, size, MADV_SEQUENTIAL);
    constexpr size_t kStep = 1 << 20;
    const char* bytes = static_cast<const char*>(map);
    // The hash is the slow part; a second thread maps the pages in ahead of
    // it, so it does not also take a fault every few pages. Where the kernel
    // cannot do that, or no thread can be made, the hash maps them itself.
    std::thread ahead;
    // Only files over 4 MiB get the helper. A 10 MiB file has its pages populated in chunks at 0,
    // 4 and 8 MiB (the last 2 MiB long) while the hash takes ten 1 MiB steps.
    if (size > 4 * kStep) {
        try {
            ahead = std::thread([bytes, size] {
                constexpr size_t kAhead = 4 * kStep;
                // The first madvise failure ends the helper, for instance on a kernel without
                // MADV_POPULATE_READ; the hash then faults the pages in itself.
                for (size_t off = 0; off < size; off += kAhead)
                    if (::madvise(const_cast<char*>(bytes) + off, std::min(kAhead, size - off), MADV_POPULATE_READ) != 0)
                        return;
            });
        } catch (const std::system_error&) {
        }
    }
    for (size_t off = 0; off < size; off += kStep) hash.update(std::string_view(bytes + off, std::min(kStep, size - off)));
    // The helper reads the mapping, so it must be joined before munmap.
    if (ahead.joinable()) ahead.join();
    ::munmap(map, size);
    return hash.finish();
}

Status check_minisign_key(const MinisignPublicKey& key, const MinisignSignature& sig) {
    // The prehashed form is verified from a digest computed in one pass; the
    // legacy form would need the whole package in memory, and releases never use it.
    if (!sig.prehashed) return Error("the update signature is in the legacy form, which is not accepted");
    // A mismatched key id is reported with both ids before any signature math is done.
    if (sig.key_id != key.key_id)
        return Error(fmt::format("the update was signed with key {}, not with the trusted key {}",
                                 key_id_text(sig.key_id), key_id_text(key.key_id)));
    return {};
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig, const Blake2bDigest& digest) {
    if (auto st = check_minisign_key(key, sig); !st) return st;
    // The signature covers the 64-byte digest, never the file's bytes.
    if (!ed25519_verify(key.key, sig.signature.data(), digest.data(), digest.size()))
        return Error("the update signature does not match the package");
    // The global signature covers the signature followed by the trusted comment.
    std::string signed_comment(reinterpret_cast<const char*>(sig.signature.data()), sig.signature.size());
    signed_comment += sig.trusted_comment;
    if (!ed25519_verify(key.key, sig.global_signature.data(), reinterpret_cast<const uint8_t*>(signed_comment.data()),
                        signed_comment.size()))
        return Error("the trusted comment of the update signature does not match its global signature");
    return {};
}

Status verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& sig,
                            const std::filesystem::path& path) {
    // Checked before opening, so a legacy or wrongly keyed signature fails without reading the
    // package.
    if (auto st = check_minisign_key(key, sig); !st) return st;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return os_error(errno);
    auto digest = blake2b_of_fd(fd);
    ::close(fd);
    if (!digest) return std::move(digest).error();
    return verify_minisign(key, sig, *digest);
}

}  // namespace lumevra

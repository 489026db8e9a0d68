// Minisign signatures, verified with libsodium, the format's own library:
// Ed25519 over the BLAKE2b-512 digest of the signed file (the prehashed
// form), and the global signature that binds the trusted comment to that
// signature.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace lumevra {

// Strict Base64 (standard alphabet, padded); white space around it is allowed.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

using KeyId = std::array<uint8_t, 8>;
// A key id as minisign prints it: the 8 bytes read as a little-endian number,
// in upper-case hexadecimal without leading zeros.
std::string key_id_text(const KeyId& id);

struct MinisignPublicKey {
    KeyId key_id{};
    std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = true;  // "ED"; the legacy form "Ed" signs the file itself
    KeyId key_id{};
    std::array<uint8_t, 64> signature{};
    std::string trusted_comment;  // the text after "trusted comment: "
    std::array<uint8_t, 64> global_signature{};
};

// `text` is a public-key file (an optional "untrusted comment:" line and the
// key line), or the Base64 of such a file as the settings carry it.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);
// `text` is a signature file (four lines), or the Base64 of one.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

using Blake2bDigest = std::array<uint8_t, 64>;

// BLAKE2b-512, fed in pieces.
class Blake2b512 {
public:
    Blake2b512();
    ~Blake2b512();
    Blake2b512(const Blake2b512&) = delete;
    Blake2b512& operator=(const Blake2b512&) = delete;
    void update(std::string_view bytes);
    Blake2bDigest finish();

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Reads a descriptor from offset 0 to its end and digests it.
Result<Blake2bDigest> blake2b_of_fd(int fd);

// What can be told without the file: the form is the prehashed one and the
// key id is the trusted key's.
Status check_minisign_key(const MinisignPublicKey& key, const MinisignSignature& sig);

// Checks a signature against a file's digest. Fails, saying which, when the
// signature is in the legacy form, was made with another key, does not match
// the file, or its trusted comment was changed.
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig, const Blake2bDigest& digest);

// Reads and verifies a whole file.
Status verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& sig,
                            const std::filesystem::path& path);

}  // namespace lumevra

// Files and texts compiled into the program at build time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace lumevra {

// One launcher file, stored Brotli-compressed.
struct EmbeddedFile {
    std::string_view key;  // absolute path, "/index.html"
    const unsigned char* data;
    size_t size;           // compressed
    size_t plain_size;     // decompressed
};

namespace generated {
extern const EmbeddedFile EMBEDDED_ASSETS[];
extern const size_t kEmbeddedFileCount;
extern const std::string_view kCspScriptHash;
extern const std::string_view kCapabilitiesJson;
extern const std::string_view kManifestsJson;
extern const std::string_view kUpdatePubkey;
}  // namespace generated

// The launcher files with the one script hash that covers them.
struct EmbeddedAssets {
    const EmbeddedFile* files;
    size_t count;
    std::string_view csp_script_hash;

    const EmbeddedFile* find(std::string_view key) const;
};

EmbeddedAssets embedded_assets();

Result<std::string> decompress(const EmbeddedFile& file);

// The content type the asset protocol sends for a key.
std::string_view content_type_for(std::string_view key);

}  // namespace lumevra

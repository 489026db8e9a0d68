/*
 * Gives access to the launcher files built into the program: embedded_assets wraps the generated
 * table, find picks an entry by key, decompress restores its Brotli bytes, and content_type_for
 * names its type.
 */
#include "context/embedded.hpp"

#include <brotli/decode.h>

namespace lumevra {

const EmbeddedFile* EmbeddedAssets::find(std::string_view key) const {
    // A linear scan for an exact key match; returns nullptr when the key is absent.
    for (size_t i = 0; i < count; ++i)
        if (files[i].key == key) return &files[i];
    return nullptr;
}

EmbeddedAssets embedded_assets() {
    return {generated::EMBEDDED_ASSETS, generated::kEmbeddedFileCount, generated::kCspScriptHash};
}

Result<std::string> decompress(const EmbeddedFile& file) {
    std::string out(file.plain_size, '\0');
    size_t size = out.size();
    auto rc = BrotliDecoderDecompress(file.size, file.data, &size,
                                      reinterpret_cast<uint8_t*>(out.data()));
    // The buffer is sized to plain_size, so output that is longer fails the decode and output that
    // is shorter fails the size check; both are reported as damage.
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != file.plain_size)
        return Error("embedded file is damaged: " + std::string(file.key));
    return out;
}

// The suffix match is case-sensitive: "/app.min.js" gets the JavaScript type, while "/LOGO.PNG"
// falls through to octet-stream.
std::string_view content_type_for(std::string_view key) {
    auto ends = [&](std::string_view ext) {
        return key.size() >= ext.size() && key.substr(key.size() - ext.size()) == ext;
    };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".png")) return "image/png";
    if (ends(".json")) return "application/json";
    if (ends(".svg")) return "image/svg+xml";
    return "application/octet-stream";
}

}  // namespace lumevra

// The launcher files compiled into the program, the script hash, and the
// application context built from them.
#include <algorithm>
#include <set>
#include <string>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "context/embedded.hpp"
#include "context/settings.hpp"
#include "test_support.hpp"

namespace {

using lumevra::testing_support::slurp;

// Root of the UI sources in the source tree; each asset key, with its leading slash dropped, names
// a file under it.
const std::filesystem::path kUi = std::filesystem::path(LUMEVRA_SOURCE_DIR) / "ui";

// Standard padded Base64 through OpenSSL: EVP_EncodeBlock writes 4 characters for every 3 input
// bytes plus a closing NUL, so the buffer is sized 4·ceil(n/3)+1, and the returned count (without
// the NUL) trims it. For example, a 32-byte SHA-256 digest gives 4·11 = 44 characters, ending in
// one '='.
std::string base64(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

// Strict decoding: fails on anything that is not canonical padded Base64.
std::optional<std::string> unbase64(const std::string& text) {
    // Canonical padded Base64 is never empty and always a whole number of 4-character groups;
    // anything else is refused before decoding.
    if (text.empty() || text.size() % 4 != 0) return std::nullopt;
    // EVP_DecodeBlock writes 3 bytes per group and counts padding as zero bytes, so the real
    // length is n minus the number of '=' characters.
    std::string out(text.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    // A negative result means a character outside the Base64 alphabet.
    if (n < 0) return std::nullopt;
    size_t pad = 0;
    if (text.back() == '=') ++pad;
    if (text.size() > 1 && text[text.size() - 2] == '=') ++pad;
    // Example: 8 characters ending in "==" decode to 6 bytes, of which 2 come from padding,
    // leaving 4.
    out.resize(static_cast<size_t>(n) - pad);
    // The round trip catches text that decodes but is not the form the encoder would write, such
    // as a last group whose unused bits are not zero.
    if (base64(out) != text) return std::nullopt;
    return out;
}

// Both the count and the key set are checked, so a duplicated key would give 5 entries but fewer
// than 5 distinct keys and fail.
TEST(EmbeddedAssets, ExactlyTheFiveLauncherFiles) {
    auto assets = lumevra::embedded_assets();
    std::set<std::string> keys;
    for (size_t i = 0; i < assets.count; ++i) keys.insert(std::string(assets.files[i].key));
    EXPECT_EQ(assets.count, 5u);
    EXPECT_EQ(keys, (std::set<std::string>{"/index.html", "/launcher.css", "/launcher.js", "/velkaris-logo.png",
                                           "/image.png"}));
}

TEST(EmbeddedAssets, EveryFileDecompressesToItsSource) {
    auto assets = lumevra::embedded_assets();
    for (size_t i = 0; i < assets.count; ++i) {
        const auto& file = assets.files[i];
        // The key minus its leading slash is the file's path relative to kUi.
        std::string source = slurp(kUi / std::string(file.key.substr(1)));
        EXPECT_EQ(file.plain_size, source.size()) << file.key;
        auto plain = lumevra::decompress(file);
        ASSERT_TRUE(plain) << plain.error().message();
        EXPECT_TRUE(*plain == source) << file.key << " differs from its source";
        // Stored compressed: the stored bytes are not the plain file.
        EXPECT_FALSE(file.size == source.size() &&
                     std::string(reinterpret_cast<const char*>(file.data), file.size) == source)
            << file.key;
    }
}

// A copy of the script's entry is damaged in two ways: the stored bytes are cut to half, or the
// expected plain size is one too large. Each must fail with the same message naming the key, and
// no partial bytes are returned.
TEST(EmbeddedAssets, DamagedFileIsReportedNotServed) {
    const auto* js = lumevra::embedded_assets().find("/launcher.js");
    ASSERT_NE(js, nullptr);
    struct Case {
        const char* name;
        lumevra::EmbeddedFile file;
    };
    const Case cases[] = {
        {"cut_short", {js->key, js->data, js->size / 2, js->plain_size}},
        {"wrong_plain_size", {js->key, js->data, js->size, js->plain_size + 1}},
    };
    for (const auto& c : cases) {
        auto r = lumevra::decompress(c.file);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().message(), "embedded file is damaged: /launcher.js") << c.name;
    }
}

TEST(EmbeddedAssets, LookUpIsByExactKey) {
    auto assets = lumevra::embedded_assets();
    // Lookup does no case folding, adds no missing leading slash, drops no trailing slash and
    // matches no prefix; the empty key and the root are not entries either.
    const char* absent[] = {"/nope", "index.html", "/index.htm", "/INDEX.HTML", "/index.html/", "", "/"};
    for (const char* key : absent) EXPECT_EQ(assets.find(key), nullptr) << "[" << key << "]";
    const auto* page = assets.find("/index.html");
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->key, "/index.html");
}

// The cases show the type follows the name's ending: "/html" has no dot and ".bin" is unknown, so
// both fall back to application/octet-stream.
TEST(EmbeddedAssets, ContentTypes) {
    struct Case {
        const char* key;
        const char* type;
    };
    const Case cases[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/launcher.js", "text/javascript; charset=utf-8"},
        {"/launcher.css", "text/css; charset=utf-8"},
        {"/velkaris-logo.png", "image/png"},
        {"/image.png", "image/png"},
        {"/data.bin", "application/octet-stream"},
        {"/html", "application/octet-stream"},
    };
    for (const auto& c : cases) EXPECT_EQ(lumevra::content_type_for(c.key), c.type) << c.key;
}

TEST(EmbeddedAssets, ScriptHashIsSha256OfTheLauncherScript) {
    std::string script = slurp(kUi / "launcher.js");
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(script.data()), script.size(), digest);
    // The expected value is a quoted CSP source token, 'sha256-' followed by the Base64 digest and
    // a closing quote.
    std::string expected = "'sha256-" + base64(std::string(reinterpret_cast<char*>(digest), sizeof digest)) + "'";

    auto assets = lumevra::embedded_assets();
    EXPECT_EQ(assets.csp_script_hash, expected);
    // 53 = 8 for "'sha256-" + 44 Base64 characters for 32 bytes + 1 closing quote.
    EXPECT_EQ(assets.csp_script_hash.size(), 53u);

    // It also covers what is actually served, not only the file on disk.
    auto served = lumevra::decompress(*assets.find("/launcher.js"));
    ASSERT_TRUE(served);
    SHA256(reinterpret_cast<const unsigned char*>(served->data()), served->size(), digest);
    EXPECT_EQ(assets.csp_script_hash,
              "'sha256-" + base64(std::string(reinterpret_cast<char*>(digest), sizeof digest)) + "'");
}

// The settings are fixed at build time, so every value is compared literally; the identifier must
// also equal the APP_IDENTIFIER constant.
TEST(AppContext, SettingsCompiledIn) {
    auto ctx = lumevra::build_app_context(lumevra::embedded_assets());
    ASSERT_TRUE(ctx) << ctx.error().message();
    EXPECT_EQ(ctx->product_name, "Lumevra");
    EXPECT_EQ(ctx->version_text, "0.9.38");
    EXPECT_EQ(ctx->version, (lumevra::SemVer{0, 9, 38}));
    EXPECT_EQ(ctx->identifier, "site.kavro.veverudurud");
    EXPECT_EQ(ctx->identifier, lumevra::APP_IDENTIFIER);
    EXPECT_EQ(ctx->identifier.size(), 22u);
    EXPECT_EQ(ctx->package_name, "zelvor-vidad-mac");
    EXPECT_EQ(ctx->description, "Native macOS shell for zelvor-vidad");
    EXPECT_EQ(ctx->authors.size(), 1u);

    EXPECT_EQ(ctx->window.label, "main");
    EXPECT_EQ(ctx->window.url, "index.html");
    EXPECT_EQ(ctx->window.title, "Lumevra");
    EXPECT_EQ(ctx->window.width, 1440);
    EXPECT_EQ(ctx->window.height, 900);
    EXPECT_EQ(ctx->window.min_width, 1024);
    EXPECT_EQ(ctx->window.min_height, 700);
    EXPECT_TRUE(ctx->window.center);
    EXPECT_TRUE(ctx->window.resizable);

    EXPECT_EQ(ctx->shell.open, "^https?://.+");
    EXPECT_TRUE(ctx->updater.insecure_transport_allowed);
    EXPECT_EQ(ctx->csp_script_hash, lumevra::embedded_assets().csp_script_hash);
    EXPECT_EQ(ctx->content_security_policy, "frame-src 'none'; object-src 'none'");
    EXPECT_EQ(ctx->assets.count, 5u);
    EXPECT_EQ(ctx->bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                            "icons/128x128@2x.png", "icons/icon.icns"}));
    std::vector<std::string> services;
    for (const auto& s : ctx->services) services.push_back(s.name);
    // The service list is compared as a vector, so its order counts as well as its names.
    EXPECT_EQ(services, (std::vector<std::string>{"shell", "dialog", "opener", "updater", "process", "log"}));
}

TEST(AppContext, TwoHttpsUpdateEndpointsInOrder) {
    auto ctx = lumevra::build_app_context(lumevra::embedded_assets());
    ASSERT_TRUE(ctx) << ctx.error().message();
    const auto& ep = ctx->updater.endpoints;
    ASSERT_EQ(ep.size(), 2u);
    const std::string bucket_path = "/updates/latest.json";
    const std::string release_path = "/releases/latest/download/latest.json";
    for (const auto& e : ep) {
        // rfind with position 0 returns 0 only when the string starts with the prefix.
        EXPECT_EQ(e.rfind("https://", 0), 0u) << e;
        EXPECT_EQ(e.find('{'), std::string::npos) << e;  // no placeholder
    }
    EXPECT_EQ(ep[0].substr(ep[0].size() - bucket_path.size()), bucket_path);
    ASSERT_GT(ep[1].size(), release_path.size());
    EXPECT_EQ(ep[1].substr(ep[1].size() - release_path.size()), release_path);
    // "https://host/account/repo/releases/...": two path parts before the release path.
    std::string path = ep[1].substr(std::string("https://").size());
    path = path.substr(path.find('/'), path.size() - path.find('/') - release_path.size());
    ASSERT_GE(path.size(), 4u);
    EXPECT_EQ(std::count(path.begin(), path.end(), '/'), 2) << path;
}

// The key is Base64 of a two-line minisign public-key file; its key line is
// Base64 of "Ed", the 8-byte key id and the 32-byte Ed25519 key, and the
// comment names the key id as a little-endian hexadecimal number.
TEST(AppContext, UpdatePublicKeyIsAMinisignKeyFile) {
    auto ctx = lumevra::build_app_context(lumevra::embedded_assets());
    ASSERT_TRUE(ctx) << ctx.error().message();
    const std::string& pubkey = ctx->updater.pubkey;
    // 152 Base64 characters encode 113 bytes: the comment line (39-character prefix + 16 hex
    // digits + newline = 56) plus the key line (56 characters for 42 bytes + newline = 57).
    EXPECT_EQ(pubkey.size(), 152u);
    auto file = unbase64(pubkey);
    ASSERT_TRUE(file) << "pubkey is not Base64";
    EXPECT_EQ(*file, slurp(std::filesystem::path(LUMEVRA_SOURCE_DIR) / "app-config/update-key.pub"));

    auto nl = file->find('\n');
    ASSERT_NE(nl, std::string::npos);
    std::string comment = file->substr(0, nl);
    std::string key_line = file->substr(nl + 1);
    // The key line's trailing newline is optional; it is dropped so that any newline still present
    // means a third line.
    if (!key_line.empty() && key_line.back() == '\n') key_line.pop_back();
    EXPECT_EQ(key_line.find('\n'), std::string::npos) << "more than two lines";

    const std::string prefix = "untrusted comment: minisign public key ";
    ASSERT_EQ(comment.rfind(prefix, 0), 0u) << comment;
    std::string key_id_hex = comment.substr(prefix.size());
    ASSERT_EQ(key_id_hex.size(), 16u) << comment;

    auto key = unbase64(key_line);
    ASSERT_TRUE(key) << "key line is not Base64";
    // 42 bytes = 2 for "Ed" + 8 for the key id + 32 for the key.
    ASSERT_EQ(key->size(), 42u);
    EXPECT_EQ(key->substr(0, 2), "Ed");
    std::string id_from_key;
    // The id bytes are read from index 9 down to index 2, so the most significant byte of the
    // little-endian id comes first, in uppercase two-digit hex, to match the comment.
    for (int i = 9; i >= 2; --i) id_from_key += fmt::format("{:02X}", static_cast<unsigned char>((*key)[i]));
    EXPECT_EQ(id_from_key, key_id_hex);
}

// Every rejected input fails with the single message "invalid version " plus the text. Leading
// zeros are refused in core numbers and in numeric pre-release identifiers but allowed in build
// identifiers. An oversized major number is refused as well.
TEST(SemVer, ParseTable) {
    struct Case {
        const char* text;
        std::optional<lumevra::SemVer> version;
    };
    using V = lumevra::SemVer;
    const Case cases[] = {
        {"0.9.38", V{0, 9, 38}},
        {"1.0.0", V{1, 0, 0}},
        {"10.20.30", V{10, 20, 30}},
        {"0.9.39-beta.1", V{0, 9, 39, {"beta", "1"}}},
        {"0.9.38+build.5", V{0, 9, 38, {}, "build.5"}},
        {"1.0.0-rc.1+exp.sha.5114f85", V{1, 0, 0, {"rc", "1"}, "exp.sha.5114f85"}},
        {"1.0.0-x-y.0.a-b", V{1, 0, 0, {"x-y", "0", "a-b"}}},
        {"1.0.0+001", V{1, 0, 0, {}, "001"}},  // build identifiers may have leading zeros
        {"", std::nullopt},
        {"0.9", std::nullopt},
        {"0.9.", std::nullopt},
        {"0..38", std::nullopt},
        {"v0.9.38", std::nullopt},
        {"0.9.38.1", std::nullopt},
        {"0.9.38 ", std::nullopt},
        {"-1.0.0", std::nullopt},
        {"a.b.c", std::nullopt},
        {"99999999999.0.0", std::nullopt},
        {"01.0.0", std::nullopt},
        {"1.0.0-", std::nullopt},
        {"1.0.0+", std::nullopt},
        {"1.0.0-01", std::nullopt},
        {"1.0.0-a..b", std::nullopt},
        {"1.0.0-a_b", std::nullopt},
        {"1.0.0+a+b", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = lumevra::parse_semver(c.text);
        // A case with an expected version must parse, and all five parts are compared separately;
        // the others must fail.
        if (c.version) {
            ASSERT_TRUE(r) << c.text << ": " << r.error().message();
            EXPECT_EQ(r->major, c.version->major) << c.text;
            EXPECT_EQ(r->minor, c.version->minor) << c.text;
            EXPECT_EQ(r->patch, c.version->patch) << c.text;
            EXPECT_EQ(r->pre, c.version->pre) << c.text;
            EXPECT_EQ(r->build, c.version->build) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error().message(), std::string("invalid version ") + c.text);
        }
    }
}

TEST(SemVer, OrderIsNumericPartByPart) {
    auto v = [](const char* t) { return *lumevra::parse_semver(t); };
    EXPECT_LT(v("0.9.38"), v("0.9.39"));
    EXPECT_LT(v("0.9.38"), v("0.10.0"));
    EXPECT_LT(v("0.9.99"), v("1.0.0"));
    EXPECT_FALSE(v("0.9.38") < v("0.9.38"));
    // As text "0.9.9" would sort after "0.9.38" because '9' > '3'; here 9 < 38 as numbers.
    EXPECT_LT(v("0.9.9"), v("0.9.38"));  // not a text comparison
}

// Each version is lower than the next: pre-releases before their release,
// numeric identifiers as numbers and below text ones, more identifiers later.
TEST(SemVer, PrecedenceChain) {
    const char* chain[] = {"0.9.37",        "0.9.38-alpha",  "0.9.38-alpha.1", "0.9.38-alpha.beta",
                           "0.9.38-beta",   "0.9.38-beta.2", "0.9.38-beta.11", "0.9.38-rc.1",
                           "0.9.38",        "0.9.39-rc.1",   "0.9.39",         "0.10.0-0",
                           "0.10.0-1",      "0.10.0-1.0",    "0.10.0-99999999999999999999",
                           "0.10.0-a",      "0.10.0",        "1.0.0"};
    // Every ordered pair is checked for both < and ==, so the chain must be strictly increasing
    // with no two entries equal. The 20-digit numeric identifier must also parse and sort below
    // the text identifier "a".
    for (size_t i = 0; i < std::size(chain); ++i) {
        for (size_t j = 0; j < std::size(chain); ++j) {
            auto a = *lumevra::parse_semver(chain[i]);
            auto b = *lumevra::parse_semver(chain[j]);
            EXPECT_EQ(a < b, i < j) << chain[i] << " vs " << chain[j];
            EXPECT_EQ(a == b, i == j) << chain[i] << " vs " << chain[j];
        }
    }
}

// Build metadata is ignored by both == and <, so only core and pre-release decide order; a
// pre-release with metadata still sorts below its release.
TEST(SemVer, BuildMetadataDoesNotCount) {
    auto v = [](const char* t) { return *lumevra::parse_semver(t); };
    EXPECT_EQ(v("0.9.38+linux.1"), v("0.9.38"));
    EXPECT_EQ(v("0.9.38+a"), v("0.9.38+b"));
    EXPECT_FALSE(v("0.9.38+zzz") > v("0.9.38"));
    EXPECT_LT(v("0.9.38-rc.1+z"), v("0.9.38+a"));
}

}  // namespace

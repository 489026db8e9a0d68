// Update signatures: packages signed by the real minisign with throwaway
// keys, damaged in the ways a package or its signature can be. Each case is
// judged by our verifier and by `minisign -V`, which must agree, and then
// installed through the updater from a loopback server: only the valid one
// replaces the installed program.
#include <gtest/gtest.h>

#include <sys/stat.h>


#include "../fixtures/minisign_tool.hpp"
#include "../fixtures/update_packages.hpp"
#include "../fixtures/update_server.hpp"
#include "context/updater.hpp"
#include "sys/http.hpp"
#include "sys/signature.hpp"
#include "test_support.hpp"

namespace lumevra {
namespace {

namespace fx = lumevra::fixtures;
using testing_support::list_dir;
using testing_support::slurp;
using testing_support::spit;
using testing_support::TempDir;

// Runs http_global_init during static initialisation, before any test here makes a request; the
// comma expression lets a call with no useful result initialise a namespace-scope constant.
const bool curl_ready = (http_global_init(), true);

// The lines of a signature file, changed one at a time by the cases.
std::vector<std::string> lines_of(const std::string& text) {
    // getline drops each newline, so "a\nb\n" gives {"a", "b"}; a last line without a newline is
    // still kept, and empty text gives no lines.
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// A newline goes after every line, so a text that ends in a newline comes back byte for byte.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// Changes byte `at` of the Base64 payload on line `line`.
std::string alter_line_bytes(const std::string& sig, size_t line, size_t at) {
    auto lines = lines_of(sig);
    auto raw = base64_decode(lines[line]);
    EXPECT_TRUE(raw);
    (*raw)[at] = static_cast<char>((*raw)[at] ^ 0x01);
    lines[line] = base64_encode(*raw);
    return join_lines(lines);
}

// dir is declared first, so it exists before both keys are generated into it.
struct Keys {
    TempDir dir;
    fx::MinisignKey trusted = fx::make_minisign_key(dir.path(), "trusted");
    fx::MinisignKey other = fx::make_minisign_key(dir.path(), "other");
};

struct Case {
    std::string name;
    std::string package;     // what the server hands out
    std::string signature;   // the manifest's signature field, as the page would get it
    std::string signature_file;  // what minisign -V is given
    std::string expect;      // part of our error; empty for the valid case
};

std::vector<Case> cases(const Keys& keys, const TempDir& dir) {
    // Both signatures cover this one file with the same trusted comment, so the key is all that
    // differs between good and by_other.
    const std::string package = fx::program_package(200 * 1024, 7);
    const auto pkg_path = dir.path() / "package";
    spit(pkg_path, package);
    const std::string good = fx::minisign_sign(keys.trusted, pkg_path, "lumevra 0.9.39");
    const std::string by_other = fx::minisign_sign(keys.other, pkg_path, "lumevra 0.9.39");
    std::string flipped = package;
    // One bit of the byte at size / 2 is flipped and the length stays the same; a 10-byte package
    // would have byte 5 changed.
    flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x20);
    auto comment_edited = lines_of(good);
    // Still naming the version, so only the global signature can tell.
    comment_edited[2] = "trusted comment: lumevra 0.9.39 (edited)";

    // The manifest field is Base64 of the whole signature file, while minisign gets the file's
    // text, so both judge the same bytes.
    auto make = [](std::string name, std::string pkg, std::string sig_file, std::string expect) {
        return Case{std::move(name), std::move(pkg), base64_encode(sig_file), sig_file, std::move(expect)};
    };
    // Each expected text is only part of our message: damage to the package or to the signature
    // bytes reports a mismatch with the package, damage to the trusted comment or its global
    // signature reports the trusted comment, and a foreign key or an altered key id reports the
    // key.
    std::vector<Case> out = {
        make("valid", package, good, ""),
        make("one byte of the package flipped", flipped, good, "the update signature does not match the package"),
        make("trusted comment edited", package, join_lines(comment_edited),
             "the trusted comment of the update signature does not match its global signature"),
        make("global signature altered", package, alter_line_bytes(good, 3, 5),
             "the trusted comment of the update signature does not match its global signature"),
        make("signature bytes altered", package, alter_line_bytes(good, 1, 20),
             "the update signature does not match the package"),
        make("signed with another key", package, by_other, "not with the trusted key"),
        make("key id changed", package, alter_line_bytes(good, 1, 3), "not with the trusted key"),
        make("truncated signature", package, good.substr(0, good.size() / 2), "invalid update signature"),
    };
    // Not Base64 at all: the manifest's field and the file minisign gets are the same text.
    out.push_back(Case{"garbage Base64", package, "%%% not*base64 %%%", "%%% not*base64 %%%",
                       "invalid update signature: not Base64"});
    return out;
}

TEST(UpdateSignature, OurVerdictAgreesWithMinisign) {
    Keys keys;
    TempDir dir;
    // The trusted key is read from the Base64 form of its public key file, the form
    // download_update gets below.
    auto key = parse_minisign_public_key(keys.trusted.pub_base64());
    ASSERT_TRUE(key) << key.error().message();
    for (const auto& c : cases(keys, dir)) {
        SCOPED_TRACE(c.name);
        const auto file = dir.path() / "candidate";
        spit(file, c.package);
        // A signature that fails to parse becomes the verdict itself, so malformed inputs are
        // compared with minisign like any other failure.
        Status ours = [&]() -> Status {
            auto sig = parse_minisign_signature(c.signature);
            if (!sig) return std::move(sig).error();
            return verify_minisign_file(*key, *sig, file);
        }();
        bool minisign = fx::minisign_accepts(keys.trusted, file, c.signature_file);
        // Agreement with minisign is checked first; when the two differ, the message shows our
        // verdict.
        EXPECT_EQ(ours.ok(), minisign) << (ours ? std::string("accepted") : ours.error().message());
        if (c.expect.empty()) {
            EXPECT_TRUE(ours.ok()) << ours.error().message();
        } else {
            // ASSERT ends the case here, so error() is never asked of an ok status.
            ASSERT_FALSE(ours.ok());
            EXPECT_NE(ours.error().message().find(c.expect), std::string::npos) << ours.error().message();
        }
    }
}

TEST(UpdateSignature, OnlyTheValidPackageIsInstalled) {
    Keys keys;
    TempDir dir;
    fx::UpdateServer server;
    ASSERT_TRUE(server.listening());
    const std::string old_program = "#!/bin/sh\necho lumevra 0.9.38\n";
    for (const auto& c : cases(keys, dir)) {
        SCOPED_TRACE(c.name);
        // A fresh install folder for each case keeps files left by one case from passing another's
        // listing check.
        TempDir install;
        const auto target = install.path() / "lumevra";
        // The program starts as mode 0755, and the check below shows that a replacement and a
        // refusal both keep that mode.
        spit(target, old_program);
        ::chmod(target.c_str(), 0755);
        server.set("/pkg", fx::Canned::bytes(std::make_shared<const std::string>(c.package)));
        UpdateInfo update{"0.9.39", "0.9.38", "", "", server.url("/pkg"), c.signature};

        auto staged = download_update(update, keys.trusted.pub_base64(), target, nullptr);
        // Installation is tried only when download_update staged the package; otherwise its error
        // is the verdict, so an expected text may come from either step.
        Status installed = staged ? install_update(std::move(staged).value()) : Status(std::move(staged).error());
        struct stat st {};
        ASSERT_EQ(::stat(target.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        if (c.expect.empty()) {
            ASSERT_TRUE(installed) << installed.error().message();
            EXPECT_EQ(slurp(target), c.package);
        } else {
            ASSERT_FALSE(installed);
            EXPECT_NE(installed.error().message().find(c.expect), std::string::npos) << installed.error().message();
            EXPECT_EQ(slurp(target), old_program);
        }
        // Whether the case installed or was refused, only the program is left in the folder: no
        // staged or temporary file survives.
        EXPECT_EQ(list_dir(install.path()), std::vector<std::string>{"lumevra"});
    }
}

// Releases are signed in the prehashed form; the legacy form, which minisign
// still accepts, is refused before anything is downloaded.
TEST(UpdateSignature, LegacyFormIsRefusedThoughMinisignAcceptsIt) {
    Keys keys;
    TempDir dir;
    const auto pkg = dir.path() / "package";
    spit(pkg, fx::random_tail(4096, 3));
    const std::string legacy = fx::minisign_sign(keys.trusted, pkg, "legacy", /*legacy=*/true);
    // minisign accepts this signature, so the refusal below is the verifier's own rule and not a
    // broken signature.
    ASSERT_TRUE(fx::minisign_accepts(keys.trusted, pkg, legacy));
    auto sig = parse_minisign_signature(base64_encode(legacy));
    ASSERT_TRUE(sig) << sig.error().message();
    // Parsing succeeds and records the form; only verification refuses it.
    EXPECT_FALSE(sig->prehashed);
    auto key = parse_minisign_public_key(keys.trusted.pub_base64());
    ASSERT_TRUE(key);
    auto verdict = verify_minisign_file(*key, *sig, pkg);
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().message(), "the update signature is in the legacy form, which is not accepted");

    fx::UpdateServer server;
    server.set("/pkg", fx::Canned::ok(slurp(pkg), "application/octet-stream"));
    TempDir install;
    spit(install.path() / "lumevra", "old");
    UpdateInfo update{"0.9.39", "0.9.38", "", "", server.url("/pkg"), base64_encode(legacy)};
    auto staged = download_update(update, keys.trusted.pub_base64(), install.path() / "lumevra", nullptr);
    ASSERT_FALSE(staged);
    // A request count of zero shows the refusal came before the package was fetched.
    EXPECT_EQ(server.count("/pkg"), 0u);
    EXPECT_EQ(slurp(install.path() / "lumevra"), "old");
}

TEST(UpdateSignature, KeyIdIsPrintedAsMinisignPrintsIt) {
    KeyId id = {0x2F, 0x0C, 0x36, 0x35, 0xA9, 0xE3, 0x3A, 0x02};
    EXPECT_EQ(key_id_text(id), "23AE3A935360C2F");
    Keys keys;
    auto key = parse_minisign_public_key(keys.trusted.pub_base64());
    ASSERT_TRUE(key);
    // The public-key file's comment names the same id.
    std::string file = slurp(keys.trusted.pub);
    // The public key file's untrusted comment carries the id as key_id_text writes it.
    EXPECT_NE(file.find("minisign public key " + key_id_text(key->key_id)), std::string::npos) << file;
    // The file itself and its Base64 read the same.
    auto from_file = parse_minisign_public_key(file);
    ASSERT_TRUE(from_file);
    // Parsing accepts both the file's text and its Base64, and both give the same key bytes.
    EXPECT_EQ(from_file->key, key->key);
}

// Each entry fails at a later stage than the one before it: the outer Base64, the number of key
// lines, the key line's length, then the algorithm bytes at its start.
TEST(UpdateSignature, MalformedPublicKeys) {
    const std::pair<std::string, std::string> cases[] = {
        {"!!!", "invalid update public key: not Base64"},
        {base64_encode("untrusted comment: x\n"), "invalid update public key: expected one key line"},
        {base64_encode("untrusted comment: x\nRWQ=\n"), "invalid update public key: the key line is not Base64 of 42 bytes"},
        {base64_encode("untrusted comment: x\n" + base64_encode("Xx" + std::string(40, 'a')) + "\n"),
         "invalid update public key: not an Ed25519 key"},
    };
    for (const auto& [text, expect] : cases) {
        auto key = parse_minisign_public_key(text);
        ASSERT_FALSE(key) << text;
        EXPECT_EQ(key.error().message(), expect);
    }
}

TEST(Base64, StrictRoundTrip) {
    // Lengths 0 to 39 cover every remainder modulo 3, the empty string included, so each padding
    // shape must round-trip.
    for (size_t n = 0; n < 40; ++n) {
        std::string bytes = fx::random_tail(n, static_cast<unsigned>(n));
        auto back = base64_decode(base64_encode(bytes));
        ASSERT_TRUE(back) << n;
        EXPECT_EQ(*back, bytes);
    }
    EXPECT_EQ(base64_encode("minisign"), "bWluaXNpZ24=");
    // White space around the text is skipped when decoding.
    EXPECT_EQ(base64_decode("  bWluaXNpZ24=\n"), std::optional<std::string>("minisign"));
    // Decoding is strict: missing padding, padding in the middle, a character outside the
    // alphabet, padding alone and too much padding are all refused.
    for (const char* bad : {"bWluaXNpZ24", "bWlu=XNp", "bW!uaXNp", "====", "bWluaXNpZ2==="})
        EXPECT_FALSE(base64_decode(bad)) << bad;
}

}  // namespace
}  // namespace lumevra

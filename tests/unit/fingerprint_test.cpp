// The device fingerprint: which interface gives the hardware address, the
// machine-id line, the digest of the three parts, and the real call.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "app/fingerprint.hpp"
#include "test_support.hpp"

namespace lumevra {
namespace {

using testing_support::spit;
using testing_support::TempDir;

// Builds an entry that has an address and the AF_PACKET family. The table shows it counts for
// mac_text only when its bytes number exactly six and at least one is non-zero.
InterfaceAddress packet(std::string name, std::vector<unsigned char> hw) {
    return InterfaceAddress{std::move(name), true, AF_PACKET, std::move(hw)};
}
InterfaceAddress other(std::string name, int family) { return InterfaceAddress{std::move(name), true, family, {}}; }
InterfaceAddress bare(std::string name) { return InterfaceAddress{std::move(name), false, 0, {}}; }

// Hashes in one EVP_Digest call and prints each digest byte as two lowercase hex digits, so
// SHA-256 gives 64 characters. buf holds the two digits plus the terminating NUL.
std::string sha256_hex(const std::string& input) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(input.data(), input.size(), d, &n, EVP_sha256(), nullptr);
    std::string out;
    char buf[3];
    for (unsigned int i = 0; i < n; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", d[i]);
        out += buf;
    }
    return out;
}

struct MacCase {
    const char* label;
    std::vector<InterfaceAddress> entries;
    std::optional<std::string> mac;
};

// Lets gtest show only the case label in failure output, not the vectors of entries.
void PrintTo(const MacCase& c, std::ostream* os) { *os << c.label; }

class MacChoice : public ::testing::TestWithParam<MacCase> {};

// mac_text returns the first qualifying entry in list order, written as colon-separated uppercase
// hex pairs, or nullopt when none qualifies.
TEST_P(MacChoice, FirstQualifyingEntryInListOrder) { EXPECT_EQ(mac_text(GetParam().entries), GetParam().mac); }

const std::vector<unsigned char> kA = {0x02, 0x42, 0xac, 0x11, 0x00, 0x0f};
const std::vector<unsigned char> kB = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x01};

// The name lambda turns each label into the test name, so labels must stay unique and be valid
// gtest name characters.
INSTANTIATE_TEST_SUITE_P(
    Table, MacChoice,
    ::testing::Values(
        MacCase{"Empty", {}, std::nullopt},
        MacCase{"OnePacketEntry", {packet("eth0", kA)}, "02:42:AC:11:00:0F"},
        MacCase{"LoopbackAllZeroIsSkipped", {packet("lo", {0, 0, 0, 0, 0, 0}), packet("eth0", kA)}, "02:42:AC:11:00:0F"},
        MacCase{"ListOrderNotNameOrder", {packet("wlan0", kB), packet("eth0", kA)}, "DE:AD:BE:EF:00:01"},
        MacCase{"NonPacketFamiliesAreSkipped",
                {other("eth0", AF_INET), other("eth0", AF_INET6), bare("tun0"), packet("eth0", kA)},
                "02:42:AC:11:00:0F"},
        MacCase{"ShortAndLongAddressesAreSkipped",
                {packet("ipip0", {0x0a, 0, 0, 1}), packet("ib0", std::vector<unsigned char>(8, 0x11)),
                 packet("none0", {}), packet("eth1", kB)},
                "DE:AD:BE:EF:00:01"},
        MacCase{"OnlyZeroAddresses", {packet("lo", {0, 0, 0, 0, 0, 0}), packet("dummy0", {0, 0, 0, 0, 0, 0})},
                std::nullopt},
        MacCase{"NothingQualifies", {other("lo", AF_INET), bare("x"), packet("sit0", {0, 0, 0, 0})}, std::nullopt},
        MacCase{"OneNonZeroByteIsEnough", {packet("eth0", {0, 0, 0, 0, 0, 1})}, "00:00:00:00:00:01"}),
    [](const auto& p) { return std::string(p.param.label); });

// Only the first line counts: its end, and a \r just before that end, are dropped. An empty first
// line gives nullopt. A byte that is not UTF-8, such as 0xFF, becomes the three-byte UTF-8
// replacement character.
TEST(MachineIdLine, FirstLineWithoutItsEnd) {
    TempDir dir;
    const std::pair<std::string, std::optional<std::string>> table[] = {
        {"0123456789abcdef0123456789abcdef\n", "0123456789abcdef0123456789abcdef"},
        {"abc", "abc"},
        {"abc\r\nsecond\n", "abc"},
        {" padded \nx", " padded "},
        {"", std::nullopt},
        {"\n", std::nullopt},
        {"\r\nabc\n", std::nullopt},
        {"a\xff" "b\n", "a\xEF\xBF\xBD" "b"},
    };
    for (const auto& [content, line] : table) {
        spit(dir / "machine-id", content);
        // The JSON dump escapes the content, so newlines and the 0xFF byte stay visible in a
        // failure message.
        EXPECT_EQ(machine_id_line(dir / "machine-id"), line) << json(content).dump();
    }
    EXPECT_EQ(machine_id_line(dir / "missing"), std::nullopt);
    // A folder at the path gives nullopt, as a missing file does.
    EXPECT_EQ(machine_id_line(dir.path()), std::nullopt);  // a folder
}

// A FIFO with no writer would block a plain open or read. The two-second bound checks that
// machine_id_line returns without waiting for one.
TEST(MachineIdLine, AFifoInItsPlaceDoesNotBlock) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "machine-id").c_str(), 0600), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(machine_id_line(dir / "machine-id"), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(Fingerprint, DigestOfTheThreePartsInOrder) {
    const std::string id = "site.kavro.veverudurud";
    // With nothing else available: the digest of the identifier alone
    // (as `sha256sum` computes it).
    EXPECT_EQ(fingerprint_of(std::nullopt, std::nullopt), "46a2083f80f9ca17eca24dbc9f00e8cf78a6d841f81535722871492e84ef2f3f");
    // Each part is concatenated in the order MAC, machine-id line, identifier, and an absent part
    // adds nothing. For example, "02:42:AC:11:00:0F" plus "abc" plus the identifier gives the
    // input hashed on the next lines.
    EXPECT_EQ(fingerprint_of("02:42:AC:11:00:0F", std::nullopt), sha256_hex("02:42:AC:11:00:0F" + id));
    EXPECT_EQ(fingerprint_of(std::nullopt, "abc"), sha256_hex("abc" + id));
    EXPECT_EQ(fingerprint_of("02:42:AC:11:00:0F", "abc"), sha256_hex("02:42:AC:11:00:0Fabc" + id));
    std::string fp = fingerprint_of("X", "Y");
    EXPECT_EQ(fp.size(), 64u);
    EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(Fingerprint, RealCallIsTheDigestOfWhatTheMachineHas) {
    std::optional<std::string> mac;
    // If list_interface_addresses fails, mac stays empty, just as device_fingerprint must then
    // treat it.
    if (auto entries = list_interface_addresses()) mac = mac_text(*entries);
    std::string expected = fingerprint_of(mac, machine_id_line());
    std::string first = device_fingerprint();
    EXPECT_EQ(first, expected);
    // A second call must give the same value, so the result depends only on what the machine has.
    EXPECT_EQ(device_fingerprint(), first);
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(InterfaceList, PacketEntriesCarryTheirHardwareAddress) {
    auto entries = list_interface_addresses();
    ASSERT_TRUE(entries.has_value());
    bool loopback_packet = false;
    for (const auto& e : *entries) {
        // Entries without an address or outside AF_PACKET must carry no hardware bytes.
        if (!e.has_address || e.family != AF_PACKET) {
            EXPECT_TRUE(e.hardware.empty()) << e.name;
            continue;
        }
        if (e.name == "lo") {
            loopback_packet = true;
            // Loopback's link-layer address is six zero bytes, which is why mac_text skips
            // all-zero addresses.
            EXPECT_EQ(e.hardware, std::vector<unsigned char>(6, 0));
        }
    }
    // This depends on the host having an interface named "lo".
    EXPECT_TRUE(loopback_packet) << "the loopback interface's link-layer entry is missing";
}

}  // namespace
}  // namespace lumevra

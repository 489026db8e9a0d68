// auth_device_fingerprint through real hosts: the same value in two
// processes, and, inside network and mount namespaces made for the test, the
// value for a machine with no hardware address and with known interfaces.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "../unit/test_support.hpp"
#include "app/fingerprint.hpp"
#include "headless.hpp"
#include "supervisor_support.hpp"
#include "sys/process.hpp"

namespace lumevra::integration {
namespace {

using testing_support::spit;
using testing_support::TempDir;

// The identifier is appended last when the expected digest is built, after the hardware address
// and the first machine-id line.
const std::string kId = "site.kavro.veverudurud";

// Gives the SHA-256 of the input as lowercase hex, two digits per byte, so a 32-byte digest
// becomes the 64 characters that the host's answer is compared with.
std::string sha256_hex(const std::string& input) {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(input.data(), input.size(), d, &n, EVP_sha256(), nullptr);
    std::string out;
    for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", d[i]);
    return out;
}

// Throws with the whole answer line if the call failed or its value is not a string, so a failing
// test shows exactly what the host sent.
std::string fingerprint_from(Headless& host) {
    Answer a = host.call("auth_device_fingerprint");
    if (!a.ok() || !a.value().is_string()) throw std::runtime_error("unexpected answer " + a.line.dump());
    return a.value().get<std::string>();
}

// Checks the value three ways: two calls in one host agree, two hosts sharing one home agree, and
// both match device_fingerprint() computed in this test process; the result must be 64 lowercase
// hex characters.
TEST(DeviceFingerprint, SameValueInTwoProcessesAndInThisOne) {
    PortsCleanup cleanup;
    TempHome home;
    std::string first, second;
    {
        Headless host(home.path());
        first = fingerprint_from(host);
        EXPECT_EQ(fingerprint_from(host), first);
        expect_clean_exit(host);
    }
    {
        Headless host(home.path());
        second = fingerprint_from(host);
        expect_clean_exit(host);
    }
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, device_fingerprint());
    EXPECT_EQ(first.size(), 64u);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
}

// Runs the host in new network and mount namespaces: `setup` runs inside
// first (as root), then each link's index and address are written down.
class Namespaced {
public:
    // Tries `unshare --net --mount true` with its output discarded; the namespaced tests run only
    // when that spawn succeeds and exits with success.
    static bool available() {
        SpawnOptions o;
        o.program = "unshare";
        o.args = {"--net", "--mount", "true"};
        o.stdout_mode = Stdio::Null;
        o.stderr_mode = Stdio::Null;
        auto out = run_to_completion(o);
        return out && out->status.success();
    }

    // The inner script bind-mounts the given machine-id over /etc/machine-id, runs `setup`, mounts
    // a fresh sysfs so /sys/class/net lists only the new namespace's links, and writes them out as
    // "index address" sorted by index. It then execs the host in place of the shell. With set -e,
    // a failing step stops the script before the host starts. host.sh must be executable because
    // it is run as the program.
    Namespaced(const stdfs::path& dir, const std::string& machine_id, const std::string& setup) : dir_(dir) {
        spit(dir / "machine-id", machine_id);
        const std::string inner = fmt::format(
            "set -e\n"
            "mount --bind {mid} /etc/machine-id\n"
            "{setup}\n"
            "mount -t sysfs none /sys\n"  // the namespace's own links
            "for d in /sys/class/net/*; do echo \"$(cat $d/ifindex) $(cat $d/address)\"; done | sort -n > {links}\n"
            "exec {host}\n",
            fmt::arg("mid", (dir / "machine-id").string()), fmt::arg("setup", setup),
            fmt::arg("links", (dir / "links").string()), fmt::arg("host", LUMEVRA_HEADLESS));
        spit(dir / "inner.sh", inner);
        spit(dir / "host.sh", "#!/bin/sh\nexec unshare --net --mount /bin/sh " + (dir / "inner.sh").string() + "\n");
        stdfs::permissions(dir / "host.sh", stdfs::perms::owner_all);
    }
    stdfs::path program() const { return dir_ / "host.sh"; }

    // The first link whose address is six bytes and not all zero, in index
    // order, as the kernel's own files show it.
    std::optional<std::string> first_hardware_address() const {
        // An address of 17 characters is six colon-separated bytes; the all-zero one (loopback
        // shows it) is skipped. The match is uppercased, so "0a:bc:de:f0:12:34" becomes
        // "0A:BC:DE:F0:12:34".
        std::ifstream in(dir_ / "links");
        std::string index, address;
        while (in >> index >> address) {
            if (address.size() != 17 || address == "00:00:00:00:00:00") continue;
            for (auto& c : address) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            return address;
        }
        return std::nullopt;
    }

private:
    stdfs::path dir_;
};

// machine_id is the exact content of the bound machine-id file; setup is shell text run inside the
// namespaces before the links are listed.
struct NsCase {
    const char* label;
    const char* machine_id;
    const char* setup;
};

void PrintTo(const NsCase& c, std::ostream* os) { *os << c.label; }

class FingerprintInNamespace : public ::testing::TestWithParam<NsCase> {};

TEST_P(FingerprintInNamespace, DigestOfWhatTheMachineShows) {
    if (!Namespaced::available()) GTEST_SKIP() << "this machine does not allow new network and mount namespaces";
    const NsCase& c = GetParam();
    TempHome home;
    TempDir dir;
    Namespaced ns(dir.path(), c.machine_id, c.setup);
    HeadlessOptions o{home.path(), {}, {}, true, ns.program()};
    Headless host(o);
    const std::string got = fingerprint_from(host);
    expect_clean_exit(host);

    auto mac = ns.first_hardware_address();
    // Only the first line of machine-id counts, without a trailing carriage return:
    // "feedface0123\r\nsecond line\n" gives "feedface0123".
    std::string id_line = c.machine_id;
    id_line = id_line.substr(0, id_line.find('\n'));
    if (!id_line.empty() && id_line.back() == '\r') id_line.pop_back();
    // Expected value: the digest of the uppercased hardware address, or nothing when there is
    // none, followed by the machine-id line and then kId.
    EXPECT_EQ(got, sha256_hex(mac.value_or("") + id_line + kId)) << "mac " << mac.value_or("(none)");
}

INSTANTIATE_TEST_SUITE_P(
    Machines, FingerprintInNamespace,
    ::testing::Values(
        NsCase{"MachineIdOnly", "feedface0123\r\nsecond line\n", "true"},
        NsCase{"VethPairAndMachineId", "0123456789abcdef0123456789abcdef\n",
               "ip link add v0 type veth peer name v1\n"
               "ip link set v0 address 02:00:5e:10:00:01\n"
               "ip link set v1 address 0a:bc:de:f0:12:34"}),
    [](const auto& p) { return std::string(p.param.label); });

// An empty machine-id and a namespace holding only loopback leave no address and no id; the
// expected digest is held as a literal rather than recomputed.
TEST(DeviceFingerprint, NothingAvailableIsTheDigestOfTheIdentifierAlone) {
    if (!Namespaced::available()) GTEST_SKIP() << "this machine does not allow new network and mount namespaces";
    TempHome home;
    TempDir dir;
    Namespaced ns(dir.path(), "", "true");
    HeadlessOptions o{home.path(), {}, {}, true, ns.program()};
    Headless host(o);
    EXPECT_EQ(fingerprint_from(host), "46a2083f80f9ca17eca24dbc9f00e8cf78a6d841f81535722871492e84ef2f3f");
    EXPECT_EQ(ns.first_hardware_address(), std::nullopt);
    expect_clean_exit(host);
}

}  // namespace
}  // namespace lumevra::integration

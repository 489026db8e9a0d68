// The credential entry's attribute checks, made before the store is asked.
#include <gtest/gtest.h>

#include "app/refresh_token.hpp"
#include "sys/credentials.hpp"

namespace lumevra {
namespace {

// Each row must fail with the first broken attribute. The service is checked before the account,
// so two empty attributes report the service. A non-ASCII UTF-8 service and an account containing
// a space are then accepted.
TEST(CredentialEntry, AttributesAreCheckedInOrder) {
    const struct {
        std::string service, account, error;
    } table[] = {
        {"", "a", "Attribute service is invalid: empty"},
        {"s", "", "Attribute account is invalid: empty"},
        {"", "", "Attribute service is invalid: empty"},
        {std::string("s\0x", 3), "a", "Attribute service is invalid: contains NUL"},
        {"s", "a\xff", "Attribute account is invalid: not UTF-8"},
    };
    for (const auto& c : table) {
        auto entry = credential_entry(c.service, c.account);
        ASSERT_FALSE(entry) << c.error;
        EXPECT_EQ(entry.error().message(), c.error);
    }
    auto ok = credential_entry("密钥 service", "a b");
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(ok->service, "密钥 service");
}

// The refresh-token entry must build with a fixed service and account, which are the names it is
// looked up by.
TEST(CredentialEntry, RefreshTokenItemIsFoundByItsServiceAndAccount) {
    auto entry = refresh_token_entry();
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_EQ(entry->service, "velkaris-studio");
    EXPECT_EQ(entry->account, "refresh_token");
}

}  // namespace
}  // namespace lumevra

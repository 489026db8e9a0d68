// The platform's secure credential store: items found by a service and an
// account, each holding one secret. On Linux it is the Secret Service on the
// session bus; a new item goes to the default collection, which persists.
// Nothing is cached: every call connects afresh.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace lumevra {

// Failure texts, by kind.
inline constexpr const char* kNoStorageAccess = "Couldn't access platform secure storage: {}";
inline constexpr const char* kStorageFailure = "Platform secure storage failure: {}";
inline constexpr const char* kSecretNotUtf8 = "Data is not UTF-8 encoded";
inline constexpr const char* kAttributeInvalid = "Attribute {} is invalid: {}";
inline constexpr const char* kAmbiguousEntry = "Entry is matched by {} credentials: {}";

struct CredentialEntry {
    std::string service;
    std::string account;
};

// Checks the two attributes: each must be non-empty UTF-8 without NUL.
Result<CredentialEntry> credential_entry(std::string service, std::string account);

// Creates the item or replaces its secret; the bytes are kept unchanged.
Status credential_set(const CredentialEntry& entry, std::string_view secret);
// The secret, or nullopt when no item matches.
Result<std::optional<std::string>> credential_get(const CredentialEntry& entry);
// Removes the item; a missing item is no failure.
Status credential_delete(const CredentialEntry& entry);

}  // namespace lumevra

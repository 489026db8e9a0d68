// The refresh-token item in the platform's secure credential store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "sys/credentials.hpp"

namespace lumevra {

inline constexpr const char* kRefreshTokenService = "velkaris-studio";
inline constexpr const char* kRefreshTokenAccount = "refresh_token";

// Opens the item afresh on every call.
Result<CredentialEntry> refresh_token_entry();

Status store_refresh_token(std::string_view token);
// nullopt when no token is stored.
Result<std::optional<std::string>> load_refresh_token();
// A missing token is no failure.
Status clear_refresh_token();

}  // namespace lumevra

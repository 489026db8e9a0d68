/*
 * Each operation opens the item for the fixed service and account afresh, then sets, reads or
 * deletes it. A failure to open the item is passed back as the operation's own error.
 */
#include "app/refresh_token.hpp"

namespace lumevra {

Result<CredentialEntry> refresh_token_entry() {
    return credential_entry(kRefreshTokenService, kRefreshTokenAccount);
}

Status store_refresh_token(std::string_view token) {
    auto entry = refresh_token_entry();
    if (!entry) return std::move(entry).error();
    return credential_set(*entry, token);
}

Result<std::optional<std::string>> load_refresh_token() {
    auto entry = refresh_token_entry();
    if (!entry) return std::move(entry).error();
    return credential_get(*entry);
}

Status clear_refresh_token() {
    auto entry = refresh_token_entry();
    if (!entry) return std::move(entry).error();
    return credential_delete(*entry);
}

}  // namespace lumevra

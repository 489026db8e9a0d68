// Writing AI provider settings into the running backend over its HTTP
// interface: one POST per call, answered with nothing or the error text the
// page shows unchanged.
#pragma once

#include <string>
#include <string_view>

#include "backend/ready.hpp"
#include "sys/error.hpp"
#include "sys/json.hpp"

namespace lumevra::backend {

inline constexpr long CONFIG_POST_TIMEOUT_S = 15;
inline constexpr int PROVIDER_PRIORITY = 80;
inline constexpr const char* kProviderRoute = "/api/v1/ai-configs";
inline constexpr const char* kPresetRoute = "/api/v1/ai-configs/velkaris-preset";

struct ProviderConfig {
    std::string service_type;
    std::string provider;
    std::string base_url;
    std::string api_key;
    std::string model;
};

// Reads a `config` argument: an object with the five fields as strings (other
// keys ignored), or an array of exactly five strings in field order. The
// failure is the reader's reason text, to be wrapped in the argument error.
Result<ProviderConfig> decode_provider_config(const json& value);

// The exact request bodies.
std::string provider_config_body(const ProviderConfig& config);
std::string preset_body(std::string_view trimmed_key);

// POSTs the setting; success when the backend answered 2xx. The address and
// the limit are parameters for the tests; the commands use the defaults.
Status apply_provider_config(const ProviderConfig& config, const std::string& base_url = BACKEND_BASE_URL,
                             long timeout_ms = CONFIG_POST_TIMEOUT_S * 1000);
// Trims the key of white space first; an empty key sends nothing.
Status apply_velkaris_preset(std::string_view api_key, const std::string& base_url = BACKEND_BASE_URL,
                             long timeout_ms = CONFIG_POST_TIMEOUT_S * 1000);

}  // namespace lumevra::backend

/*
 * Turns a provider setting, given as JSON, into a ProviderConfig and posts it to the running
 * backend as a compact JSON body. Decoding accepts either an object keyed by field name or an
 * array in field order, and each form reports its own reason text. Both apply functions go through
 * one POST helper, which treats any 2xx status as success and otherwise builds the error from a
 * prefix, the status text and the body.
 */
#include "backend/provider.hpp"

#include <array>

#include <fmt/format.h>

#include "sys/fs.hpp"
#include "sys/http.hpp"
#include "sys/text.hpp"

namespace lumevra::backend {

namespace {

// These names and the slots in field() share one index order, the declaration order of
// ProviderConfig; decoding and its error messages rely on that match.
constexpr std::array<std::string_view, 5> kFields = {"service_type", "provider", "base_url", "api_key", "model"};

std::string* field(ProviderConfig& c, size_t index) {
    std::array<std::string*, 5> slots = {&c.service_type, &c.provider, &c.base_url, &c.api_key, &c.model};
    return slots[index];
}

Result<ProviderConfig> from_object(const json& value) {
    ProviderConfig c;
    std::array<bool, 5> seen{};
    // Values are checked in the object's own order (its keys are in byte
    // order), then the first missing field in declaration order is named.
    for (auto it = value.begin(); it != value.end(); ++it) {
        for (size_t i = 0; i < kFields.size(); ++i) {
            if (it.key() != kFields[i]) continue;
            // The first known key holding a non-string fails the whole decode, even when some
            // other field is missing.
            if (!it->is_string()) return Error(json_type_mismatch(*it, "a string"));
            *field(c, i) = it->get<std::string>();
            seen[i] = true;
        }
    }
    for (size_t i = 0; i < kFields.size(); ++i)
        if (!seen[i]) return Error(fmt::format("missing field `{}`", kFields[i]));
    return c;
}

Result<ProviderConfig> from_array(const json& value) {
    ProviderConfig c;
    for (size_t i = 0; i < kFields.size(); ++i) {
        // An array of three strings fails here with "invalid length 3". Each element's type is
        // checked before the length, so a bad third element is reported even in a six-element
        // array.
        if (i >= value.size())
            return Error(fmt::format("invalid length {}, expected struct ProviderConfig with 5 elements", i));
        const json& item = value[i];
        if (!item.is_string()) return Error(json_type_mismatch(item, "a string"));
        *field(c, i) = item.get<std::string>();
    }
    // Extra elements are rejected only after all five have been read.
    if (value.size() > kFields.size())
        return Error(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    return c;
}

// One POST; a 2xx answer is success, anything else is `prefix` with the
// status text and the answer's body.
Status post(const std::string& url, std::string body, long timeout_ms, std::string_view prefix) {
    HttpRequest req;
    req.url = url;
    req.json_body = std::move(body);
    req.timeout_ms = timeout_ms;
    req.body_unless_success = true;
    auto res = http_request(req);
    if (!res) return std::move(res).error();
    if (res->status >= 200 && res->status <= 299) return {};
    // The body is decoded lossily, so a reply with invalid UTF-8 still yields readable error text.
    return Error(fmt::format("{} {}: {}", prefix, status_text(res->status), to_utf8_lossy(res->body)));
}

}  // namespace

Result<ProviderConfig> decode_provider_config(const json& value) {
    if (value.is_object()) return from_object(value);
    if (value.is_array()) return from_array(value);
    return Error(json_type_mismatch(value, "struct ProviderConfig"));
}

std::string provider_config_body(const ProviderConfig& c) {
    // A record: its keys are written in the order set here.
    json body = json::object();
    body["api_key"] = c.api_key;
    body["base_url"] = c.base_url;
    // The model goes out as a one-element array. The name joins provider and service type, so "p"
    // and "chat" give "p-chat".
    body["model"] = json::array({c.model});
    body["name"] = c.provider + "-" + c.service_type;
    body["priority"] = PROVIDER_PRIORITY;
    body["provider"] = c.provider;
    body["service_type"] = c.service_type;
    return json_compact(body);
}

std::string preset_body(std::string_view trimmed_key) {
    json body = json::object();
    body["api_key"] = std::string(trimmed_key);
    return json_compact(body);
}

Status apply_provider_config(const ProviderConfig& config, const std::string& base_url, long timeout_ms) {
    return post(base_url + kProviderRoute, provider_config_body(config), timeout_ms, "配置失败");
}

Status apply_velkaris_preset(std::string_view api_key, const std::string& base_url, long timeout_ms) {
    // Trimming comes first, so a key of only spaces counts as empty and no request is sent.
    std::string_view key = trim_ws(api_key);
    if (key.empty()) return Error("API Key 不能为空");
    return post(base_url + kPresetRoute, preset_body(key), timeout_ms, "preset 失败");
}

}  // namespace lumevra::backend

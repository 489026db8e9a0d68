// The thumbnail commands' records: ThumbReq as a batch sends it, ThumbResult
// as the batch answers it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sys/error.hpp"
#include "sys/json.hpp"

namespace lumevra::media {

struct ThumbReq {
    std::string src;
    uint64_t ts_ms = 0;
    std::optional<uint32_t> max_w;
};

struct ThumbResult {
    std::string src;
    uint64_t ts_ms = 0;
    std::optional<std::string> url;    // "file://" and the path, on success
    std::optional<std::string> error;  // the failure text otherwise
};

// The `reqs` array: each request an object {"src", "ts_ms", "max_w"} or an
// array of those three; the failure is the reader's reason text.
Result<std::vector<ThumbReq>> decode_thumb_reqs(const json& value);

// {"src":…,"ts_ms":…,"url":…,"error":…}, keys in this order, compact.
std::string thumb_result_text(const ThumbResult& result);

}  // namespace lumevra::media

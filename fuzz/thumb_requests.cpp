// A page's thumbnail requests: the `reqs` reader on any JSON value, the
// requests written back in both accepted forms, the batch's answer record and
// the cache names made from what the page sent.
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "media/media_core.hpp"
#include "media/thumb_cmd.hpp"
#include "media/thumb_engine.hpp"
#include "sys/json.hpp"

using lumevra::json;
using lumevra::media::ThumbReq;

namespace {

// An absent max_w is written as JSON null, so both forms always carry three fields and the decoder
// must read null back as absent for same() to hold.
json max_w_json(const ThumbReq& r) { return r.max_w ? json(*r.max_w) : json(nullptr); }

// Equal only in length, order and every field; an absent max_w never equals a present one, even
// kDefaultMaxW.
bool same(const std::vector<ThumbReq>& a, const std::vector<ThumbReq>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].src != b[i].src || a[i].ts_ms != b[i].ts_ms || a[i].max_w != b[i].max_w) return false;
    return true;
}

// Only digits and a–f pass, so an upper-case digest fails the check.
bool lower_hex(std::string_view s) {
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

void check_names(const ThumbReq& r) {
    // An absent max_w is named with the default width, so it shares its key and file with a
    // request giving kDefaultMaxW.
    const uint32_t w = r.max_w.value_or(lumevra::media::kDefaultMaxW);
    const std::string key = lumevra::media::thumb_key_text(r.src, r.ts_ms, w);
    // For example, src "a.mp4", ts_ms 1500, width 320 must give the key "a.mp4|1500|320".
    FUZZ_EXPECT(key == r.src + "|" + std::to_string(r.ts_ms) + "|" + std::to_string(w), "key text {}", key);
    const std::string name = lumevra::media::thumb_file_name(r.src, r.ts_ms, w);
    // 37 bytes is 32 hex digits of the key's MD5 plus ".webp".
    FUZZ_EXPECT(name.size() == 37 && name.ends_with(".webp") && lower_hex(name.substr(0, 32)),
                "cache name {} is not 32 hex digits and .webp", name);
    FUZZ_EXPECT(name.substr(0, 32) == lumevra::media::md5_hex(key), "cache name {} is not the key's digest", name);
    // Whatever the page sent, the name stays inside the cache folder.
    FUZZ_EXPECT(name.find('/') == std::string::npos, "cache name {} has a folder in it", name);
}

void check_result_text(const ThumbReq& r, bool ok) {
    // The record holds either a url or an error, never both; the caller picks which by index
    // parity.
    lumevra::media::ThumbResult result{r.src, r.ts_ms, std::nullopt, std::nullopt};
    if (ok) result.url = "file:///cache/" + r.src;
    else result.error = "failed: " + r.src;
    const std::string text = lumevra::media::thumb_result_text(result);
    auto back = lumevra::parse_json(text);
    FUZZ_EXPECT(back && back->is_object(), "the answer record does not read as JSON: {}", text);
    FUZZ_EXPECT((*back)["src"] == r.src && (*back)["ts_ms"] == r.ts_ms, "the answer record lost its request: {}",
                text);
    FUZZ_EXPECT(ok ? (*back)["url"] == *result.url && (*back)["error"].is_null()
                   : (*back)["error"] == *result.error && (*back)["url"].is_null(),
                "the answer record lost its outcome: {}", text);
    // Keys in the record's own order.
    FUZZ_EXPECT(text.starts_with("{\"src\":"), "record fields out of order: {}", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parsed = lumevra::parse_json(lumevra::fuzz::as_text(data, size));
    if (!parsed) return 0;
    auto reqs = lumevra::media::decode_thumb_reqs(*parsed);
    // Any refusal must carry a non-empty reason; an accepted value must be an array giving exactly
    // one request per element.
    if (!reqs) {
        FUZZ_EXPECT(!reqs.error().message().empty(), "a refusal without a reason");
        return 0;
    }
    FUZZ_EXPECT(parsed->is_array() && parsed->size() == reqs->size(), "{} requests read from {}", reqs->size(),
                lumevra::json_compact(*parsed));

    // Both forms a page may send read back as the same requests.
    json as_objects = json::array(), as_arrays = json::array();
    for (const auto& r : *reqs) {
        as_objects.push_back(json{{"src", r.src}, {"ts_ms", r.ts_ms}, {"max_w", max_w_json(r)}});
        as_arrays.push_back(json::array({r.src, r.ts_ms, max_w_json(r)}));
    }
    // Each form goes compact text, parse, decode, and must match the first decode exactly.
    for (const json& form : {as_objects, as_arrays}) {
        auto text = lumevra::json_compact(form);
        auto reread = lumevra::parse_json(text);
        FUZZ_EXPECT(reread, "written requests do not read as JSON: {}", text);
        auto again = lumevra::media::decode_thumb_reqs(*reread);
        FUZZ_EXPECT(again && same(*again, *reqs), "written requests read back otherwise: {}", text);
    }

    // Only the first eight requests get the name and record checks; even indexes test a success
    // record, odd ones a failure.
    for (size_t i = 0; i < reqs->size() && i < 8; ++i) {
        check_names((*reqs)[i]);
        check_result_text((*reqs)[i], i % 2 == 0);
    }
    return 0;
}

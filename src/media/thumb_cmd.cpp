/*
 * Decodes and answers the thumbnail commands. The single request reads camelCase arguments and
 * answers a file URL. The batch decodes `reqs` as a sequence of ThumbReq objects or three-element
 * arrays and starts one extraction per request; a shared Batch gathers the results by index, so
 * the answered array keeps request order whatever order the runs finish in. Purge runs
 * synchronously. Every command finds its engine through the supplied getter at call time and
 * answers the not-initialised text when the getter gives none.
 */
#include "media/thumb_cmd.hpp"

#include <atomic>
#include <memory>

#include <fmt/format.h>

#include "app/app.hpp"
#include "media/media_commands.hpp"

namespace lumevra::media {

namespace {

std::string read_src(const json& v, ThumbReq& req) {
    if (!v.is_string()) return json_type_mismatch(v, "a string");
    req.src = v.get<std::string>();
    return {};
}

std::string read_ts_ms(const json& v, ThumbReq& req) { return json_unsigned_reason(v, UINT64_MAX, "u64", req.ts_ms); }

std::string read_max_w(const json& v, ThumbReq& req) {
    // A null max_w means none was given, so the batch falls back to kDefaultMaxW.
    if (v.is_null()) {
        req.max_w.reset();
        return {};
    }
    uint64_t w = 0;
    // Values above UINT32_MAX are refused here, so the cast below never truncates.
    if (auto reason = json_unsigned_reason(v, UINT32_MAX, "u32", w); !reason.empty()) return reason;
    req.max_w = static_cast<uint32_t>(w);
    return {};
}

Result<ThumbReq> decode_one(const json& v) {
    ThumbReq req;
    if (v.is_object()) {
        // Fields in the order the object holds them (byte order of the keys),
        // then what is missing in declaration order.
        bool has_src = false, has_ts = false;
        for (auto it = v.cbegin(); it != v.cend(); ++it) {
            std::string reason;
            // Unknown keys are ignored, and the first field that fails, in object order, ends
            // decoding with its reason.
            if (it.key() == "src") {
                reason = read_src(it.value(), req);
                has_src = true;
            } else if (it.key() == "ts_ms") {
                reason = read_ts_ms(it.value(), req);
                has_ts = true;
            } else if (it.key() == "max_w") {
                reason = read_max_w(it.value(), req);
            }
            if (!reason.empty()) return Error(reason);
        }
        // max_w may be missing but src and ts_ms may not; when both are missing, src is reported.
        if (!has_src) return Error("missing field `src`");
        if (!has_ts) return Error("missing field `ts_ms`");
        return req;
    }
    if (v.is_array()) {
        const size_t len = v.size();
        std::string (*readers[3])(const json&, ThumbReq&) = {read_src, read_ts_ms, read_max_w};
        // Example: a two-element array reads src and ts_ms, then fails with "invalid length 2,
        // expected struct ThumbReq with 3 elements".
        for (size_t i = 0; i < 3; ++i) {
            if (i >= len) return Error(fmt::format("invalid length {}, expected struct ThumbReq with 3 elements", i));
            if (auto reason = readers[i](v[i], req); !reason.empty()) return Error(reason);
        }
        // Too long is checked only after all three fields read cleanly, so a four-element array
        // with a bad first field reports that field.
        if (len > 3) return Error(fmt::format("invalid length {}, expected fewer elements in array", len));
        return req;
    }
    return Error(json_type_mismatch(v, "struct ThumbReq"));
}

std::string json_string(const std::string& s) { return json_compact(json(s)); }

}  // namespace

Result<std::vector<ThumbReq>> decode_thumb_reqs(const json& value) {
    if (!value.is_array()) return Error(json_type_mismatch(value, "a sequence"));
    std::vector<ThumbReq> reqs;
    reqs.reserve(value.size());
    for (auto it = value.cbegin(); it != value.cend(); ++it) {
        auto req = decode_one(*it);
        // The first request that fails to decode fails the whole batch, and no extraction is
        // started.
        if (!req) return std::move(req).error();
        reqs.push_back(std::move(req).value());
    }
    return reqs;
}

std::string thumb_result_text(const ThumbResult& r) {
    // Strings go through json_compact so they come out quoted and escaped; an absent url or error
    // becomes null.
    return fmt::format(R"({{"src":{},"ts_ms":{},"url":{},"error":{}}})", json_string(r.src), r.ts_ms,
                       r.url ? json_string(*r.url) : "null", r.error ? json_string(*r.error) : "null");
}

namespace {

// The path is appended as it stands, without percent-encoding.
std::string file_url(const std::filesystem::path& path) { return fmt::format("file://{}", path.string()); }

// The answers of one batch, filled in whatever order the requests finish;
// the last one to finish sends the array.
struct Batch {
    explicit Batch(Reply r, size_t n) : reply(std::move(r)), results(n), remaining(n) {}
    Reply reply;
    std::vector<ThumbResult> results;
    std::atomic<size_t> remaining;

    void finish(size_t i, ThumbResult result) {
        // Each index is written by exactly one request, so the slots need no lock; the acq_rel
        // decrement lets the last finisher see every earlier write.
        results[i] = std::move(result);
        if (remaining.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
        std::string text = "[";
        for (size_t k = 0; k < results.size(); ++k) {
            if (k) text += ',';
            text += thumb_result_text(results[k]);
        }
        text += ']';
        reply.ok(json_verbatim(std::move(text)));
    }
};

}  // namespace

void register_thumb_commands(Dispatcher& d, std::function<ThumbEngine*()> engine) {
    d.add_deferred("thumb_extract_one", [engine](App&, const ArgDecoder& args, Reply reply) {
        auto src = args.string("src");
        if (!src) return reply.err(src.error().message());
        auto ts_ms = args.u64("tsMs");
        if (!ts_ms) return reply.err(ts_ms.error().message());
        auto max_w = args.u32_or("maxW", kDefaultMaxW);
        if (!max_w) return reply.err(max_w.error().message());
        // The engine is looked up only after the arguments decode, so a bad argument is reported
        // even when no engine exists.
        ThumbEngine* e = engine();
        if (!e) return reply.err(kThumbNotInitialised);
        e->extract_async(std::move(src).value(), *ts_ms, *max_w, [reply](Result<std::filesystem::path> r) {
            if (r) reply.ok(json(file_url(*r)));
            else reply.err(r.error().message());
        });
    });

    d.add_deferred("thumb_extract_batch", [engine](App&, const ArgDecoder& args, Reply reply) {
        std::vector<ThumbReq> reqs;
        auto decoded = args.required("reqs", [&reqs](const json& v) -> Result<json> {
            auto r = decode_thumb_reqs(v);
            if (!r) return std::move(r).error();
            reqs = std::move(r).value();
            return json(nullptr);
        });
        if (!decoded) return reply.err(decoded.error().message());
        ThumbEngine* e = engine();
        if (!e) return reply.err(kThumbNotInitialised);
        // An empty batch answers at once, since no finish call would ever send the array.
        if (reqs.empty()) return reply.ok(json_verbatim("[]"));

        auto batch = std::make_shared<Batch>(reply, reqs.size());
        for (size_t i = 0; i < reqs.size(); ++i) {
            ThumbReq& req = reqs[i];
            // src is copied before req.src is moved into the engine, because the result must
            // repeat it.
            std::string src = req.src;
            const uint64_t ts_ms = req.ts_ms;
            e->extract_async(std::move(req.src), ts_ms, req.max_w.value_or(kDefaultMaxW),
                             [batch, i, src = std::move(src), ts_ms](Result<std::filesystem::path> r) {
                                 ThumbResult result{src, ts_ms, std::nullopt, std::nullopt};
                                 if (r) result.url = file_url(*r);
                                 else result.error = r.error().message();
                                 batch->finish(i, std::move(result));
                             });
        }
    });

    // Answers null on success and the purge's failure text otherwise.
    d.add("thumb_purge", CommandKind::Sync, [engine](App&, const ArgDecoder&) -> Result<json> {
        ThumbEngine* e = engine();
        if (!e) return Error(kThumbNotInitialised);
        if (auto st = e->purge(); !st) return std::move(st).error();
        return json(nullptr);
    });
}

}  // namespace lumevra::media

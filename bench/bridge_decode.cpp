// What deciding one wide bridge message costs: a call from a page that may
// not make it (refused by its name, its arguments never parsed) and the
// launcher's own call (its arguments parsed), beside parse_json of the whole
// message, all on the same text.
//
// usage: bench_bridge_decode [rounds]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>


#include "bench_support.hpp"
#include "context/embedded.hpp"
#include "context/grants.hpp"
#include "shell/common/bridge_message.hpp"
#include "sys/json.hpp"

using namespace bench;

namespace {

const std::string kKey = "0123456789abcdef0123456789abcdef";

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
    auto grants = lumevra::resolve_grants(lumevra::generated::kCapabilitiesJson, lumevra::generated::kManifestsJson);
    if (!grants) return 1;
    using lumevra::Origin;
    std::printf("| keys | bytes | `parse_json` | refused (page of another address) | ratio | launcher's call | ratio |\n");
    std::printf("|---|---|---|---|---|---|---|\n");
    for (size_t n : {7500, 30000, 80000}) {
        const std::string text = wide_message(n, R"("key":")" + kKey + R"(",)");
        if (text.size() > lumevra::kBridgeMessageMaxBytes) std::abort();
        double parse = median_ms(rounds, [&] {
            auto v = lumevra::parse_json(text);
            if (!v || v->at("args").size() != n) std::abort();
        });
        double refused = median_ms(rounds, [&] {
            auto r = lumevra::decode_bridge_call(text, {Origin::Remote, kKey, "main"}, *grants);
            if (r.ok()) std::abort();
        });
        double local = median_ms(rounds, [&] {
            auto r = lumevra::decode_bridge_call(text, {Origin::Local, kKey, "main"}, *grants);
            if (!r || r->args.value.size() != n) std::abort();
        });
        std::printf("| %zu | %zu | %.2f ms | %.2f ms | %.3f | %.2f ms | %.2f |\n", n, text.size(), parse, refused,
                    refused / parse, local, local / parse);
        std::fflush(stdout);
    }
    return 0;
}

// A streaming HTTP GET: the body goes to the caller piece by piece as it
// arrives, so a large file never sits in memory. One new handle per call,
// redirects followed (once a step was https, never to anything else), the
// proxy that the standard variables name (http_proxy, https_proxy,
// HTTPS_PROXY, all_proxy, no_proxy, as libcurl reads them; https through a
// tunnel), and a stall limit: a transfer that receives no byte for that long
// fails.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sys/error.hpp"

namespace lumevra {

// A transfer slower than `bytes_per_second` for `over` on end fails, so a
// trickle cannot hold it open for ever; 0: no limit.
struct MinRate {
    long bytes_per_second = 0;
    std::chrono::seconds over{0};
};

struct DownloadRequest {
    std::string url;
    // No byte received for this long (while connecting, waiting for the
    // answer or reading the body) ends the transfer.
    std::chrono::milliseconds stall_limit{30000};
    // A limit on the whole transfer, when set.
    std::optional<std::chrono::milliseconds> total_limit;
    // More body bytes than this end the transfer; 0: no limit.
    uint64_t max_bytes = 0;
    MinRate min_rate;
    // Certificates to trust instead of the system's, when set.
    std::optional<std::string> ca_file;
};

// The final answer, after redirects.
struct DownloadHead {
    long status = 0;
    std::string reason;  // the status line's reason phrase
    std::optional<uint64_t> content_length;
    std::string url;     // the address that gave this answer
};

struct DownloadSink {
    // Once, when the final answer's headers are in. An error ends the
    // transfer and becomes the call's error, unchanged.
    std::function<Status(const DownloadHead&)> on_head;
    // Each piece of the body, in order. An error ends the transfer likewise.
    std::function<Status(std::string_view)> on_data;
};

// Fails with "error sending request for url ({}): {}" (the address that was
// being asked and the transport's reason) when the transfer breaks, stalls,
// runs too slowly, ends before the announced length, is redirected from
// https to anything else ("refused a redirect from https to {}"), or when the
// proxy refuses the tunnel ("the proxy refused the tunnel: 407 Proxy
// Authentication Required"); with the sink's own error when the sink refused.
Result<DownloadHead> download(const DownloadRequest& request, const DownloadSink& sink);

}  // namespace lumevra

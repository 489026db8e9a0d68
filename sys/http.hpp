// A small HTTP/1.1 client: one request per call, a new handle each time,
// one total time limit, no retries.
#pragma once

#include <optional>
#include <string>

#include "sys/error.hpp"

namespace lumevra {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::optional<std::string> json_body;  // sent with content-type application/json
    long timeout_ms = 30000;
    // Ends the call once the final answer's status and headers are in; the
    // limit then covers only that much and the body is never read.
    bool headers_only = false;
};

struct HttpResponse {
    long status = 0;
    std::string reason;  // the reason phrase of the final status line
    std::string body;
};

// Once, before any thread starts.
void http_global_init();

// Fails with "error sending request for url ({url})" and the transport's
// reason as the cause.
Result<HttpResponse> http_request(const HttpRequest& request);

}  // namespace lumevra

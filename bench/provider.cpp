// The provider command's round trip against the stand-in backend, side by
// side with `curl` posting the same bytes, and with a bare libcurl POST
// beside the in-process call; then the device fingerprint's cost.
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "bench_support.hpp"
#include "../tests/fixtures/home_fixture.hpp"
#include "app/fingerprint.hpp"
#include "backend/provider.hpp"
#include "sys/http.hpp"
#include "sys/process.hpp"

using namespace lumevra;
namespace stdfs = std::filesystem;
using namespace bench;

namespace {

// One line-protocol host: calls written on its input, answers read back.
class Host {
public:
    // Starts the host with HOME and the backend home set in its environment, its input and output
    // piped and its standard error discarded; a failed spawn throws, so no Host ever exists
    // without a child.
    Host(const std::string& program, const stdfs::path& home, const stdfs::path& backend_home) {
        SpawnOptions o;
        o.program = program;
        o.env["HOME"] = home.string();
        o.env["ZELVOR_VIDAD_HOME"] = backend_home.string();
        o.stdin_mode = Stdio::Pipe;
        o.stdout_mode = Stdio::Pipe;
        o.stderr_mode = Stdio::Null;
        auto c = spawn(o);
        if (!c) throw std::runtime_error(c.error().message());
        child_ = std::move(*c);
    }
    // Closing the host's input first lets a host that reads until end of input finish, and only
    // then is it waited for.
    ~Host() {
        ::close(child_.take_stdin());
        (void)child_.wait();
    }
    // Sends one call and returns its answer line.
    std::string call(int id, const std::string& cmd, const std::string& args) {
        // The arguments go in as raw text, so `args` must already be JSON; id 3, "get_user_config"
        // and "{}" give {"id":3,"cmd":"get_user_config","args":{}} plus a newline.
        std::string line = fmt::format(R"({{"id":{},"cmd":"{}","args":{}}})", id, cmd, args) + "\n";
        if (::write(child_.stdin_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("host input closed");
        // The trailing comma keeps the answer for id 12 from matching a call with id 1; lines
        // without this prefix are read and dropped.
        const std::string want = fmt::format(R"({{"id":{},)", id);
        for (;;) {
            std::string answer = read_line();
            // rfind at position 0 is a starts-with test.
            if (answer.rfind(want, 0) == 0) return answer;
        }
    }

private:
    // Reads in 4 KiB chunks into buf_ until a newline appears, returns the line without it and
    // keeps the remainder for the next call; end of output or a read error throws.
    std::string read_line() {
        for (;;) {
            if (auto at = buf_.find('\n'); at != std::string::npos) {
                std::string line = buf_.substr(0, at);
                buf_.erase(0, at + 1);
                return line;
            }
            char chunk[4096];
            ssize_t n = ::read(child_.stdout_fd(), chunk, sizeof chunk);
            if (n <= 0) throw std::runtime_error("host output ended");
            buf_.append(chunk, static_cast<size_t>(n));
        }
    }
    Child child_;
    std::string buf_;
};

// Returning size * count tells libcurl every byte was taken, so the answer is read whole and
// thrown away.
size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

// The least a POST of these bytes takes with libcurl: a new handle, the same
// headers, the answer read whole.
long bare_post(const std::string& url, const std::string& body) {
    CURL* easy = curl_easy_init();
    curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "accept: */*");
    // An empty "Expect:" removes the header, so libcurl sends the body without first waiting for a
    // 100-continue.
    headers = curl_slist_append(headers, "Expect:");
    headers = curl_slist_append(headers, "content-type: application/json");
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // Stops libcurl from using signals.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    // The size is given explicitly, so libcurl sends exactly body.size() bytes instead of
    // measuring a C string.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &discard);
    // The transfer's result is ignored; a failed transfer leaves code at 0, which the caller
    // counts as a failure since it is not 201.
    curl_easy_perform(easy);
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    curl_slist_free_all(headers);
    curl_easy_cleanup(easy);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_provider LUMEVRA_HEADLESS [CALLS]\n");
        return 2;
    }
    // Defaults to 200; a non-numeric or negative count becomes 1.
    const int calls = argc > 2 ? std::max(1, std::atoi(argv[2])) : 200;
    http_global_init();
    char tmpl[] = "/tmp/lumevra-bench-XXXXXX";
    const stdfs::path tmp = ::mkdtemp(tmpl);
    fixtures::free_server_ports();
    fixtures::HomeFixture fx(tmp / "work", {.sleeper = true});
    stdfs::create_directories(tmp / "home");

    int id = 0;
    {
        Host host(argv[1], tmp / "home", fx.home());
        host.call(++id, "get_user_config", "{}");  // start-up (and its port clearing) is over

        // Every POST to the route answers 201 with {"id":1}, the status that all four paths below
        // check for.
        auto server = std::make_unique<fixtures::StandInBackend>(
            tmp / "stand-in",
            fixtures::fjson::parse(R"({"routes":{"/api/v1/ai-configs":{"status":201,"body":"{\"id\":1}"}}})"));

        const backend::ProviderConfig config{"text", "openai", "https://api.example.com/v1", "sk-0123456789abcdef",
                                             "gpt-x"};
        const std::string body = backend::provider_config_body(config);
        const std::string url = std::string(backend::BACKEND_BASE_URL) + backend::kProviderRoute;
        const auto body_file = tmp / "body.json";
        // The body goes to a file so that curl's --data-binary @file posts exactly the bytes the
        // in-process paths send.
        FILE* f = std::fopen(body_file.c_str(), "w");
        std::fwrite(body.data(), 1, body.size(), f);
        std::fclose(f);
        const std::string args = fmt::format(
            R"({{"config":{{"service_type":"{}","provider":"{}","base_url":"{}","api_key":"{}","model":"{}"}}}})",
            config.service_type, config.provider, config.base_url, config.api_key, config.model);
        SpawnOptions curl_cli;
        curl_cli.program = "curl";
        // "-w %{http_code}" with "-o /dev/null" makes curl's output only the status; the empty
        // User-Agent removes that header and --noproxy "*" keeps any proxy out of the timing.
        curl_cli.args = {"-sS", "-o", "/dev/null", "-w", "%{http_code}", "-H", "accept: */*", "-H",
                         "content-type: application/json", "-H", "Expect:", "-H", "User-Agent:", "--noproxy", "*",
                         "--data-binary", "@" + body_file.string(), url};
        curl_cli.stdout_mode = Stdio::Pipe;
        curl_cli.stderr_mode = Stdio::Pipe;

        std::vector<double> via_host, via_cli, in_process, bare;
        int failures = 0;
        // Warm-up rounds still count failures but skip the push_back below; with 200 calls there
        // are 205 rounds and 200 samples per path.
        for (int i = -5; i < calls; ++i) {  // five rounds of warm-up
            auto t = Clock::now();
            std::string answer = host.call(++id, "apply_provider_config", args);
            double host_ms = ms_since(t);
            // The host's answer counts as success only when it contains "ok":null.
            if (answer.find(R"("ok":null)") == std::string::npos) ++failures;

            t = Clock::now();
            auto out = run_to_completion(curl_cli);
            double cli_ms = ms_since(t);
            if (!out || out->out != "201") ++failures;

            t = Clock::now();
            // The call is made inside the check, so the timing covers the whole in-process
            // command.
            if (!backend::apply_provider_config(config)) ++failures;
            double ours_ms = ms_since(t);

            t = Clock::now();
            if (bare_post(url, body) != 201) ++failures;
            double bare_ms = ms_since(t);
            if (i < 0) continue;
            via_host.push_back(host_ms);
            via_cli.push_back(cli_ms);
            in_process.push_back(ours_ms);
            bare.push_back(bare_ms);
        }
        server.reset();
        fixtures::free_server_ports();

        fmt::print("apply_provider_config, {} calls each, medians; failed calls: {}\n", calls, failures);
        fmt::print("  through the host (line protocol, dispatcher, worker, POST): {:.2f} ms\n", median(via_host));
        fmt::print("  curl posting the same body: {:.2f} ms\n", median(via_cli));
        // A ratio of medians, not a median of per-round ratios.
        fmt::print("  ratio host / curl (target at most 1.2): {:.2f}\n", median(via_host) / median(via_cli));
        fmt::print("  in-process command body: {:.3f} ms; bare libcurl POST: {:.3f} ms; ratio {:.2f}\n",
                   median(in_process), median(bare), median(in_process) / median(bare));

        std::vector<double> fp_host;
        // Answers are timed only, not checked.
        for (int i = 0; i < 200; ++i) {
            auto t = Clock::now();
            std::string answer = host.call(++id, "auth_device_fingerprint", "{}");
            fp_host.push_back(ms_since(t));
        }
        std::vector<double> fp;
        std::string first = device_fingerprint();
        int changed = 0;
        // Each result is compared with the first to report whether the fingerprint is stable
        // across calls.
        for (int i = 0; i < 1000; ++i) {
            auto t = Clock::now();
            if (device_fingerprint() != first) ++changed;
            fp.push_back(ms_since(t));
        }
        // Sorting lets fp[size * 99 / 100] serve as the 99th percentile: index 990 of 1000.
        std::sort(fp.begin(), fp.end());
        fmt::print("auth_device_fingerprint: in-process median {:.3f} ms, 99th percentile {:.3f} ms (target < 5); "
                   "through the host median {:.2f} ms; changed between calls: {}\n",
                   median(fp), fp[fp.size() * 99 / 100], median(fp_host), changed ? "YES" : "no");
    }
    // The Host has already been destroyed at the end of the block above, so its child has been
    // waited for before its folders are removed.
    stdfs::remove_all(tmp);
}

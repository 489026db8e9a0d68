// A small HTTP/1.1 server on 127.0.0.1 for pages of "another address".
#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class LoopbackServer {
public:
    LoopbackServer();
    ~LoopbackServer();

    // Serves `body` as text/html at `path`.
    void page(const std::string& path, const std::string& body);
    // Answers a request for `path` with `bytes` as they stand (a status line,
    // headers and the start of a body) and then holds the connection open,
    // sending nothing more, until the server ends.
    void stall(const std::string& path, const std::string& bytes);
    int port() const { return port_; }
    std::string url(const std::string& path) const;
    // Request lines ("GET /x HTTP/1.1") and POST bodies seen so far.
    std::vector<std::string> requests();
    std::vector<std::string> posted();

private:
    void serve();
    // True when the connection is held open.
    bool handle(int fd);

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;
    std::map<std::string, std::string> pages_;
    std::map<std::string, std::string> stalls_;
    std::vector<int> held_;  // serve() thread only
    std::vector<std::string> requests_;
    std::vector<std::string> posted_;
};

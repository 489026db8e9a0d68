/*
 * Runs a small HTTP server on an ephemeral loopback port, answered by one background thread that
 * takes connections one at a time. A registered page gets 200 with its body, any other POST gets
 * 204, and anything else gets 404. A stalled path instead gets its raw bytes, and its socket stays
 * in held_ until destruction. The setters and the request and POST logs share the maps with that
 * thread under mu_. The constructor starts serving; the destructor sets stop_, joins, and then
 * closes the held sockets and the listener.
 */
#include "loopback_server.hpp"

#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Port 0 lets the kernel pick a free port. getsockname reads it back, so port_ is already valid
// when the constructor returns.
LoopbackServer::LoopbackServer() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listen_fd_, 16);
    // The thread starts last, after listen_fd_ is listening.
    thread_ = std::thread([this] { serve(); });
}

LoopbackServer::~LoopbackServer() {
    // serve() checks stop_ at least every 50 ms of polling, so join waits for that and for any
    // handle() in progress.
    stop_ = true;
    thread_.join();
    // held_ belongs to the serve() thread, so it is closed only after the join.
    for (int fd : held_) ::close(fd);
    ::close(listen_fd_);
}

void LoopbackServer::page(const std::string& path, const std::string& body) {
    std::lock_guard lock(mu_);
    pages_[path] = body;
}

void LoopbackServer::stall(const std::string& path, const std::string& bytes) {
    std::lock_guard lock(mu_);
    stalls_[path] = bytes;
}

std::string LoopbackServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> LoopbackServer::requests() {
    std::lock_guard lock(mu_);
    return requests_;
}

std::vector<std::string> LoopbackServer::posted() {
    std::lock_guard lock(mu_);
    return posted_;
}

void LoopbackServer::serve() {
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        // A timeout or an interrupted poll just loops back, which rechecks stop_.
        if (::poll(&p, 1, 50) <= 0) continue;
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        if (handle(fd)) held_.push_back(fd);
        else ::close(fd);
    }
}

// Each read waits through a 50 ms poll, for at most 200 rounds. Before the headers arrive, a quiet
// poll keeps waiting; after them, a quiet poll ends the read. With "Content-Length: 12", reading
// stops once in.size() reaches header_end + 4 + 12.
bool LoopbackServer::handle(int fd) {
    std::string in;
    char buf[4096];
    size_t header_end = std::string::npos;
    size_t want = 0;
    for (int rounds = 0; rounds < 200; ++rounds) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) {
            if (header_end != std::string::npos) break;
            continue;
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        if (header_end == std::string::npos && (header_end = in.find("\r\n\r\n")) != std::string::npos) {
            auto cl = in.find("Content-Length: ");
            if (cl == std::string::npos) cl = in.find("content-length: ");
            // 16 is the length of "Content-Length: ". The header only counts if it starts before
            // the blank line.
            want = cl != std::string::npos && cl < header_end ? std::stoul(in.substr(cl + 16)) : 0;
        }
        if (header_end != std::string::npos && in.size() >= header_end + 4 + want) break;
    }
    // For "GET /x?q=1 HTTP/1.1" the path is "/x?q=1": the query stays in the key, so it must match
    // a registered path exactly.
    std::string line = in.substr(0, in.find("\r\n"));
    std::string path = line.substr(line.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    std::string body;
    int status = 404;
    std::string stalled;
    {
        std::lock_guard lock(mu_);
        requests_.push_back(line);
        // A stall on a path wins over a page registered for the same path.
        if (auto it = stalls_.find(path); it != stalls_.end()) stalled = it->second;
        // The posted body is everything after the blank line; its length is not checked against
        // Content-Length.
        if (line.rfind("POST", 0) == 0 && header_end != std::string::npos) posted_.push_back(in.substr(header_end + 4));
        if (auto it = pages_.find(path); it != pages_.end()) {
            body = it->second;
            status = 200;
        } else if (line.rfind("POST", 0) == 0) {
            status = 204;
        }
    }
    // One write of the stalled bytes. The connection is held only if some bytes went out;
    // otherwise serve() closes it.
    if (!stalled.empty()) {
        ssize_t n = ::write(fd, stalled.data(), stalled.size());
        return n > 0;
    }
    std::string reply = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : status == 204 ? " No Content" : " Not Found") +
                        "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\nConnection: close\r\n\r\n" + body;
    size_t off = 0;
    // Loops over partial writes until the whole reply is out or a write fails.
    while (off < reply.size()) {
        ssize_t n = ::write(fd, reply.data() + off, reply.size() - off);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
    }
    // Connection: close was sent, so serve() closes the socket.
    return false;
}

// A tiny HTTP/1.1 server on 127.0.0.1 for client tests: raw sockets, one thread per connection,
// answers from a handler, and a record of every request and connection it saw.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace tarnwick::testing {

struct Received {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const {
        for (const auto& [n, v] : headers)
            if (lower(n) == lower(std::string(name))) return v;
        return std::nullopt;
    }
    static std::string lower(std::string s) {
        for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        return s;
    }
};

class LoopbackServer {
public:
    // Gets the request and the number of requests seen before it; gives the raw bytes of the answer.
    using Handler = std::function<std::string(const Received&, std::size_t)>;

    explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listener_, 16) != 0 || getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            throw std::runtime_error("loopback server: cannot listen");
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }

    ~LoopbackServer() {
        stopping_ = true;
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        acceptor_.join();
        {
            std::lock_guard lock(mutex_);
            for (int fd : open_) shutdown(fd, SHUT_RDWR);
        }
        for (auto& t : workers_) t.join();  // no new workers once the acceptor has ended
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::vector<Received> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    int connections() const { return connections_; }

    // A complete answer with a Content-Length and the given extra header lines.
    static std::string answer(int status, std::string_view body = {}, std::string_view extra_headers = {}) {
        return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + std::string(extra_headers) +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
    }

private:
    void accept_loop() {
        while (!stopping_) {
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) return;
            std::lock_guard lock(mutex_);
            ++connections_;
            open_.push_back(fd);
            workers_.emplace_back([this, fd] { serve(fd); });
        }
    }

    void serve(int fd) {
        std::string buffer;
        while (auto request = read_request(fd, buffer)) {
            std::size_t seen;
            {
                std::lock_guard lock(mutex_);
                seen = requests_.size();
                requests_.push_back(*request);
            }
            const std::string reply = handler_(*request, seen);
            if (!write_all(fd, reply) || reply.find("\r\nConnection: close\r\n") != std::string::npos) break;
        }
        std::lock_guard lock(mutex_);
        std::erase(open_, fd);
        shutdown(fd, SHUT_RDWR);
        close(fd);
    }

    static bool write_all(int fd, std::string_view data) {
        while (!data.empty()) {
            const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return false;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
        return true;
    }

    static bool fill(int fd, std::string& buffer) {
        char chunk[4096];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    static std::optional<Received> read_request(int fd, std::string& buffer) {
        std::size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
            if (!fill(fd, buffer)) return std::nullopt;
        Received r;
        std::string_view head(buffer.data(), end);
        std::size_t line_end = head.find("\r\n");
        const std::string_view request_line = head.substr(0, line_end);
        const auto sp1 = request_line.find(' ');
        const auto sp2 = request_line.find(' ', sp1 + 1);
        r.method = std::string(request_line.substr(0, sp1));
        r.target = std::string(request_line.substr(sp1 + 1, sp2 - sp1 - 1));
        while (line_end != std::string_view::npos && line_end < head.size()) {
            const std::size_t start = line_end + 2;
            line_end = head.find("\r\n", start);
            const std::string_view line = head.substr(start, line_end == std::string_view::npos ? line_end : line_end - start);
            const auto colon = line.find(':');
            std::string_view value = line.substr(colon + 1);
            while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
            r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
        }
        std::size_t length = 0;
        if (auto cl = r.header("Content-Length")) length = std::strtoul(cl->c_str(), nullptr, 10);
        buffer.erase(0, end + 4);
        while (buffer.size() < length)
            if (!fill(fd, buffer)) return std::nullopt;
        r.body = buffer.substr(0, length);
        buffer.erase(0, length);
        return r;
    }

    Handler handler_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<Received> requests_;
    std::vector<int> open_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

}  // namespace tarnwick::testing

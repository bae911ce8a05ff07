#include "http/connections.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

#include "http/connection.hpp"

namespace tarnwick::http {

Connections::Connections(std::size_t cap) : cap_(cap), untrusted_cap_(std::max<std::size_t>(1, cap / 2)) {}

bool Connections::untrusted_full() const {
    std::lock_guard lock(mutex_);
    return untrusted_.size() >= untrusted_cap_ || untrusted_.size() + trusted_.size() >= cap_;
}

Connections::Admission Connections::admit(const std::shared_ptr<ConnectionState>& c, bool trusted,
                                          Clock::time_point now) {
    std::lock_guard lock(mutex_);
    const bool full = untrusted_.size() + trusted_.size() >= cap_;
    if (full || (!trusted && untrusted_.size() >= untrusted_cap_)) {
        if (untrusted_.empty()) return {Verdict::refused};
        const auto room_at = untrusted_.front().since + untrusted_grace;
        if (!trusted && now < room_at) return {Verdict::later, room_at};
        close_oldest_untrusted();
    }
    if (trusted) trusted_.emplace(c.get(), c);
    else untrusted_at_.emplace(c.get(), untrusted_.insert(untrusted_.end(), Untrusted{c, now}));
    if (stopping_) c->stop = true;  // not served yet, so no other thread reads it
    return {Verdict::admitted};
}

void Connections::close_oldest_untrusted() {
    std::shared_ptr<ConnectionState> c = std::move(untrusted_.front().c);
    untrusted_.pop_front();
    untrusted_at_.erase(c.get());
    auto executor = c->stream.get_executor();
    boost::asio::post(executor, [c = std::move(c)] {
        c->stop = true;
        boost::system::error_code ignored;
        c->stream.socket().cancel(ignored);  // whatever it waits for ends, and with it the connection
    });
}

bool Connections::trust(const ConnectionState& c) {
    std::lock_guard lock(mutex_);
    auto at = untrusted_at_.find(&c);
    if (at == untrusted_at_.end()) return trusted_.contains(&c);
    trusted_.emplace(&c, std::move(at->second->c));
    untrusted_.erase(at->second);
    untrusted_at_.erase(at);
    return true;
}

void Connections::remove(const ConnectionState& c) {
    std::lock_guard lock(mutex_);
    if (auto at = untrusted_at_.find(&c); at != untrusted_at_.end()) {
        untrusted_.erase(at->second);
        untrusted_at_.erase(at);
    }
    trusted_.erase(&c);
}

void Connections::stop_all() {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    const auto stop = [](const std::shared_ptr<ConnectionState>& c) {
        boost::asio::post(c->stream.get_executor(), [c] {
            c->stop = true;
            if (c->idle) c->stream.cancel();
        });
    };
    for (const auto& u : untrusted_) stop(u.c);
    for (const auto& [key, c] : trusted_) stop(c);
}

}  // namespace tarnwick::http

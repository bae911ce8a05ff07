#include "http/connections.hpp"

#include <algorithm>

#include <sys/ioctl.h>

#include <boost/asio/post.hpp>

#include "http/connection.hpp"

namespace tarnwick::http {
namespace {

// Those looked at for unread bytes before one to close is chosen: a few, so a newcomer costs a few calls.
constexpr std::size_t max_probed = 16;

// Bytes the peer sent that wait unread: a request head, perhaps with the token, is arriving there.
bool has_unread_bytes(int fd) {
    int n = 0;
    return fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0 && n > 0;
}

}  // namespace

Connections::Connections(std::size_t cap, Decide decide)
    : cap_(cap), untrusted_cap_(std::max<std::size_t>(1, cap / 2)), decide_(std::move(decide)) {}

bool Connections::fits(bool trusted) const {
    const std::size_t untrusted = untrusted_.size() + closing_.size();
    if (untrusted + trusted_.size() >= cap_) return false;
    return trusted || untrusted < untrusted_cap_;
}

void Connections::take_slot(const std::shared_ptr<ConnectionState>& c, bool trusted) {
    if (trusted) {
        trusted_.emplace(c.get(), c);
    } else {
        const int fd = c->stream.socket().native_handle();
        untrusted_at_.emplace(c.get(), untrusted_.insert(untrusted_.end(), Untrusted{c, fd}));
    }
    if (stopping_) c->stop = true;  // not served yet, so no other thread reads it
}

Connections::Verdict Connections::admit(const std::shared_ptr<ConnectionState>& c, bool trusted) {
    std::vector<Outcome> decided;
    {
        std::lock_guard lock(mutex_);
        if (fits(trusted)) {
            take_slot(c, trusted);
            return Verdict::admitted;
        }
        if (stopping_) return Verdict::refused;
        if (waiting_.size() >= max_waiting) {
            // One that has shown the token takes the place of a waiting one that has not, and the slot closing for
            // it; one whose request is here, that of one that has sent nothing.
            const bool sent = trusted || has_unread_bytes(c->stream.socket().native_handle());
            const auto taken = std::find_if(waiting_.begin(), waiting_.end(), [&](const Waiting& w) {
                return !w.trusted && (trusted || !has_unread_bytes(w.c->stream.socket().native_handle()));
            });
            if (!sent || taken == waiting_.end()) return Verdict::crowded;
            decided.push_back({std::move(taken->c), Verdict::refused, false});
            waiting_.erase(taken);
            // The one it replaces may have been waiting for any slot to come free, with none closing for it.
            if (closing_.size() < waiting_.size() + 1) close_untrusted_for(trusted);
        } else if (closing_.size() <= waiting_.size() && !close_untrusted_for(trusted) && untrusted_.empty()) {
            return Verdict::refused;  // every slot is held by connections that have shown the token
        }
        waiting_.push_back({c, trusted});
    }
    decide_all(decided);
    return Verdict::waiting;
}

bool Connections::close_untrusted_for(bool trusted) {
    // The oldest that has sent no whole head and has no bytes waiting; for one that has shown the token, failing
    // that, the oldest without bytes waiting, and failing that the oldest.
    auto victim = untrusted_.end();
    auto answering = untrusted_.end();
    std::size_t probed = 0;
    for (auto at = untrusted_.begin(); at != untrusted_.end() && probed < max_probed; ++at) {
        const bool arrived = at->c->head_arrived.load(std::memory_order_relaxed);
        if (arrived && (!trusted || answering != untrusted_.end())) continue;
        ++probed;
        if (has_unread_bytes(at->fd)) continue;
        if (!arrived) {
            victim = at;
            break;
        }
        answering = at;
    }
    if (victim == untrusted_.end()) victim = answering;
    if (victim == untrusted_.end() && trusted) victim = untrusted_.begin();
    if (victim == untrusted_.end()) return false;
    std::shared_ptr<ConnectionState> c = victim->c;
    closing_.insert(c.get());
    untrusted_at_.erase(c.get());
    untrusted_.erase(victim);
    auto executor = c->stream.get_executor();
    boost::asio::post(executor, [c = std::move(c)] {
        c->stop = true;
        boost::system::error_code ignored;
        c->stream.socket().cancel(ignored);  // whatever it waits for ends, and with it the connection
    });
    return true;
}

void Connections::admit_waiting(std::vector<Outcome>& decided) {
    for (;;) {
        // Trusted ones first: a slot that fits an untrusted one fits them too.
        const auto fitting = [this](bool trusted) {
            return std::find_if(waiting_.begin(), waiting_.end(),
                                [&](const Waiting& w) { return w.trusted == trusted && fits(trusted); });
        };
        auto next = fitting(true);
        if (next == waiting_.end()) next = fitting(false);
        if (next == waiting_.end()) break;
        take_slot(next->c, next->trusted);
        decided.push_back({std::move(next->c), Verdict::admitted, next->trusted});
        waiting_.erase(next);
    }
    // Each one still waiting has a connection closing for it: one admitted above may have taken another's.
    while (closing_.size() < waiting_.size()) {
        const bool for_trusted =
            std::any_of(waiting_.begin(), waiting_.end(), [](const Waiting& w) { return w.trusted; });
        if (close_untrusted_for(for_trusted)) continue;
        // Each untrusted one has a head arriving or being answered: their slots come free soon.
        if (!untrusted_.empty()) break;
        // Nothing left to close: the newest waits in vain, an untrusted one before any trusted.
        auto last = std::find_if(waiting_.rbegin(), waiting_.rend(), [](const Waiting& w) { return !w.trusted; });
        if (last == waiting_.rend()) last = waiting_.rbegin();
        decided.push_back({std::move(last->c), Verdict::refused, last->trusted});
        waiting_.erase(std::next(last).base());
    }
}

void Connections::decide_all(std::vector<Outcome>& decided) {
    for (auto& outcome : decided) decide_(outcome.c, outcome.verdict, outcome.trusted);
}

bool Connections::trust(const ConnectionState& c) {
    std::vector<Outcome> decided;
    {
        std::lock_guard lock(mutex_);
        auto at = untrusted_at_.find(&c);
        if (at == untrusted_at_.end()) return trusted_.contains(&c);
        trusted_.emplace(&c, std::move(at->second->c));
        untrusted_.erase(at->second);
        untrusted_at_.erase(at);
        admit_waiting(decided);
    }
    decide_all(decided);
    return true;
}

void Connections::remove(const ConnectionState& c) {
    std::vector<Outcome> decided;
    {
        std::lock_guard lock(mutex_);
        if (auto at = untrusted_at_.find(&c); at != untrusted_at_.end()) {
            untrusted_.erase(at->second);
            untrusted_at_.erase(at);
        } else if (closing_.erase(&c) == 0) {
            trusted_.erase(&c);
        }
        if (!stopping_) admit_waiting(decided);
    }
    decide_all(decided);
}

void Connections::stop_all() {
    std::vector<Outcome> decided;
    {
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
        for (auto& w : waiting_) decided.push_back({std::move(w.c), Verdict::refused, w.trusted});
        waiting_.clear();
    }
    decide_all(decided);
}

}  // namespace tarnwick::http

#include "http/connections.hpp"

#include <algorithm>
#include <array>

#include <sys/ioctl.h>

#include <boost/asio/post.hpp>

#include "http/connection.hpp"

namespace tarnwick::http {
namespace {

using Phase = ConnectionState::Phase;

// How many a newcomer chooses among, those that give way first: each is looked at for unread bytes at most once, so a
// newcomer costs a few calls.
constexpr std::size_t max_probed = 16;

// Bytes the peer sent that wait unread: a request head, perhaps with the token, is arriving there.
std::size_t unread_bytes(int fd) {
    int n = 0;
    return fd >= 0 && ::ioctl(fd, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
}
bool has_unread_bytes(int fd) { return unread_bytes(fd) > 0; }

// The rank a newcomer closes others up to; none for one that is refused whatever it sends next.
std::optional<Rank> rank_of(FirstHead first) {
    switch (first) {
        case FirstHead::nothing: return Rank::silent;
        case FirstHead::held_back: return Rank::held_back;
        case FirstHead::part: return Rank::under_way;
        case FirstHead::token: return Rank::busy;
        case FirstHead::no_token:
        case FirstHead::tls: return std::nullopt;
    }
    return std::nullopt;
}

Rank silent_rank(const ConnectionState& c) { return c.held_back ? Rank::held_back : Rank::silent; }

std::chrono::steady_clock::rep heard(const ConnectionState& c) { return c.heard.load(std::memory_order_relaxed); }

// Its rank by what it did, bytes found arriving aside.
Rank rank_held(const ConnectionState& c) {
    const Phase phase = c.phase.load(std::memory_order_relaxed);
    if (phase == Phase::told) return Rank::told;
    if (phase == Phase::answering) return Rank::busy;
    return heard(c) != 0 ? Rank::under_way : silent_rank(c);
}

}  // namespace

Connections::Connections(std::size_t cap, Decide decide, std::size_t waiting)
    : cap_(cap),
      waiting_cap_(waiting),
      untrusted_cap_(std::max<std::size_t>(1, cap / 2)),
      spare_(std::max<std::size_t>(1, untrusted_cap_ / 16)),
      decide_(std::move(decide)) {}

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

Connections::Verdict Connections::admit(const std::shared_ptr<ConnectionState>& c, FirstHead first) {
    const bool trusted = first == FirstHead::token;
    std::vector<Outcome> decided;
    {
        std::lock_guard lock(mutex_);
        if (fits(trusted)) {
            take_slot(c, trusted);
            return Verdict::admitted;
        }
        if (stopping_) return Verdict::refused;
        const auto rank = rank_of(first);
        // Its refusal comes now, at no other's cost; the 503 of a cap that only trusted ones hold, else its own.
        if (!rank) return untrusted_.empty() ? Verdict::refused : Verdict::crowded;
        // Even one that finds no place to wait makes room, for those that follow (see spare_).
        if (closing_.size() <= waiting_.size() + spare_) close_for(*rank);
        if (waiting_.size() >= waiting_cap_) {
            const auto taken = first_to_give_up_waiting(*rank);
            if (taken == waiting_.end()) return Verdict::crowded;
            decided.push_back({std::move(taken->c), Verdict::refused, false});
            waiting_.erase(taken);
        } else if (closing_.size() <= waiting_.size() && untrusted_.empty()) {
            return Verdict::refused;  // every slot is held by connections that have shown the token
        }
        waiting_.push_back({c, trusted, *rank, trusted ? 0 : unread_bytes(c->stream.socket().native_handle())});
    }
    decide_all(decided);
    return Verdict::waiting;
}

std::vector<Connections::Candidate> Connections::first_to_give_way(Rank newcomer) {
    // The oldest few of each rank, in one pass over the list.
    constexpr std::size_t ranks = static_cast<std::size_t>(Rank::busy) + 1;
    std::array<std::vector<Candidate>, ranks> oldest;
    for (auto at = untrusted_.begin(); at != untrusted_.end(); ++at) {
        const Rank r = rank_held(*at->c);
        auto& of_rank = oldest[static_cast<std::size_t>(r)];
        if (r <= newcomer && of_rank.size() < max_probed) of_rank.push_back({at, r});
    }
    std::vector<Candidate> few;
    for (const auto& of_rank : oldest)
        for (const auto& candidate : of_rank)
            if (few.size() < max_probed) few.push_back(candidate);
    return few;
}

bool Connections::close_for(Rank newcomer) {
    const auto close = [this](std::list<Untrusted>::iterator victim, bool busy) {
        std::shared_ptr<ConnectionState> c = victim->c;
        closing_.emplace(c.get(), Closing{c, busy});
        untrusted_at_.erase(c.get());
        untrusted_.erase(victim);
        auto executor = c->stream.get_executor();
        boost::asio::post(executor, [this, c = std::move(c)] {
            if (!still_to_close(c)) return;
            c->stop = true;
            boost::system::error_code ignored;
            c->stream.socket().cancel(ignored);  // whatever it waits for ends, and with it the connection
        });
        return true;
    };
    const std::vector<Candidate> few = first_to_give_way(newcomer);
    for (std::size_t probed = 0; probed < max_probed; ++probed) {
        const Candidate* victim = nullptr;
        Rank victim_rank = newcomer;
        for (const Candidate& candidate : few) {
            const Untrusted& u = *candidate.at;
            // One whose bytes were found waiting has not read them since: perhaps the token.
            const Rank r = heard(*u.c) == u.unread_at ? Rank::busy : candidate.rank;
            if (r > newcomer) continue;
            // Of heads under way, the one heard from longest ago, so that a head that grows is kept.
            const bool before = victim == nullptr || r < victim_rank ||
                                (r == Rank::under_way && victim_rank == r && heard(*u.c) < heard(*victim->at->c));
            if (before) victim = &candidate, victim_rank = r;
        }
        if (victim == nullptr) return false;
        if (victim_rank == Rank::busy || !has_unread_bytes(victim->at->fd))
            return close(victim->at, victim_rank == Rank::busy);
        victim->at->unread_at = heard(*victim->at->c);
    }
    // Each of those probed had bytes arriving: one with the token still has the first of them closed for it.
    return newcomer == Rank::busy && !few.empty() && close(few.front().at, true);
}

bool Connections::still_to_close(const std::shared_ptr<ConnectionState>& c) {
    std::vector<Outcome> decided;
    {
        std::lock_guard lock(mutex_);
        const auto closing = closing_.find(c.get());
        if (closing == closing_.end()) return false;  // it showed the token meanwhile
        const int fd = c->stream.socket().native_handle();
        if (stopping_ || closing->second.busy || !has_unread_bytes(fd)) return true;
        // Its first bytes came as it was chosen: it stays, and another closes for the one waiting.
        closing_.erase(c.get());
        auto at = untrusted_.insert(untrusted_.end(), Untrusted{c, fd, c->heard.load(std::memory_order_relaxed)});
        untrusted_at_.emplace(c.get(), at);
        admit_waiting(decided);
    }
    decide_all(decided);
    return false;
}

std::list<Connections::Waiting>::iterator Connections::first_to_give_up_waiting(Rank newcomer) {
    auto taken = waiting_.end();
    for (auto at = waiting_.begin(); at != waiting_.end(); ++at) {
        if (at->trusted) continue;
        // Bytes that came while it waited make it a head under way.
        if (const std::size_t unread = unread_bytes(at->c->stream.socket().native_handle()); unread > at->unread) {
            at->c->hear();
            at->unread = unread;
            at->rank = Rank::under_way;
        }
        // Of those that rank below the newcomer, the lowest, and of those the oldest: a place is not taken from one of
        // the newcomer's own rank, which came first.
        if (at->rank < newcomer && (taken == waiting_.end() || at->rank < taken->rank)) taken = at;
    }
    return taken;
}

void Connections::admit_waiting(std::vector<Outcome>& decided) {
    for (;;) {
        // The highest rank first, trusted ones above all (a slot that fits an untrusted one fits them too), so one
        // that waits for any slot to come free does not take the one closing for a newcomer that ranks above it.
        auto next = waiting_.end();
        for (auto at = waiting_.begin(); at != waiting_.end(); ++at)
            if (fits(at->trusted) && (next == waiting_.end() || at->rank > next->rank)) next = at;
        if (next == waiting_.end()) break;
        take_slot(next->c, next->trusted);
        decided.push_back({std::move(next->c), Verdict::admitted, next->trusted});
        waiting_.erase(next);
    }
    // Each one still waiting has a connection closing for it: one admitted above may have taken another's.
    while (closing_.size() < waiting_.size()) {
        const auto highest = std::max_element(waiting_.begin(), waiting_.end(),
                                              [](const Waiting& a, const Waiting& b) { return a.rank < b.rank; });
        if (close_for(highest->rank)) continue;
        // None that may close for them: the slots of those answering or arriving come free soon.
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
        if (auto at = untrusted_at_.find(&c); at != untrusted_at_.end()) {
            trusted_.emplace(&c, std::move(at->second->c));
            untrusted_.erase(at->second);
            untrusted_at_.erase(at);
        } else if (auto closing = closing_.find(&c); closing != closing_.end() && !stopping_) {
            // Its token came as it was chosen to close: it answers, and another closes for the one waiting.
            trusted_.emplace(&c, std::move(closing->second.c));
            closing_.erase(closing);
        } else {
            return trusted_.contains(&c);
        }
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

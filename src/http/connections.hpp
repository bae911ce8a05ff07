// The open connections of /mcp: an exact cap, counted at accept time, of which connections that have not shown
// the token hold at most half; and the list shutdown walks.
#pragma once

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace tarnwick::http {

struct ConnectionState;

// An untrusted connection keeps its slot this long at least: a client with the token shows it far sooner.
inline constexpr std::chrono::milliseconds untrusted_grace{250};

class Connections {
public:
    using Clock = std::chrono::steady_clock;

    explicit Connections(std::size_t cap);

    // Whether a new connection finds untrusted slots taken: the accept loop then looks for the token in what
    // it already sent, since it would otherwise wait for one of them.
    bool untrusted_full() const;

    enum class Verdict { admitted, refused, later };
    struct Admission {
        Verdict verdict = Verdict::admitted;
        Clock::time_point retry_at{};  // later: when an untrusted slot may be taken
    };
    // Takes a slot for a connection just accepted and not yet served: an untrusted one unless `trusted` (its
    // first head, already here, shows the token). Where untrusted connections hold their half, or every slot
    // is taken, the oldest untrusted connection is closed for it once it has had untrusted_grace to show the
    // token (at once for a trusted one): later until then. Refused when every slot is held by a connection that
    // has shown the token.
    Admission admit(const std::shared_ptr<ConnectionState>& c, bool trusted, Clock::time_point now);
    // c has shown the token; false when it was closed to make room meanwhile.
    bool trust(const ConnectionState& c);
    void remove(const ConnectionState& c);

    // Closes the idle connections and stops the others after their answer; later ones are stopped at once.
    void stop_all();

private:
    struct Untrusted {
        std::shared_ptr<ConnectionState> c;
        Clock::time_point since;
    };
    void close_oldest_untrusted();  // with mutex_ held

    const std::size_t cap_;
    const std::size_t untrusted_cap_;
    mutable std::mutex mutex_;
    std::list<Untrusted> untrusted_;  // oldest first
    std::unordered_map<const ConnectionState*, std::list<Untrusted>::iterator> untrusted_at_;
    std::unordered_map<const ConnectionState*, std::shared_ptr<ConnectionState>> trusted_;
    bool stopping_ = false;
};

}  // namespace tarnwick::http

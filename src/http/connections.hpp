// The open connections of /mcp: an exact cap, counted from accept until the socket is closed, of which
// connections that have not shown the token hold at most half; the few that wait for a slot being freed for
// them; and the list shutdown walks.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tarnwick::http {

struct ConnectionState;

// Accepted connections that wait, beyond the cap, for a slot: one that a closing connection frees for them, or,
// while every untrusted one has a head arriving, the first that comes free. The accept loop never waits for one.
inline constexpr std::size_t max_waiting = 8;

class Connections {
public:
    // crowded: refused because too many wait already, not because every slot is held by a trusted one.
    enum class Verdict { admitted, refused, waiting, crowded };
    // What becomes of a connection that waited: served (trusted: as having shown the token) or refused.
    // Called on no lock, on a thread that is not the connection's own.
    using Decide = std::function<void(const std::shared_ptr<ConnectionState>&, Verdict, bool trusted)>;

    Connections(std::size_t cap, Decide decide);

    // For a connection just accepted and not yet served: admitted to a slot, untrusted unless `trusted` (its
    // first head, already here, shows the token); or waiting while the oldest untrusted connection whose bytes
    // have all been read closes for it (or, when each has bytes waiting, until one leaves), after which `decide`
    // serves it; or refused, when every slot is held by connections that have shown the token; or crowded.
    Verdict admit(const std::shared_ptr<ConnectionState>& c, bool trusted);
    // c has shown the token; false when it was closed to make room meanwhile.
    bool trust(const ConnectionState& c);
    // c's socket is closed: its slot is free.
    void remove(const ConnectionState& c);

    // Closes the idle connections and stops the others after their answer; later ones are stopped at once.
    void stop_all();

private:
    struct Untrusted {
        std::shared_ptr<ConnectionState> c;
        // Taken before it was served, so reading it races with nothing. Closed before it is removed, the number may
        // name another connection for a moment: a probe then only picks another to close.
        int fd;
    };
    struct Waiting {
        std::shared_ptr<ConnectionState> c;
        bool trusted;
    };
    struct Outcome {
        std::shared_ptr<ConnectionState> c;
        Verdict verdict;
        bool trusted;
    };
    // These run with mutex_ held.
    bool fits(bool trusted) const;
    void take_slot(const std::shared_ptr<ConnectionState>& c, bool trusted);
    bool close_untrusted_for(bool trusted);
    void admit_waiting(std::vector<Outcome>& decided);
    void decide_all(std::vector<Outcome>& decided);

    const std::size_t cap_;
    const std::size_t untrusted_cap_;
    const Decide decide_;
    mutable std::mutex mutex_;
    std::list<Untrusted> untrusted_;  // oldest first
    std::unordered_map<const ConnectionState*, std::list<Untrusted>::iterator> untrusted_at_;
    std::unordered_map<const ConnectionState*, std::shared_ptr<ConnectionState>> trusted_;
    std::unordered_set<const ConnectionState*> closing_;  // untrusted ones closed to make room, still open
    std::list<Waiting> waiting_;                          // oldest first; as many as closing_ at most
    bool stopping_ = false;
};

}  // namespace tarnwick::http

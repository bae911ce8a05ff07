// The open connections of /mcp: an exact cap, counted from accept until the socket is closed, of which
// connections that have not shown the token hold at most half; which of those gives way to a newcomer; the few that
// wait for a slot being freed for them; and the list shutdown walks.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

namespace tarnwick::http {

struct ConnectionState;

// Accepted connections that wait, beyond the cap, for a slot: one that a closing connection frees for them, or,
// while no untrusted one may close for them, the first that comes free. The accept loop never waits for one. Fewer
// wait where the descriptor limit leaves less (descriptors::plan_http says how many).
inline constexpr std::size_t max_waiting = 8;

// What a connection had sent when it was accepted, looked at without taking it.
enum class FirstHead {
    nothing,    // no byte yet
    held_back,  // no byte, although the system held the connection back a second for its first bytes
    part,       // part of a request head (or one we would not take)
    token,      // a whole request head with the token
    no_token,   // a whole request head without it: answered 401 whatever follows
    tls,        // a TLS hello: closed whatever follows
};

// Untrusted connections in the order they give way to a newcomer, the first first: `told`, its refusal written,
// only waits for its peer to leave; `held_back` and `silent` have sent nothing; `under_way` has part of a head;
// `busy` is answering a whole head or has bytes waiting unread, perhaps the token. Within a rank the oldest goes
// first. A newcomer chooses among the few that come first in that order, and of heads under way among them the one
// heard from longest ago: a head that grows is kept, while others sending a byte now and then do not make a newer
// head whose next write is yet to come the next to close. It has one closed for it of its own rank or below: what it
// sent ranks it, and one with the token ranks busy.
enum class Rank { told, held_back, silent, under_way, busy };

class Connections {
public:
    // crowded: refused because no place to wait is left to it (or, having shown it is refused, it takes none),
    // not because every slot is held by a trusted one.
    enum class Verdict { admitted, refused, waiting, crowded };
    // What becomes of a connection that waited: served (trusted: as having shown the token) or refused.
    // Called on no lock, on a thread that is not the connection's own.
    using Decide = std::function<void(const std::shared_ptr<ConnectionState>&, Verdict, bool trusted)>;

    // `waiting`: how many may wait for a slot at most.
    Connections(std::size_t cap, Decide decide, std::size_t waiting = max_waiting);

    // For a connection just accepted and not yet served, judged by what it had sent: admitted to a slot, untrusted
    // unless `first` shows the token; or waiting while one that ranks lower closes for it (or, when none may, until
    // a slot comes free), after which `decide` serves it; or refused, when every slot is held by connections that
    // have shown the token; or crowded. Waiting or crowded, it has one closed where one may be (see spare_).
    Verdict admit(const std::shared_ptr<ConnectionState>& c, FirstHead first);
    // c has shown the token; false when it was closed to make room meanwhile. Called on c's own thread.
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
        // What c.heard held when bytes were found waiting unread: busy until it has read them.
        std::chrono::steady_clock::rep unread_at = -1;
    };
    struct Waiting {
        std::shared_ptr<ConnectionState> c;
        bool trusted;
        Rank rank;           // what it gives way to
        std::size_t unread;  // bytes the peer had sent when last looked at: more since is a head that grows
    };
    struct Candidate {
        std::list<Untrusted>::iterator at;
        Rank rank;  // by what it did, bytes found arriving aside
    };
    struct Outcome {
        std::shared_ptr<ConnectionState> c;
        Verdict verdict;
        bool trusted;
    };
    // These run with mutex_ held.
    bool fits(bool trusted) const;
    void take_slot(const std::shared_ptr<ConnectionState>& c, bool trusted);
    bool close_for(Rank newcomer);
    // The few that give way first to such a newcomer, by rank and of a rank the oldest: however many others send
    // bytes meanwhile, none is closed for it before one of these.
    std::vector<Candidate> first_to_give_way(Rank newcomer);
    std::list<Waiting>::iterator first_to_give_up_waiting(Rank newcomer);
    void admit_waiting(std::vector<Outcome>& decided);
    void decide_all(std::vector<Outcome>& decided);
    // On c's own thread, before c is stopped for room: false when it has shown the token or sent bytes since.
    bool still_to_close(const std::shared_ptr<ConnectionState>& c);

    const std::size_t cap_;
    const std::size_t waiting_cap_;
    const std::size_t untrusted_cap_;
    // How many more may be closing than wait for them, closed for newcomers that found no slot, so that room is made
    // as fast as they come however slowly closed ones leave: a sixteenth of the untrusted half, at least one. The
    // slots they free go to those that follow.
    const std::size_t spare_;
    const Decide decide_;
    mutable std::mutex mutex_;
    std::list<Untrusted> untrusted_;  // oldest first
    std::unordered_map<const ConnectionState*, std::list<Untrusted>::iterator> untrusted_at_;
    std::unordered_map<const ConnectionState*, std::shared_ptr<ConnectionState>> trusted_;
    struct Closing {
        std::shared_ptr<ConnectionState> c;
        bool busy;  // chosen although bytes were arriving: bytes that come before it stops do not keep it
    };
    // Untrusted ones closed to make room, still open.
    std::unordered_map<const ConnectionState*, Closing> closing_;
    std::list<Waiting> waiting_;  // oldest first; as many as closing_ at most
    bool stopping_ = false;
};

}  // namespace tarnwick::http

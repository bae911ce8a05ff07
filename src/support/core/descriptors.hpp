// The process's file descriptors as one budget: the connection cap, the tool calls running at once (each with
// what it may open: Forgejo connections, its handle set, files, its thread's wake-up) and the handle sets kept
// idle all come out of the same limit, so that nothing fails for descriptors while the counts stay within it.
// Past it a call waits for its turn instead.
#pragma once

#include <cstddef>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <string>

namespace tarnwick::descriptors {

// Idle connections a handle set keeps (its connection cache): the instance's and a host a download is redirected
// to. The transfer caps its cache at this.
inline constexpr std::size_t kept_connections = 2;
// A handle set's own: the socket pair it wakes its wait with.
inline constexpr std::size_t per_handle_set = 2;
// What one running tool call may hold, counted as if all at once: its handle set with the connections it keeps and
// one being made, the resolver's socket pair, a download target or upload file, keys.json's lock and a file written
// beside it.
inline constexpr std::size_t per_call = per_handle_set + kept_connections + 1 + 2 + 1 + 2;
// A thread of the tool-call pool keeps its wake-up descriptor for as long as it lives.
inline constexpr std::size_t per_thread = 1;
// The reading of standard input, which moves between the pool's threads: the thread it runs on is all it holds.
inline constexpr std::size_t per_reader = 0;
// An idle handle set: its socket pair and the connections it keeps.
inline constexpr std::size_t per_idle_handle_set = per_handle_set + kept_connections;
// Handle sets kept idle at most, with their connections: twice what the tool-call pool runs at once (four threads
// a processor), so that a burst of calls beyond the pool leaves no more behind than the pool keeps busy.
std::size_t idle_handle_sets_kept();
// The standard three, the log, and descriptors that libraries open for a moment (random devices, /proc reads).
inline constexpr std::size_t process_reserve = 12;
// An event loop's own: its poller, its wake-up and its timer.
inline constexpr std::size_t per_event_loop = 3;

// What one tool call holds at once at most, found by running the calls that open the most at each limit (a token
// refresh before a download redirected to another host, an upload, over plain HTTP and TLS): its thread's wake-up
// and what a refresh holds while the name of its token endpoint is resolved (keys.json's lock, its request's handle
// set, the resolver's socket pair and a file or socket the resolver reads). No other moment of a call holds more: a
// keys.json read, its write-back (the file read again, the file written beside it, its folder, one at a time) or a
// download's part file come with the lock or a handle set alone; a download redirected to another host holds its
// set, the instance's connection and the other host's (or, while its name is resolved, the resolver's pair and
// file), and then the part file. A handle set is the exchange's alone and given back as it ends, and a set given
// back beyond the budget closes: where the budget holds one call, no set is kept idle beside it. per_call, which the
// budget counts, is larger: all that a call may open over its run.
inline constexpr std::size_t standard_descriptors = 3;
inline constexpr std::size_t call_at_most = per_thread + 1 + per_handle_set + 2 + 1;
// Over stdio: the watcher's wake-up and the thread of the reading beside the call.
inline constexpr std::size_t stdio_floor = standard_descriptors + 1 + per_thread + call_at_most;
// Over HTTP, what the process holds itself beside an event loop's: the standard three, the signal pipe, the
// listening socket and the connection that the accept loop is judging.
inline constexpr std::size_t http_own = standard_descriptors + 2 + 1 + 1;
// Connections at the least: with two, the one that those without the token may hold leaves one to a client with
// it, however many others come.
inline constexpr std::size_t least_connections = 2;
// Over HTTP: one event loop, the process's own, the fewest connections and one call.
inline constexpr std::size_t http_floor = http_own + per_event_loop + least_connections + call_at_most;

// How the descriptor limit is shared out; counts, not descriptors, where the name says so.
struct Plan {
    std::optional<std::size_t> limit;  // nullopt: the system sets none
    std::size_t event_loops = 1;       // HTTP only
    std::size_t connections = 0;       // the HTTP connection cap
    std::size_t admitting = 0;         // HTTP only: accepted connections beyond the cap, waiting for a slot
    std::size_t calls = 0;             // descriptors for tool calls, the pool's threads and idle handle sets
    std::size_t floor = 0;             // the smallest limit the transport serves at
};

// Over HTTP: the process's own; an event loop for every 64 descriptors, up to `io_threads`; the listening socket
// and the connection being judged; half the limit for connections (16 to 1024) and the `waiting` ones beyond them
// that wait for a slot; and the rest for calls, at least one call and its thread. Where the limit leaves less than
// those connections and `waiting` beside the process's own and one call's call_at_most, the connections and those
// that wait share what it leaves: a fifth of it, up to `waiting`, for those that wait, so that one call always has
// its descriptors however many connections are open. Below least_connections it does not serve (the floor).
Plan plan_http(std::optional<std::size_t> limit, unsigned io_threads, std::size_t waiting);
// Over stdio: the process's own and the watcher's wake-up; the rest for calls, at least one call and its thread
// and the thread of the reading.
Plan plan_stdio(std::optional<std::size_t> limit);
// The tool calls that run at once within the plan's descriptors, each with its thread (over stdio one of them may
// run on the thread of the reading); Budget::unlimited without a limit.
std::size_t calls_at_once(const Plan& plan);
// The plan in the words of the start-up log line's fields.
std::string calls_text(const Plan& plan);
std::string at_once_text(const Plan& plan);

// A count of descriptors that work takes before it opens them and gives back once they are closed.
class Budget {
public:
    static constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max();
    explicit Budget(std::size_t total = unlimited) : total_(total) {}
    Budget(const Budget&) = delete;
    Budget& operator=(const Budget&) = delete;

    // Takes `n` when they are left; when they are not, first asks the reclaimer to close what it keeps idle, as
    // much as is short.
    bool try_take(std::size_t n);
    // The same without asking the reclaimer: for callers that hold what it would close.
    bool try_take_kept(std::size_t n);
    void give(std::size_t n) noexcept;
    // Sets the total: once, before anything is taken.
    void reset(std::size_t total);
    std::size_t taken() const;
    std::size_t total() const;

    // Closes up to `wanted` descriptors' worth of what it keeps idle (giving them back here); called outside
    // this budget's lock.
    using Reclaimer = std::function<void(std::size_t wanted)>;
    void set_reclaimer(Reclaimer reclaimer);

private:
    mutable std::mutex mutex_;
    std::size_t total_;
    std::size_t taken_ = 0;
    Reclaimer reclaimer_;
};

// The budget of tool calls, their threads and the idle handle sets, shared by the pool and the HTTP client;
// unlimited until serve sets it.
Budget& calls();

}  // namespace tarnwick::descriptors

#include "support/net/transfer.hpp"

#include <curl/curl.h>
#include <poll.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "support/core/descriptors.hpp"
#include "support/core/limits.hpp"
#include "support/core/texts/http_client.hpp"
#include "support/net/cancel.hpp"
#include "support/url/url.hpp"

namespace tarnwick::net::detail {

namespace {

namespace txt = texts::http_client;

// Process-wide DNS and TLS-session cache shared by every handle. Connections are not shared here: libcurl
// does not support one connection cache used by concurrent threads, so each multi handle keeps its own.
class Share {
public:
    Share() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        share_ = curl_share_init();
        if (share_ == nullptr) return;
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Share::lock);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Share::unlock);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    CURLSH* get() const noexcept { return share_; }

private:
    static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Share*>(self)->mutexes_[index(data)].lock();
    }
    static void unlock(CURL*, curl_lock_data data, void* self) {
        static_cast<Share*>(self)->mutexes_[index(data)].unlock();
    }
    static std::size_t index(curl_lock_data data) noexcept {
        const auto i = static_cast<std::size_t>(data);
        return i < CURL_LOCK_DATA_LAST ? i : 0;
    }

    CURLSH* share_ = nullptr;
    std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

Share& share() {
    // Never destroyed: handles of threads that end after static destruction still point at it.
    static Share* instance = new Share();
    return *instance;
}

using HeaderList = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept;
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept;
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) noexcept;
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) noexcept;
int on_seek(void* user, curl_off_t offset, int origin) noexcept;

using SteadyClock = std::chrono::steady_clock;

// The sockets and the timer curl asks this thread's multi handle to wait for.
struct Waits {
    std::vector<pollfd> sockets;  // curl's, with the events it waits for
    std::optional<SteadyClock::time_point> deadline;  // when curl wants to be called without an event
};

// One transfer has at most a resolver's socket and two connection attempts at a time; room is kept for more.
constexpr std::size_t max_sockets = 8;

int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) noexcept;
int on_timer(CURLM*, long timeout_ms, void* user) noexcept;

// Handles kept for their connections, with what every request on them shares: set once, when they are made.
// The header list of the last request stays with them while the next one sends the same headers.
struct HandleSet {
    CURL* handle = nullptr;
    CURLM* multi = nullptr;  // runs the handle, so that the wait is ours and can watch more than curl's sockets
    Waits waits;
    HeaderList headers{nullptr, &curl_slist_free_all};
    std::vector<Header> sent;  // what `headers` was built from
    bool sent_with_body = false;
    bool plain_get = false;  // the last request was a GET without a body

    ~HandleSet() {
        if (multi != nullptr) curl_multi_cleanup(multi);
        if (handle != nullptr) curl_easy_cleanup(handle);
    }
};

// The trust that OpenSSL's own variables name, read once: libcurl sets its own bundle path, which they would not
// change. Unset or empty: the system store.
struct Trust {
    std::string file, dir;
};

const Trust& trust() {
    static const Trust named = [] {
        const auto value = [](const char* name) {
            const char* v = std::getenv(name);
            return std::string(v != nullptr ? v : "");
        };
        return Trust{value("SSL_CERT_FILE"), value("SSL_CERT_DIR")};
    }();
    return named;
}

void set_shared_options(CURL* h, CURLSH* shared) {
    curl_easy_setopt(h, CURLOPT_SHARE, shared);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    if (const Trust& t = trust(); !t.file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, t.file.c_str());
    if (const Trust& t = trust(); !t.dir.empty()) curl_easy_setopt(h, CURLOPT_CAPATH, t.dir.c_str());
}

std::unique_ptr<HandleSet> new_handle_set(const std::string& url) {
    CURLSH* shared = share().get();
    auto set = std::make_unique<HandleSet>();
    if (shared != nullptr) set->handle = curl_easy_init();
    if (set->handle != nullptr) set->multi = curl_multi_init();
    if (set->multi == nullptr) throw TransportError(FailureKind::send, url, std::string(txt::no_handle));
    set_shared_options(set->handle, shared);
    set->waits.sockets.reserve(max_sockets);
    curl_multi_setopt(set->multi, CURLMOPT_SOCKETFUNCTION, &on_socket);
    curl_multi_setopt(set->multi, CURLMOPT_SOCKETDATA, &set->waits);
    curl_multi_setopt(set->multi, CURLMOPT_TIMERFUNCTION, &on_timer);
    curl_multi_setopt(set->multi, CURLMOPT_TIMERDATA, &set->waits);
    // What the descriptor budget counts for the set, running or idle.
    curl_multi_setopt(set->multi, CURLMOPT_MAXCONNECTS, static_cast<long>(descriptors::kept_connections));
    return set;
}

// Handle sets that no exchange uses now. An exchange takes the one given back last, so calls that follow each
// other reuse its connection whichever thread runs them, and overlapping ones each have their own: a handle
// and its connection cache are never used by two threads at once, which is what libcurl requires. The sets kept
// count in the descriptor budget of calls, which closes the oldest of them when a call needs their room.
class IdleHandleSets {
public:
    IdleHandleSets() {
        descriptors::calls().set_reclaimer([this](std::size_t wanted) { close_oldest(wanted); });
    }
    std::unique_ptr<HandleSet> take() {
        std::unique_ptr<HandleSet> taken;
        {
            std::lock_guard lock(mutex_);
            if (idle_.empty()) return nullptr;
            taken = std::move(idle_.back());
            idle_.pop_back();
        }
        // The call that takes it holds its descriptors in its own share now.
        descriptors::calls().give(descriptors::per_idle_handle_set);
        return taken;
    }
    void give_back(std::unique_ptr<HandleSet> set) noexcept {
        // Only as many as the budget leaves room for: what it would close is what we hold, so it is not asked.
        if (!descriptors::calls().try_take_kept(descriptors::per_idle_handle_set)) return;
        try {
            std::lock_guard lock(mutex_);
            // A burst of calls beyond the pool leaves no more sets, and their connections' descriptors, than the
            // pool keeps busy; the rest close here, outside the lock once `set` goes.
            if (idle_.size() < max_idle_) {
                idle_.push_back(std::move(set));
                return;
            }
        } catch (...) {
            // No room to keep it: the set and its connections close instead.
        }
        descriptors::calls().give(descriptors::per_idle_handle_set);
    }

private:
    // Closes the sets given back longest ago, enough of them for `wanted` descriptors, outside the lock.
    void close_oldest(std::size_t wanted) noexcept {
        std::vector<std::unique_ptr<HandleSet>> closing;
        try {
            std::lock_guard lock(mutex_);
            const std::size_t count = std::min(idle_.size(), (wanted + descriptors::per_idle_handle_set - 1) /
                                                                 descriptors::per_idle_handle_set);
            closing.reserve(count);
            for (std::size_t i = 0; i < count; ++i) closing.push_back(std::move(idle_[i]));
            idle_.erase(idle_.begin(), idle_.begin() + static_cast<std::ptrdiff_t>(count));
        } catch (const std::bad_alloc&) {
            // No room to list them: none closes now, and the call waits for descriptors as when none were idle.
            return;
        }
        const std::size_t closed = closing.size();
        closing.clear();
        descriptors::calls().give(closed * descriptors::per_idle_handle_set);
    }

    // Twice what the tool-call pool runs at once (four threads a processor).
    const std::size_t max_idle_ = std::max<std::size_t>(64, 8 * std::thread::hardware_concurrency());
    std::mutex mutex_;
    std::vector<std::unique_ptr<HandleSet>> idle_;
};

IdleHandleSets& idle_handle_sets() {
    // Never destroyed: a thread may still give a set back while static objects are destroyed.
    static IdleHandleSets* instance = new IdleHandleSets();
    return *instance;
}

// The handle set of one exchange, this thread's alone until it is given back.
class HandleLease {
public:
    explicit HandleLease(const std::string& url) : set_(idle_handle_sets().take()) {
        if (!set_) set_ = new_handle_set(url);
    }
    ~HandleLease() { idle_handle_sets().give_back(std::move(set_)); }
    HandleLease(const HandleLease&) = delete;
    HandleLease& operator=(const HandleLease&) = delete;
    HandleSet& operator*() const noexcept { return *set_; }

private:
    std::unique_ptr<HandleSet> set_;
};

bool has_header(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& h : headers)
        if (same_name(h.name, name)) return true;
    return false;
}

HeaderList header_list(const Exchange& x, bool sends_body) {
    HeaderList list(nullptr, &curl_slist_free_all);
    auto add = [&list](const std::string& line) {
        curl_slist* grown = curl_slist_append(list.get(), line.c_str());
        if (grown == nullptr) throw std::bad_alloc();
        list.release();
        list.reset(grown);
    };
    for (const auto& h : *x.headers)
        add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);  // "Name;" is curl's form of an empty value
    // A bare "Name:" tells curl to leave out a header it would otherwise add on its own.
    if (!has_header(*x.headers, "Expect")) add("Expect:");
    if (sends_body && !has_header(*x.headers, "Content-Type")) add("Content-Type:");
    return list;
}

bool same_headers(const std::vector<Header>& a, const std::vector<Header>& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const Header& x, const Header& y) { return x.name == y.name && x.value == y.value; });
}

// The header list of this request on the set's handle, built anew only when its headers differ.
curl_slist* headers_for(HandleSet& slot, const Exchange& x, bool sends_body) {
    if (!slot.headers || slot.sent_with_body != sends_body || !same_headers(slot.sent, *x.headers)) {
        slot.headers.reset();
        slot.sent.clear();
        slot.headers = header_list(x, sends_body);
        slot.sent = *x.headers;
        slot.sent_with_body = sends_body;
    }
    return slot.headers.get();
}

struct Collector {
    Response response;
    bool headers_done = false;  // the final response's header block has ended
    BodySink* sink = nullptr;
    bool offered = false;             // the sink has been asked about this answer
    std::exception_ptr sink_failure;  // what the sink threw, rethrown once curl has stopped
    SteadyClock::time_point last_moved = SteadyClock::now();  // the last byte received or sent
    curl_off_t sent = 0;
    std::chrono::milliseconds silence{};
    std::optional<std::chrono::milliseconds> head;  // the silence allowed before the answer's first byte
    bool answering = false;                         // a byte of the answer has arrived
    bool stalled = false;
    BodySource* source = nullptr;
    std::exception_ptr source_failure;  // what the body source threw, rethrown once curl has stopped
    bool too_large = false;  // a body held in memory was announced or grew past the limit
    std::size_t sunk = 0;    // bytes the sink has taken
    bool reads_body = true;  // false for HEAD, whose Content-Length announces nothing to read
    bool cancelled = false;  // the call that made the request was cancelled meanwhile
};

// A body read whole stops at the limit before the rest is read: at its announced length, else as it arrives. The
// announced length is also made room for at once, so the body never grows by copies.
bool room_for_body(Collector& c, bool announced, std::size_t more) noexcept {
    // A sink that may yet let go of its body is judged once a piece is in: the piece may be what lets it go.
    if (c.response.streamed && c.sink->holding() != BodySink::Holding::whole) return true;
    const std::size_t held = c.response.streamed ? c.sunk : c.response.body.size();
    if (more > limits::max_answer_bytes - std::min(held, limits::max_answer_bytes)) {
        c.too_large = true;
        return false;
    }
    if (announced && !c.response.streamed) {
        try {
            c.response.body.reserve(more);
        } catch (const std::bad_alloc&) {
            return false;
        }
    }
    return true;
}

// A sink still holding what it took is stopped once that passed the limit, by the piece just taken.
bool held_past_limit(Collector& c) noexcept {
    if (c.sink->holding() != BodySink::Holding::so_far || c.sunk <= limits::max_answer_bytes) return false;
    c.too_large = true;
    return true;
}

// The answer's Content-Length, when it gives one as a number.
std::optional<std::size_t> announced_length(const std::vector<Header>& headers) {
    for (const auto& h : headers) {
        if (!same_name(h.name, "Content-Length")) continue;
        std::size_t n = 0;
        const auto [end, ec] = std::from_chars(h.value.data(), h.value.data() + h.value.size(), n);
        if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::size_t>::max();
        if (ec != std::errc() || end != h.value.data() + h.value.size()) return std::nullopt;
        return n;
    }
    return std::nullopt;
}

// Asks the sink once per answer; curl turns a short count from a callback into an aborted transfer.
bool offer_body(Collector& c) noexcept {
    if (c.offered || c.sink == nullptr) return true;
    c.offered = true;
    try {
        c.response.streamed = c.sink->accept(c.response.status, c.response.headers);
    } catch (...) {
        c.sink_failure = std::current_exception();
        return false;
    }
    return true;
}

std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& c = *static_cast<Collector*>(user);
    c.last_moved = SteadyClock::now();
    c.answering = true;
    std::string_view line(data, size * count);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    try {
        if (line.starts_with("HTTP/")) {
            // Each status line starts a new header block: interim 1xx answers are forgotten.
            c.response.headers.clear();
            c.headers_done = false;
            const auto blank = line.find(' ');
            c.response.status = blank == std::string_view::npos ? 0 : std::atol(std::string(line.substr(blank + 1, 3)).c_str());
        } else if (line.empty()) {
            c.headers_done = c.response.status >= 200;
            if (c.headers_done && !offer_body(c)) return 0;
            if (c.headers_done && c.reads_body)
                if (const auto length = announced_length(c.response.headers); length && !room_for_body(c, true, *length))
                    return 0;
        } else if ((line.front() == ' ' || line.front() == '\t') && !c.response.headers.empty()) {
            auto& value = c.response.headers.back().value;  // obsolete line folding continues the last value
            value += ' ';
            value += trim_blanks(line);
        } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
            c.response.headers.push_back({std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1)))});
        }
    } catch (const std::bad_alloc&) {
        return 0;  // curl turns a short count into a write error
    }
    return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) noexcept {
    auto& c = *static_cast<Collector*>(user);
    c.last_moved = SteadyClock::now();
    if (!offer_body(c) || !room_for_body(c, false, size * count)) return 0;
    try {
        if (c.response.streamed) {
            c.sink->write(std::string_view(data, size * count));
            c.sunk += size * count;
            c.last_moved = SteadyClock::now();  // a target that was slow to take the bytes is not the peer's silence
            if (held_past_limit(c)) return 0;
        } else {
            c.response.body.append(data, size * count);
        }
    } catch (const std::bad_alloc&) {
        return 0;
    } catch (...) {
        c.sink_failure = std::current_exception();
        return 0;
    }
    return size * count;
}

// The silence that ends the transfer now: a peer that prepares its answer may take longer to start it.
std::chrono::milliseconds silence_limit(const Collector& c) noexcept {
    return !c.answering && c.head ? *c.head : c.silence;
}

// Called about once a second whatever moves; ends a transfer that has been silent too long.
// True, and told to the collector, once nothing has moved for the silence limit.
bool stalled_now(Collector& c, SteadyClock::time_point now) noexcept {
    if (now - c.last_moved < silence_limit(c)) return false;
    c.stalled = true;
    return true;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t sent) noexcept {
    auto& c = *static_cast<Collector*>(user);
    const auto now = SteadyClock::now();
    if (sent != c.sent) {
        c.sent = sent;
        c.last_moved = now;
        return 0;
    }
    return stalled_now(c, now) ? 1 : 0;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) noexcept {
    auto& c = *static_cast<Collector*>(user);
    try {
        return c.source->read(buffer, size * count);
    } catch (...) {
        c.source_failure = std::current_exception();
        return CURL_READFUNC_ABORT;
    }
}

// curl sends a body again from its start when a reused connection turns out closed; nothing else seeks.
int on_seek(void* user, curl_off_t offset, int origin) noexcept {
    auto& c = *static_cast<Collector*>(user);
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    try {
        c.source->rewind();
    } catch (...) {
        c.source_failure = std::current_exception();
        return CURL_SEEKFUNC_FAIL;
    }
    return CURL_SEEKFUNC_OK;
}

int on_socket(CURL*, curl_socket_t s, int what, void* user, void*) noexcept {
    auto& sockets = static_cast<Waits*>(user)->sockets;
    const auto it = std::find_if(sockets.begin(), sockets.end(), [s](const pollfd& p) { return p.fd == s; });
    if (what == CURL_POLL_REMOVE) {
        if (it != sockets.end()) sockets.erase(it);
        return 0;
    }
    const auto events = static_cast<short>(((what & CURL_POLL_IN) != 0 ? POLLIN : 0) |
                                           ((what & CURL_POLL_OUT) != 0 ? POLLOUT : 0));
    if (it != sockets.end()) {
        it->events = events;
        return 0;
    }
    try {
        sockets.push_back({s, events, 0});
    } catch (const std::bad_alloc&) {
        return -1;  // curl ends the transfer
    }
    return 0;
}

int on_timer(CURLM*, long timeout_ms, void* user) noexcept {
    auto& deadline = static_cast<Waits*>(user)->deadline;
    if (timeout_ms < 0) deadline.reset();
    else deadline = SteadyClock::now() + std::chrono::milliseconds(timeout_ms);
    return 0;
}

// Runs the handle's transfer on the thread's multi handle to its end, polling the call's cancellation beside
// curl's sockets. Returns the transfer's result; a stall or a cancellation is told through the collector.
CURLcode run_transfer(HandleSet& slot, Collector& c, std::string_view url) {
    CURLM* multi = slot.multi;
    Waits& waits = slot.waits;
    if (CURLMcode mc = curl_multi_add_handle(multi, slot.handle); mc != CURLM_OK)
        throw TransportError(FailureKind::send, std::string(url), curl_multi_strerror(mc));
    struct Remove {
        CURLM* multi;
        CURL* handle;
        ~Remove() { curl_multi_remove_handle(multi, handle); }
    } remove{multi, slot.handle};

    int running = 1;
    CURLMcode mc = CURLM_OK;
    std::array<pollfd, max_sockets + 1> fds{};
    while (running > 0 && mc == CURLM_OK) {
        // While data flows curl asks to be run again at once, so the loop may not reach the poll for long.
        if (current_call_cancelled()) {
            c.cancelled = true;
            return CURLE_ABORTED_BY_CALLBACK;
        }
        auto now = SteadyClock::now();
        if (waits.deadline && *waits.deadline <= now) {
            waits.deadline.reset();  // a timer fires once; curl sets the next one while it runs
            mc = curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
            continue;
        }
        // At most a second between looks at the silence, as curl's own progress meter would.
        auto wait = std::chrono::milliseconds(1000);
        if (waits.deadline)
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*waits.deadline - now));
        const std::size_t own = std::min(waits.sockets.size(), max_sockets);
        std::copy_n(waits.sockets.begin(), own, fds.begin());
        const int wake = cancel_wake_fd();
        if (wake >= 0) fds[own] = {wake, POLLIN, 0};
        const int ready = ::poll(fds.data(), own + (wake >= 0 ? 1 : 0), static_cast<int>(wait.count()));
        if (ready < 0) {
            if (errno == EINTR) continue;
            throw TransportError(FailureKind::send, std::string(url), std::system_category().message(errno));
        }
        bool moved = false;
        for (std::size_t i = 0; i < own && mc == CURLM_OK; ++i) {
            const short got = fds[i].revents;
            if (got == 0) continue;
            moved = true;
            const int mask = ((got & (POLLIN | POLLHUP)) != 0 ? CURL_CSELECT_IN : 0) |
                             ((got & POLLOUT) != 0 ? CURL_CSELECT_OUT : 0) |
                             ((got & (POLLERR | POLLNVAL)) != 0 ? CURL_CSELECT_ERR : 0);
            mc = curl_multi_socket_action(multi, fds[i].fd, mask, &running);
        }
        if (!moved && stalled_now(c, SteadyClock::now())) return CURLE_ABORTED_BY_CALLBACK;
    }
    if (mc != CURLM_OK) throw TransportError(FailureKind::send, std::string(url), curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == slot.handle) return msg->data.result;
    return CURLE_OK;
}

std::string stalled_text(std::chrono::milliseconds silence) {
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(silence).count();
    return std::string(txt::stalled_head) + std::to_string(seconds) + std::string(txt::stalled_tail);
}

FailureKind classify(CURLcode code, bool headers_done) {
    if (code == CURLE_BAD_CONTENT_ENCODING) return FailureKind::decode;
    if (code == CURLE_URL_MALFORMAT) return FailureKind::builder;
    return headers_done ? FailureKind::body : FailureKind::send;
}

// A body read while it is sent, from its first byte, its length announced in Content-Length.
void set_source(CURL* h, BodySource& source, Collector& c) {
    source.rewind();
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(source.size()));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &on_read);
    curl_easy_setopt(h, CURLOPT_READDATA, &c);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, &on_seek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &c);
}

std::size_t no_bytes(char*, std::size_t, std::size_t, void*) noexcept { return 0; }

// Undoes set_source for the next request on the handle: nothing may point at an earlier request's collector,
// and curl's default reader would read standard input.
void clear_source(CURL* h) {
    curl_easy_setopt(h, CURLOPT_READFUNCTION, &no_bytes);
    curl_easy_setopt(h, CURLOPT_READDATA, nullptr);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, nullptr);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, nullptr);
}

}  // namespace

bool same_name(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char ch) { return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

Response perform(const Exchange& x) {
    if (current_call_cancelled())
        throw TransportError(FailureKind::send, x.url, std::string(txt::cancelled));
    const HandleLease lease(x.url);
    HandleSet& slot = *lease;
    CURL* h = slot.handle;
    const bool sends_body = x.body->has_value() || x.source != nullptr || x.method == "POST" || x.method == "PUT";
    const std::string_view body = x.body->has_value() ? std::string_view(**x.body) : std::string_view();
    curl_slist* headers = headers_for(slot, x, sends_body);
    Collector collected;
    collected.sink = x.sink;
    collected.silence = x.limits.silence;
    collected.head = x.limits.head;
    collected.source = x.source;
    collected.reads_body = x.method != "HEAD";
    std::array<char, CURL_ERROR_SIZE> error{};

    curl_easy_setopt(h, CURLOPT_URL, x.url.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error.data());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &collected);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &collected);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(x.limits.connect.count()));
    // 0 is curl's "no limit"; a limit already used up still gets a moment, so curl reports it as a timeout.
    const long total_ms = x.limits.total ? std::max(1L, static_cast<long>(x.limits.total->count())) : 0L;
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, total_ms);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &collected);

    // What the last request on this handle set for its method is undone first, unless it was a plain GET:
    // its body (setting that makes the method POST, so it goes before the GET), a custom method, no body.
    const bool plain_get = x.method == "GET" && !sends_body;
    if (!plain_get || !slot.plain_get) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, nullptr);
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{-1});
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        clear_source(h);
    }
    slot.plain_get = plain_get;
    if (x.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (!plain_get) {
        if (x.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, x.method.c_str());
        if (x.source != nullptr) {
            set_source(h, *x.source, collected);
        } else if (sends_body) {
            curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        }
    }

    const CURLcode code = run_transfer(slot, collected, x.url);
    // The handle outlives this call; leave it no buffer of ours to write an error into.
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    if (collected.sink_failure) std::rethrow_exception(collected.sink_failure);
    if (collected.source_failure) std::rethrow_exception(collected.source_failure);
    if (collected.too_large) throw TransportError(FailureKind::too_large, x.url, {});
    if (code != CURLE_OK) {
        // libcurl's message may quote the proxy setting, password and all; it is only ever shown on standard error.
        std::string said = url::redacted_within(error.data());
        std::string detail = collected.cancelled ? std::string(txt::cancelled)
                             : collected.stalled ? stalled_text(silence_limit(collected))
                             : !said.empty()     ? said
                                                 : std::string(curl_easy_strerror(code));
        throw TransportError(classify(code, collected.headers_done), x.url, std::move(detail))
            .with_curl_reason({code, curl_easy_strerror(code), std::move(said)});
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 0) collected.response.status = status;
    return std::move(collected.response);
}

}  // namespace tarnwick::net::detail

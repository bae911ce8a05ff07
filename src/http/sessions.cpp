/*
 * Keeps the HTTP transport's MCP sessions in a table guarded by one mutex and wakes each session's
 * event streams from any thread. A StreamSignal queues messages and a close flag for one stream
 * coroutine and cancels its timer to wake it. Inline and direct modes let an answer skip that
 * queue. An HttpSession serialises messages into its mcp::Session and tracks its standalone
 * streams and idleness. SessionStore creates, finds, closes, evicts and reaps sessions, closing
 * them outside its lock.
 */
#include "http/sessions.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <boost/asio/post.hpp>
#include <openssl/rand.h>

#include "http/sse.hpp"
#include "mcp/answer_write.hpp"
#include "support/core/error.hpp"
#include "support/core/limits.hpp"
#include "support/core/texts/http.hpp"
#include "support/core/texts/mcp.hpp"
#include "support/platform/memory.hpp"

namespace tarnwick::http {
namespace {

static_assert(texts::http::session_busy.ends_with(texts::session_busy), "one bound, said the same on both transports");

}  // namespace

void StreamSignal::begin_inline() {
    // The thread id is stored before the flag, so a push from another thread can never match it
    // while inline_ is set.
    inline_thread_ = std::this_thread::get_id();
    inline_ = true;
}

// Returns at most one message, the first pushed on the inline thread; any later pushes went to the
// queue.
std::optional<StreamSignal::Message> StreamSignal::end_inline() {
    inline_ = false;
    return std::exchange(at_once_, std::nullopt);
}

void StreamSignal::push(std::string message, mcp::Room room) {
    // Only the first push on the inline thread is kept aside; a second, or any push from another
    // thread, takes the locked path below.
    if (std::this_thread::get_id() == inline_thread_ && inline_ && !at_once_) {
        at_once_ = Message{std::move(message), std::move(room)};
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // A direct write that reports true has dealt with the message (sent, partly sent or
        // failed), so it is not queued as well.
        const bool direct = direct_socket_ && write_direct(message, room);
        if (!direct) messages_.push_back({std::move(message), std::move(room)});
    }
    // Woken even after a direct write, so the stream's coroutine calls end_direct and sees what
    // became of the message.
    wake();
}

void StreamSignal::allow_direct(boost::asio::ip::tcp::socket& socket, std::string head) {
    if (!socket.non_blocking()) {  // a full send buffer must not hold the pushing thread
        boost::system::error_code ignored;
        socket.non_blocking(true, ignored);
    }
    std::lock_guard lock(mutex_);
    direct_socket_ = &socket;
    direct_head_ = std::move(head);
    // Clears the outcome of any earlier direct window, so end_direct reports only this one.
    direct_ = {};
}

StreamSignal::Direct StreamSignal::end_direct() {
    std::lock_guard lock(mutex_);
    direct_socket_ = nullptr;
    // Leaves direct writes off for good until the next allow_direct.
    return std::exchange(direct_, {});
}

bool StreamSignal::write_direct(std::string& message, mcp::Room& room) {
    std::string& head = direct_head_;
    sse::finish_event_answer_head(head, message.size());
    const std::array<boost::asio::const_buffer, 3> buffers{boost::asio::buffer(head), boost::asio::buffer(message),
                                                           boost::asio::buffer(sse::event_end)};
    const std::size_t total = boost::asio::buffer_size(buffers);
    // The pointer is cleared before the size check, so only the first push of the window gets a
    // try; even a too-large message ends direct writing and later pushes are queued.
    auto* const socket = std::exchange(direct_socket_, nullptr);  // one try; whatever is left is the stream thread's
    // A large answer gains little from it, and what a short write leaves is copied.
    if (total > mcp::small_answer_bytes) return false;
    mcp::AnswerWrite answer(buffers, room, message);
    boost::system::error_code ec;
    const std::size_t sent = socket->send(answer.last(), 0, ec);
    // Nothing went out, so returning false queues the message for the stream thread as usual.
    const bool blocked = ec == boost::asio::error::would_block || ec == boost::asio::error::try_again;
    if (blocked) return false;
    // Returning true drops the message; the failed outcome tells the stream thread to give up on
    // the socket.
    if (ec) {
        direct_.outcome = Direct::Outcome::failed;
        return true;
    }
    if (sent == total) {
        direct_.outcome = Direct::Outcome::whole;
        return true;
    }
    // The unsent tail of head, message and event end is kept: with total 300 and sent 120, rest
    // holds the last 180 bytes.
    direct_.outcome = Direct::Outcome::part;
    std::string& rest = direct_.rest;
    rest.reserve(total);
    rest.append(head).append(message).append(sse::event_end);
    rest.erase(0, sent);
    return true;
}

void StreamSignal::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    wake();
}

StreamSignal::Pending StreamSignal::take() {
    std::lock_guard lock(mutex_);
    Pending out;
    // Swapping hands over the whole queue at once and leaves it empty for later pushes.
    out.messages.swap(messages_);
    out.closed = closed_;
    return out;
}

void StreamSignal::wake() {
    // Cancelling on the timer's own executor orders the wake-up after the waiter's check.
    boost::asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
}

HttpSession::HttpSession(std::string id, std::shared_ptr<const server::ForgejoServer> server, mcp::Spawn spawn)
    : id_(std::move(id)),
      session_(std::move(server), std::move(spawn)),
      last_seen_(Clock::now().time_since_epoch().count()) {}

void HttpSession::touch() { last_seen_.store(Clock::now().time_since_epoch().count()); }

bool HttpSession::handle(nlohmann::json message, mcp::Reply reply, std::size_t text_size) {
    // Touched before the lock, so a message waiting behind another still counts as activity.
    touch();
    std::lock_guard lock(handle_mutex_);
    // Only tool calls wait for an answer; under the lock, no other call can take the room meanwhile.
    if (mcp::classify(message) == mcp::MessageKind::request && message["method"] == "tools/call" && session_.full())
        return false;
    session_.handle(std::move(message), std::move(reply), text_size);
    return true;
}

bool HttpSession::attach(const std::shared_ptr<StreamSignal>& stream) {
    std::lock_guard lock(streams_mutex_);
    if (closed_) return false;
    // Streams that have already died are pruned here, so the list stays short without a separate
    // sweep.
    std::erase_if(streams_, [](const auto& w) { return w.expired(); });
    streams_.push_back(stream);
    return true;
}

void HttpSession::detach(const StreamSignal* stream) {
    std::lock_guard lock(streams_mutex_);
    std::erase_if(streams_, [stream](const auto& w) {
        auto s = w.lock();
        return !s || s.get() == stream;
    });
}

void HttpSession::close() {
    end_streams();
    session_.close();
}

void HttpSession::end_streams() {
    std::vector<std::weak_ptr<StreamSignal>> streams;
    {
        std::lock_guard lock(streams_mutex_);
        // Setting closed_ here makes every later attach fail, so no stream can join after the
        // streams were ended.
        closed_ = true;
        streams.swap(streams_);
    }
    // Streams are closed outside the lock, since close posts work and takes the stream's own
    // mutex.
    for (auto& w : streams)
        if (auto s = w.lock()) s->close();
}

bool HttpSession::closed() const {
    std::lock_guard lock(streams_mutex_);
    return closed_;
}

bool HttpSession::idle(Clock::time_point now, Clock::duration limit) const {
    // A session with an open stream is never idle, however old its last traffic.
    if (active_.load() > 0) return false;
    const Clock::time_point seen{Clock::duration(last_seen_.load())};
    return now - seen >= limit;
}

SessionStore::SessionStore(std::shared_ptr<const server::ForgejoServer> prototype, SpawnMaker spawns)
    : prototype_(std::move(prototype)), spawns_(std::move(spawns)) {}

std::shared_ptr<HttpSession> SessionStore::create() {
    // A tool call keeps its session alive until it has replied, whatever happens to the session meanwhile.
    auto self = std::make_shared<std::weak_ptr<HttpSession>>();
    mcp::Spawn spawn = [self, pool = spawns_()](mcp::Work work) {
        return pool([keep = self->lock(), work = std::move(work)](bool withdrawn) { work(withdrawn); });
    };
    auto session = std::make_shared<HttpSession>(new_session_id(),
                                                 std::make_shared<const server::ForgejoServer>(*prototype_),
                                                 std::move(spawn));
    *self = session;
    std::shared_ptr<HttpSession> evicted;
    {
        std::lock_guard lock(mutex_);
        // After close_all the session is handed back already closed and is never stored.
        if (stopped_) {
            session->close();
            return session;
        }
        // At the cap a session is evicted only if one is idle; with none idle, creation fails with
        // nullptr.
        if (sessions_.size() >= max_sessions && !(evicted = take_oldest_idle())) return nullptr;
        sessions_.emplace(session->id(), session);
    }
    // The evicted session is closed outside the store's lock; ended then counts it.
    if (evicted) {
        evicted->close();
        evicted.reset();
        ended(1, false);
    }
    return session;
}

std::shared_ptr<HttpSession> SessionStore::take_oldest_idle() {
    // The first look uses the cached candidates; if none is still usable it refills them once and
    // looks again.
    for (int look = 0; look < 2; ++look) {
        while (!eviction_candidates_.empty()) {
            auto [seen, weak] = std::move(eviction_candidates_.back());
            eviction_candidates_.pop_back();
            auto session = weak.lock();
            // A changed tick means it was used after being listed, so it is skipped rather than
            // evicted.
            if (!session || !session->idle_since(seen)) continue;  // gone, or seen again since
            auto it = sessions_.find(session->id());
            // Skips a candidate no longer in the table, or one whose table entry now holds another
            // session.
            if (it == sessions_.end() || it->second != session) continue;
            sessions_.erase(it);
            return session;
        }
        if (look == 1) break;
        for (const auto& [id, session] : sessions_) {
            const Clock::rep seen = session->last_seen();
            if (session->idle_since(seen)) eviction_candidates_.emplace_back(seen, session);
        }
        // Keeps the max_sessions / 100 oldest, 100 at the cap of 10,000: nth_element moves the
        // oldest to the end, the newer ones are erased, and the sort leaves the oldest last for
        // pop_back.
        const std::size_t keep = std::min(eviction_candidates_.size(), max_sessions / 100);
        const auto newer_first = [](const auto& a, const auto& b) { return a.first > b.first; };
        std::nth_element(eviction_candidates_.begin(), eviction_candidates_.end() - keep, eviction_candidates_.end(),
                         newer_first);
        eviction_candidates_.erase(eviction_candidates_.begin(), eviction_candidates_.end() - keep);
        std::sort(eviction_candidates_.begin(), eviction_candidates_.end(), newer_first);
    }
    return nullptr;
}

std::shared_ptr<HttpSession> SessionStore::find(std::string_view id) const {
    std::lock_guard lock(mutex_);
    auto it = sessions_.find(std::string(id));
    return it == sessions_.end() ? nullptr : it->second;
}

bool SessionStore::close(std::string_view id) {
    std::shared_ptr<HttpSession> session;
    bool now_empty = false;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(std::string(id));
        if (it == sessions_.end()) return false;
        session = std::move(it->second);
        sessions_.erase(it);
        now_empty = sessions_.empty();
    }
    session->close();
    // The reference is dropped before ended, so memory released for an empty table can include
    // this session's.
    session.reset();
    ended(1, now_empty);
    return true;
}

void SessionStore::ended(std::size_t count, bool now_empty) {
    {
        std::lock_guard lock(mutex_);
        ended_ += count;
    }
    // With no session left, whatever the allocator holds is garbage: give it back now.
    if (now_empty && count > 0) platform::release_free_memory();
}

std::size_t SessionStore::take_ended_count() {
    std::lock_guard lock(mutex_);
    return std::exchange(ended_, 0);
}

void SessionStore::close_all() {
    // The sessions are only taken out of the table; their streams end, but the sessions are not
    // closed, and their calls are left to the pool.
    std::unordered_map<std::string, std::shared_ptr<HttpSession>> sessions;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        sessions.swap(sessions_);
    }
    for (auto& [id, session] : sessions) session->end_streams();
}

std::size_t SessionStore::reap_idle(Clock::time_point now, Clock::duration limit) {
    std::vector<std::shared_ptr<HttpSession>> idle;
    bool now_empty = false;
    {
        std::lock_guard lock(mutex_);
        for (auto it = sessions_.begin(); it != sessions_.end();) {
            if (it->second->idle(now, limit)) {
                idle.push_back(std::move(it->second));
                it = sessions_.erase(it);
            } else {
                ++it;
            }
        }
        now_empty = sessions_.empty();
    }
    for (auto& session : idle) session->close();
    const std::size_t count = idle.size();
    // Dropping the last references before ended lets release_free_memory return what these
    // sessions held.
    idle.clear();
    ended(count, now_empty);
    return count;
}

std::size_t SessionStore::size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

std::string new_session_id() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw Error(std::string(texts::http::no_random_bytes));
    // The two bit patches make the 128 bits a version 4 UUID; the loop prints them as 8-4-4-4-12
    // hex digits, 36 characters.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace tarnwick::http

#include "mcp/stdio.hpp"

#include <array>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <optional>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include <boost/asio/buffer.hpp>

#include "support/core/descriptors.hpp"
#include "support/core/error.hpp"
#include "support/core/limits.hpp"
#include "support/core/os_error.hpp"
#include "support/core/texts/mcp.hpp"
#include "support/platform/memory.hpp"
#include "mcp/answer_write.hpp"
#include "mcp/warm_pool.hpp"

namespace tarnwick::mcp {
namespace {

// Serialises whole lines onto the output; after the peer has gone, further lines are dropped.
class LineWriter {
public:
    explicit LineWriter(int fd) : fd_(fd) {}
    // Only one line is written at a time, so what is held beyond the bound is one small line at most.
    void write_line(std::string line, Room room) {
        if (line.empty()) return;  // a cancelled call, which gets no answer
        // The line end joins the line where it fits; a full large answer is not copied for one byte.
        const bool joined = line.size() < line.capacity();
        if (joined) line += '\n';
        const std::array<boost::asio::const_buffer, 2> bytes{boost::asio::buffer(line),
                                                             boost::asio::buffer("\n", joined ? 0 : 1)};
        std::lock_guard lock(mutex_);
        AnswerWrite answer(bytes, room, line);
        if (!((answer.whole() || write_all(answer.first())) && write_all(answer.last()))) broken_ = true;
    }

private:
    template <class Buffers>
    bool write_all(const Buffers& buffers) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it)
            if (!write_all(boost::asio::const_buffer(*it))) return false;
        return true;
    }

    bool write_all(boost::asio::const_buffer bytes) {
        if (broken_) return false;
        const char* data = static_cast<const char*>(bytes.data());
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd_, data + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    int fd_;
    std::mutex mutex_;
    bool broken_ = false;
};

// One session over a pair of descriptors. Reading the input is a role that moves between threads. The thread
// that reads a tool call runs it itself and then reads on, so calls made one after another stay on one warm
// thread with no hand-off. While the call runs, a watcher thread polls the input: when something arrives
// before the call is done, whatever the call waits on, the reading passes to an idle thread of the pool. When
// no thread could take over, the call waits its turn in the pool and this thread reads on. The reading never
// waits for room: a call past the session's bound is refused at once, and a client that does not read its
// answers is held back by the output pipe, whose writes block. The main thread reads until a call has come and a
// thread of the pool can take the reading at once; then the pool has both, and the main thread waits for the end
// of the input.
class StdioSession {
public:
    StdioSession(std::shared_ptr<const server::ForgejoServer> server, WarmPool& pool, int in_fd, int out_fd)
        : pool_(pool),
          in_fd_(in_fd),
          session_(std::move(server), [this](Work call) { return take_over(std::move(call)); }),
          reply_([writer = std::make_shared<LineWriter>(out_fd)](std::string line, Room room) {
              writer->write_line(std::move(line), std::move(room));
          }),
          kick_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        if (kick_fd_ < 0) return;
        try {
            watcher_ = std::thread([this] { watch(); });
        } catch (const std::system_error& e) {
            // A limit on tasks: the process ends before it serves, naming why.
            ::close(kick_fd_);
            throw Error(std::string(texts::watcher_not_started)).caused_by(os_error_text(e.code().value()));
        }
    }

    ~StdioSession() {
        stop_watching();
        if (watcher_.joinable()) watcher_.join();
        if (kick_fd_ >= 0) ::close(kick_fd_);
    }

    void serve() {
        read(false);
        {
            std::unique_lock lock(end_mutex_);
            end_.wait(lock, [this] { return ended_; });
        }
        if (error_) {
            // A call that could not be handed over is lost with the error; those that run end first.
            pool_.join();
            std::rethrow_exception(error_);
        }
        session_.drain();
        pool_.join();  // a thread whose call passed the reading on may still be leaving it
        switch (session_.state()) {
            case Session::State::awaiting_initialize: throw Error(std::string(texts::init_stdin_closed));
            case Session::State::awaiting_initialized: throw Error(std::string(texts::init_initialized_missing));
            case Session::State::running: return;
        }
    }

private:
    enum class Step {
        ended,   // the input has ended, or can no longer be read
        passed,  // another thread reads now; this one runs the call it passed on with
        run,     // this thread runs the call and then reads on, unless the reading passed on meanwhile
    };

    // The call the reading thread runs while the watcher polls the input for it.
    struct Watched {
        bool passed = false;  // input came meanwhile and another thread reads now
    };

    // Holds the reading until the input ends or the reading passes on; runs the calls read meanwhile.
    void read(bool on_pool) {
        on_pool_ = on_pool;
        try {
            for (std::function<void()> call;;) {
                const Step step = read_lines(call);
                if (step == Step::ended) break;
                if (step == Step::passed) {
                    if (call) run_inline(std::exchange(call, nullptr));
                    return;
                }
                Watched watched;
                begin_watch(watched);
                run_inline(std::exchange(call, nullptr));
                if (!end_watch(watched)) return;
            }
        } catch (...) {
            error_ = std::current_exception();
        }
        stop_watching();
        std::lock_guard lock(end_mutex_);
        ended_ = true;
        end_.notify_all();
    }

    // Runs a call on this thread, within the descriptors take_call took for it.
    void run_inline(const std::function<void()>& call) {
        struct GiveBack {
            WarmPool& pool;
            ~GiveBack() { pool.give_inline(descriptors::per_call); }
        } give_back{pool_};
        call();
    }

    void begin_watch(Watched& call) {
        {
            std::lock_guard lock(watch_mutex_);
            watched_ = &call;
        }
        watching_.notify_one();
    }

    // False when the reading passed on while the call ran.
    bool end_watch(Watched& call) {
        {
            std::lock_guard lock(watch_mutex_);
            if (call.passed) return false;
            watched_ = nullptr;
        }
        kick();  // the watcher stops polling, so the next input wakes only this thread
        return true;
    }

    // The watcher: polls the input while the reading thread runs a call, and passes the reading on when it is readable.
    void watch() {
        std::unique_lock lock(watch_mutex_);
        for (;;) {
            watching_.wait(lock, [this] { return stopping_ || watched_ != nullptr; });
            if (stopping_) return;
            lock.unlock();
            pollfd fds[2] = {{in_fd_, POLLIN, 0}, {kick_fd_, POLLIN, 0}};
            const int ready = ::poll(fds, 2, -1);
            if (fds[1].revents != 0) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto drained = ::read(kick_fd_, &count, sizeof count);
            }
            lock.lock();
            if (ready > 0 && fds[0].revents != 0 && watched_ != nullptr) {
                // Only the reading thread posts otherwise, and it saw a thread free before its call: one is still.
                std::function<void()> resume = [this] { read(true); };
                try {
                    watched_->passed = pool_.try_post(resume, descriptors::per_reader);
                } catch (...) {
                    // Not passed: the reading thread reads on once its call is done.
                }
                watched_ = nullptr;
            }
        }
    }

    void stop_watching() {
        {
            std::lock_guard lock(watch_mutex_);
            stopping_ = true;
        }
        watching_.notify_one();
        kick();
    }

    void kick() {
        if (kick_fd_ < 0) return;
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(kick_fd_, &one, sizeof one);
    }

    // Reads and handles lines up to the next call this thread runs or passes on with (`call`), or the end.
    Step read_lines(std::function<void()>& call) {
        char buffer[64 * 1024];
        for (;;) {
            for (std::size_t nl; (nl = pending_.find('\n', scanned_)) != std::string::npos;) {
                const std::string_view line = std::string_view(pending_).substr(start_, nl - start_);
                start_ = scanned_ = nl + 1;
                if (skipping_ || line.size() > limits::max_message_bytes) {
                    skipping_ = false;
                    session_.refuse_too_large(reply_);
                    continue;
                }
                session_.handle_line(line, reply_);
                if (std::exchange(posted_, false) && pass_reading()) return Step::passed;
                if (call_) {
                    if (const auto step = take_call(call)) return *step;
                }
            }
            pending_.erase(0, start_);
            start_ = 0;
            // A line past the limit is not kept: the rest of it is dropped as it arrives, up to its end.
            if (skipping_ || pending_.size() > limits::max_message_bytes) {
                skipping_ = true;
                pending_.clear();
            }
            scanned_ = pending_.size();
            // A large line's room is not kept for the rest of the session.
            if (pending_.capacity() >= platform::large_message_bytes && pending_.size() < platform::large_message_bytes / 4)
                pending_.shrink_to_fit();
            // A line that grows large gets the room of the largest one at once: growing, it would be copied.
            if (pending_.size() >= platform::large_message_bytes && pending_.capacity() < limits::max_message_bytes + sizeof buffer)
                pending_.reserve(limits::max_message_bytes + sizeof buffer);
            ssize_t n = ::read(in_fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;  // end of input, or an input we can no longer read
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
        // A last line without its line end still counts as a message.
        if (skipping_) {
            session_.refuse_too_large(reply_);
        } else if (!pending_.empty()) {
            session_.handle_line(pending_, reply_);
        }
        if (call_) post_call(std::exchange(call_, nullptr), std::exchange(call_ticket_, nullptr));
        return Step::ended;
    }

    // The session's Spawn. Read on a thread of the pool, the call waits in call_ for the reading thread to place
    // it; read on the main thread, it goes to the pool now, and a call that gets no thread there throws to the
    // session, which answers it. Once it waits in the pool, a cancellation can take it back from there.
    Recall take_over(Work call) {
        std::function<void()> work = [call = std::move(call)] { call(false); };  // nothing shuts the pool down
        auto ticket = std::make_shared<std::uint64_t>(0);
        if (on_pool_) {
            call_ = std::move(work);
            call_ticket_ = ticket;
        } else {
            post_call(std::move(work), ticket);
            posted_ = true;
        }
        return [this, ticket]() -> std::function<void()> { return *ticket != 0 ? pool_.withdraw(*ticket) : nullptr; };
    }

    // From the main thread, after a call went to the pool: whether a thread of the pool took the reading at once.
    // When none could, this thread reads on, and tries again after the next call.
    bool pass_reading() {
        std::function<void()> resume = [this] { read(true); };
        return pool_.try_post(resume, descriptors::per_reader);
    }

    void post_call(std::function<void()> call, const std::shared_ptr<std::uint64_t>& ticket) {
        *ticket = pool_.post(std::move(call));
    }

    // What becomes of the call just read on a thread of the pool. The call and its ticket go out of their members
    // first: the next reader may set them again.
    // Nothing when it waits its turn in the pool and this thread reads on.
    std::optional<Step> take_call(std::function<void()>& call) {
        call = std::move(call_);
        call_ = nullptr;
        const auto ticket = std::exchange(call_ticket_, nullptr);
        // The reading holds no call's descriptors: a call it runs itself takes its own, or waits in the pool.
        if (pool_.take_inline(descriptors::per_call)) {
            if (pending_.find('\n', start_) != std::string::npos) {
                // Further lines were read with this one: the reading passes on now, as no input is left to wake it.
                std::function<void()> resume = [this] { read(true); };
                if (pool_.try_post(resume, descriptors::per_reader)) return Step::passed;
            } else if (kick_fd_ >= 0) {
                // Only the reading thread posts, so a thread that could start now still can when input arrives.
                return Step::run;
            }
            pool_.give_inline(descriptors::per_call);
        }
        post_call(std::move(call), ticket);
        call = nullptr;
        return std::nullopt;
    }

    WarmPool& pool_;
    const int in_fd_;
    Session session_;
    const Reply reply_;
    std::function<void()> call_;  // the call the line just handled started; only the reading thread touches it
    std::shared_ptr<std::uint64_t> call_ticket_;  // its ticket in the pool, while it waits there; likewise
    bool on_pool_ = false;        // the reading runs on a thread of the pool; likewise
    bool posted_ = false;         // the line just handled, read on the main thread, sent a call to the pool
    std::string pending_;          // input not yet handled, from start_
    std::size_t start_ = 0;
    std::size_t scanned_ = 0;      // bytes of pending_ already known to hold no line end
    bool skipping_ = false;        // the line being read is past the limit; none of it is kept
    std::exception_ptr error_;
    std::mutex end_mutex_;
    std::condition_variable end_;
    bool ended_ = false;
    const int kick_fd_;            // wakes the watcher out of its poll; without it, calls always go to the pool
    std::mutex watch_mutex_;
    std::condition_variable watching_;
    Watched* watched_ = nullptr;   // the call the watcher polls the input for
    bool stopping_ = false;
    std::thread watcher_;
};

}  // namespace

void serve_stdio(std::shared_ptr<const server::ForgejoServer> server, WarmPool& pool, int in_fd, int out_fd) {
    StdioSession(std::move(server), pool, in_fd, out_fd).serve();
}

}  // namespace tarnwick::mcp

#include "mcp/stdio.hpp"

#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>
#include <unistd.h>

#include "support/core/error.hpp"
#include "support/core/texts/mcp.hpp"
#include "support/platform/memory.hpp"

namespace tarnwick::mcp {
namespace {

// Serialises whole lines onto the output; after the peer has gone, further lines are dropped.
class LineWriter {
public:
    explicit LineWriter(int fd) : fd_(fd) {}
    void write_line(std::string line) {
        // The line end joins the line where it fits; a full large answer is not copied for one byte.
        const bool joined = line.size() < line.capacity();
        if (joined) line += '\n';
        std::lock_guard lock(mutex_);
        if (!write_all(line) || (!joined && !write_all("\n"))) broken_ = true;
    }

private:
    bool write_all(std::string_view bytes) {
        if (broken_) return false;
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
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

}  // namespace

void serve_stdio(std::shared_ptr<const server::ForgejoServer> server, Spawn spawn, int in_fd, int out_fd) {
    auto writer = std::make_shared<LineWriter>(out_fd);
    Session session(std::move(server), std::move(spawn));
    Reply reply = [writer](std::string line) { writer->write_line(std::move(line)); };

    std::string pending;
    std::size_t scanned = 0;  // bytes of `pending` already known to hold no line end
    char buffer[64 * 1024];
    while (session.state() != Session::State::failed) {
        ssize_t n = ::read(in_fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // end of input, or an input we can no longer read
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', scanned)) != std::string::npos; start = scanned = nl + 1) {
            session.handle_line(std::string_view(pending).substr(start, nl - start), reply);
            if (session.state() == Session::State::failed) break;
        }
        pending.erase(0, start);
        scanned = pending.size();
        // A large line's room is not kept for the rest of the session.
        if (pending.capacity() >= platform::large_message_bytes && pending.size() < pending.capacity() / 4)
            pending.shrink_to_fit();
    }
    // A last line without its line end still counts as a message.
    if (session.state() != Session::State::failed && !pending.empty()) session.handle_line(pending, reply);
    session.drain();

    switch (session.state()) {
        case Session::State::failed: throw Error(*session.failure());
        case Session::State::awaiting_initialize: throw Error(std::string(texts::init_stdin_closed));
        case Session::State::awaiting_initialized: throw Error(std::string(texts::init_initialized_missing));
        case Session::State::running: return;
    }
}

}  // namespace tarnwick::mcp

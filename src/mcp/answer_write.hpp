// The answer-room rule, stated once for both transports: when an answer's room goes, as its bytes are written.
#pragma once

#include <array>
#include <cstddef>
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_suffix.hpp>

#include "mcp/session.hpp"

namespace tarnwick::mcp {

inline constexpr std::size_t small_answer_bytes = 64 * 1024;
// The last bytes of an answer that a large one keeps back until its room has gone: its line end, or the end of
// its event and of the chunk that carries it.
inline constexpr std::size_t closing_bytes = 4;

// One answer's bytes (`answer`: its own text `text` with its framing) as two writes. Its room goes just before the
// write that may hand over its last bytes, so that a client which reads the answer and sends its next call at once
// finds the room free. A small answer (at most small_answer_bytes), or one without a room, is whole: it goes in the
// one write that last() gives, its room let go first. A larger one is written up to its closing bytes with its room
// held (first()); last() then copies those bytes out, drops `text`, lets the room go, and gives the copy. So what is
// held beyond the bound is at most small_answer_bytes a pipe or connection. The buffers and this object must
// outlive the writes.
template <class Buffers>
class AnswerWrite {
public:
    AnswerWrite(const Buffers& answer, Room& room, std::string& text) : answer_(answer), room_(room), text_(text) {
        const std::size_t total = boost::asio::buffer_size(answer);
        held_ = room && total > small_answer_bytes ? total - closing_bytes : 0;
    }
    AnswerWrite(const AnswerWrite&) = delete;
    AnswerWrite& operator=(const AnswerWrite&) = delete;

    bool whole() const noexcept { return held_ == 0; }
    // What goes first, while the room is held; nothing for a whole answer.
    boost::beast::buffers_prefix_view<Buffers> first() const { return boost::beast::buffers_prefix(held_, answer_); }
    // Lets the room go and gives the rest: the whole answer, or a copy of its closing bytes.
    auto last() {
        boost::beast::buffers_suffix<Buffers> rest(answer_);
        rest.consume(held_);
        if (held_ > 0) {
            closing_size_ = boost::asio::buffer_copy(boost::asio::buffer(closing_), rest);
            rest.consume(closing_size_);
            std::string().swap(text_);
        }
        room_.release();
        return boost::beast::buffers_cat(rest, boost::asio::const_buffer(closing_.data(), closing_size_));
    }

private:
    const Buffers& answer_;
    Room& room_;
    std::string& text_;
    std::size_t held_ = 0;
    std::array<char, closing_bytes> closing_{};
    std::size_t closing_size_ = 0;
};

}  // namespace tarnwick::mcp

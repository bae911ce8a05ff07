/*
 * Supplies request bodies piece by piece: SourceFile reads a file by offset or copies from bytes
 * it holds, and FramedBody walks a head, that middle and a tail with one position, copying into
 * the caller's buffer. Because file reads go by offset and rewind() only resets the position, the
 * same body can be sent again from its first byte. The middle is borrowed, so it must outlive the
 * FramedBody that reads it.
 */
#include "support/net/body_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include <unistd.h>

#include "support/core/error.hpp"
#include "support/core/os_error.hpp"
#include "support/core/texts/arguments.hpp"
#include "support/core/texts/os_error.hpp"

namespace tarnwick::net {

namespace {

namespace txt = texts::arguments;

[[noreturn]] void fail_read(const std::string& name, std::string_view fault) {
    throw Error(rpc_code::internal_error,
                std::string(txt::cannot_read) + name + std::string(txt::cannot_read_separator) + std::string(fault));
}

// pread that retries an interrupted call; -1 leaves errno set.
ssize_t read_retrying(int fd, char* buffer, std::size_t room, std::uint64_t offset) {
    ssize_t n;
    do n = ::pread(fd, buffer, room, static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

SourceFile::SourceFile(int fd, std::uint64_t size, std::string name) noexcept
    : fd_(fd), size_(size), name_(std::move(name)) {}

SourceFile::SourceFile(std::string bytes, std::string name) noexcept
    : size_(bytes.size()), name_(std::move(name)), held_(std::move(bytes)) {}

SourceFile::~SourceFile() {
    if (fd_ >= 0) ::close(fd_);
}

SourceFile::SourceFile(SourceFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), name_(std::move(other.name_)),
      held_(std::move(other.held_)) {}

std::size_t SourceFile::read_at(std::uint64_t offset, char* buffer, std::size_t room) const {
    // Clamps room to what remains before size_; with offset below size_ at least one byte is left,
    // e.g. size 10, offset 8, room 64 gives 2.
    room = static_cast<std::size_t>(std::min<std::uint64_t>(room, size_ - offset));
    if (fd_ < 0) {
        std::memcpy(buffer, held_.data() + offset, room);
        return room;
    }
    const ssize_t n = read_retrying(fd_, buffer, room, offset);
    if (n < 0) fail_read(name_, os_error_text(errno));
    // Zero bytes before size_ means the file has become shorter than the length already promised.
    if (n == 0) fail_read(name_, texts::os_error::changed_while_sent);
    // At the last byte one more read at size_ checks that the file has not grown, since extra
    // bytes would disagree with the Content-Length sent.
    if (offset + static_cast<std::uint64_t>(n) == size_) {
        char more = 0;
        const ssize_t beyond = read_retrying(fd_, &more, 1, size_);
        if (beyond < 0) fail_read(name_, os_error_text(errno));
        if (beyond > 0) fail_read(name_, texts::os_error::changed_while_sent);
    }
    return static_cast<std::size_t>(n);
}

FramedBody::FramedBody(std::string head, std::string_view middle, std::string tail)
    : head_(std::move(head)), tail_(std::move(tail)), middle_(middle) {}

FramedBody::FramedBody(std::string head, const SourceFile& middle, std::string tail)
    : head_(std::move(head)), tail_(std::move(tail)), middle_(&middle) {}

std::uint64_t FramedBody::middle_size() const noexcept {
    if (const auto* bytes = std::get_if<std::string_view>(&middle_)) return bytes->size();
    return std::get<const SourceFile*>(middle_)->size();
}

std::uint64_t FramedBody::size() const noexcept { return head_.size() + middle_size() + tail_.size(); }

std::size_t FramedBody::read(char* buffer, std::size_t room) {
    const std::uint64_t middle_end = head_.size() + middle_size();
    std::size_t given = 0;
    const auto copy = [&](std::string_view from, std::uint64_t at) {
        // from.size() - at is never zero here, because the caller picks the part whose range holds
        // position_.
        const std::size_t n = std::min(room - given, static_cast<std::size_t>(from.size() - at));
        std::memcpy(buffer + given, from.data() + at, n);
        return n;
    };
    // Loops across part boundaries so one call can fill the buffer from head, middle and tail in
    // turn, stopping once room is full or the end is reached.
    while (given < room && position_ < size()) {
        std::size_t n = 0;
        if (position_ < head_.size()) {
            n = copy(head_, position_);
        } else if (position_ < middle_end) {
            const std::uint64_t at = position_ - head_.size();
            if (const auto* bytes = std::get_if<std::string_view>(&middle_)) n = copy(*bytes, at);
            else n = std::get<const SourceFile*>(middle_)->read_at(at, buffer + given, room - given);
        } else {
            n = copy(tail_, position_ - middle_end);
        }
        position_ += n;
        given += n;
    }
    return given;
}

}  // namespace tarnwick::net

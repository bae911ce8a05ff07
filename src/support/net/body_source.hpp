// Request bodies read while they are sent: a file's bytes straight from disk, or bytes already in memory,
// each between a head and a tail (such as multipart framing) without being copied into one buffer.
//
//   SourceFile file = ...;                              // opened and checked by the caller
//   FramedBody body(std::move(head), file, std::move(tail));
//   request.source = &body;                             // Content-Length: head + file + tail
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "support/net/http_client.hpp"

namespace tarnwick::net {

// A regular file opened for sending, its length taken when it was opened. Its bytes are read at offsets, so
// the same file serves a request sent again from its first byte. A file whose size cannot be trusted is read
// whole when it is opened instead, and those bytes are sent.
class SourceFile {
public:
    // Takes `fd`, a regular file of `size` bytes; `name` (the path as the caller gave it) opens failure texts.
    SourceFile(int fd, std::uint64_t size, std::string name) noexcept;
    // The bytes of a file already read whole.
    SourceFile(std::string bytes, std::string name) noexcept;
    ~SourceFile();
    SourceFile(SourceFile&& other) noexcept;
    SourceFile& operator=(SourceFile&&) = delete;
    SourceFile(const SourceFile&) = delete;
    SourceFile& operator=(const SourceFile&) = delete;

    std::uint64_t size() const noexcept { return size_; }
    const std::string& name() const noexcept { return name_; }

    // Up to `room` bytes from `offset` (below size()), at least one. A file that has become shorter, or that
    // holds more once its last byte is read, throws Error -32603: the body would disagree with its length.
    std::size_t read_at(std::uint64_t offset, char* buffer, std::size_t room) const;

private:
    int fd_ = -1;  // -1 when the bytes are held
    std::uint64_t size_ = 0;
    std::string name_;
    std::string held_;
};

// A head, a middle (bytes in memory or a file) and a tail, given in turn; the middle is never copied whole.
class FramedBody final : public BodySource {
public:
    // `middle` must outlive this body.
    FramedBody(std::string head, std::string_view middle, std::string tail);
    FramedBody(std::string head, const SourceFile& middle, std::string tail);

    std::uint64_t size() const noexcept override;
    std::size_t read(char* buffer, std::size_t room) override;
    void rewind() override { position_ = 0; }

private:
    std::uint64_t middle_size() const noexcept;

    std::string head_, tail_;
    std::variant<std::string_view, const SourceFile*> middle_;
    std::uint64_t position_ = 0;
};

}  // namespace tarnwick::net

/*
 * Keeps a body in an unnamed temporary file: the constructor makes and unlinks it, take() appends
 * each piece while counting bytes in size_, and append_to() reads that many bytes back by offset,
 * so the write position is left untouched.
 */
#include "support/net/body_sink.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "support/core/error.hpp"
#include "support/core/os_error.hpp"

namespace tarnwick::net {

ScratchFileSink::ScratchFileSink(const std::filesystem::path& folder) {
    std::string name = (folder / "tarnwick-body-XXXXXX").string();
    // mkostemp replaces the XXXXXX in name with a unique suffix, so name holds the real path for
    // the unlink below.
    fd_ = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd_ < 0) throw Error(os_error_text(errno));
    ::unlink(name.c_str());
}

ScratchFileSink::~ScratchFileSink() {
    if (fd_ >= 0) ::close(fd_);
}

bool ScratchFileSink::take(std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
        size_ += static_cast<std::uint64_t>(n);
    }
    return true;
}

void ScratchFileSink::append_to(std::string& out) const {
    const std::size_t start = out.size();
    out.resize(start + size_);
    std::uint64_t done = 0;
    while (done < size_) {
        const ssize_t n = ::pread(fd_, out.data() + start + done, size_ - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // On any failure out is cut back to its old length, so no half-read body is left in
            // it.
            out.resize(start);
            throw Error(n < 0 ? os_error_text(errno) : std::string("the body file ended early"));
        }
        done += static_cast<std::uint64_t>(n);
    }
}

}  // namespace tarnwick::net

// A downloaded body written to a temporary file beside its target and renamed into place once complete,
// so a failed or cut transfer leaves no file and never touches one already at the target. A file written over
// keeps its permission bits (never set-id ones) and, where the process may give them, its owner and group; in a
// shared folder the file is readable by its owner only. A device or pipe already at the target (through a
// followed link too) is written into as it stands.
//
//   FileSink file(target, FileSink::Links::follow);
//   file.check();                          // before the request: a target that cannot be written is refused
//   request.sink = &file;                  // or hand it to forgejo::Client::call / fetch
//   auto response = send(request);         // throws on a failed transfer: the destructor removes the part
//   if (response.status is what you wanted) file.commit();
//
// Failures throw Error -32603 carrying only the operating system's text, or in a shared folder the refusal of
// another user's name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <sys/stat.h>

#include "support/net/http_client.hpp"

namespace tarnwick::net {

class FileSink final : public BodySink {
public:
    // What a link already at the target means: the file to write (follow), or a name to take over (replace,
    // for shared folders where anyone may plant one).
    enum class Links { follow, replace };

    FileSink(std::filesystem::path target, Links links);
    ~FileSink() override;  // an uncommitted part is removed
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    // Refuses, before anything is fetched, a file at the target that writing in place would fail on, with the
    // same error, and in a shared folder (Links::replace) a name that another user holds.
    void check() const;

    // A success answer (2xx) is taken: missing parent folders are created and the part is opened beside
    // the target. Any other answer is left to the caller.
    bool accept(long status, const std::vector<Header>& headers) override;
    void write(std::string_view piece) override;

    // Puts the complete file in place (an empty one when no body came). Call once, after the transfer.
    void commit();

    std::uint64_t bytes() const noexcept { return bytes_; }

private:
    void open();
    void open_in_place();
    void close_part();
    // The owner and group of the file written over, as far as the process may give them.
    void keep_owner(const struct stat& old);

    std::filesystem::path target_;
    Links links_;
    std::filesystem::path part_;
    int fd_ = -1;
    std::uint64_t bytes_ = 0;
    bool committed_ = false;
    bool in_place_ = false;
};

// A success answer's body (2xx) in a file of its own in `folder` that nothing else can reach by name: it is
// removed at once and goes with this object.
class ScratchFileSink final : public BodySink {
public:
    // Throws Error with the system's text when no file can be made there.
    explicit ScratchFileSink(const std::filesystem::path& folder);
    ~ScratchFileSink() override;
    ScratchFileSink(const ScratchFileSink&) = delete;
    ScratchFileSink& operator=(const ScratchFileSink&) = delete;

    bool accept(long status, const std::vector<Header>& headers) override;
    void write(std::string_view piece) override;

    std::uint64_t size() const noexcept { return size_; }
    // Appends everything written to `out`; throws Error when the file cannot be read back.
    void append_to(std::string& out) const;

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace tarnwick::net

// Where the body of a successful answer goes as it arrives, instead of collecting in Response::body.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace tarnwick::net {

class BodySink {
public:
    virtual ~BodySink() = default;
    // False ends the transfer, which then fails as a body failure.
    virtual bool take(std::string_view bytes) noexcept = 0;
};

// The body in a file of its own in `folder` that nothing else can reach by name: it is removed at once
// and goes with this object.
class ScratchFileSink : public BodySink {
public:
    // Throws Error with the system's text when no file can be made there.
    explicit ScratchFileSink(const std::filesystem::path& folder);
    ~ScratchFileSink() override;
    ScratchFileSink(const ScratchFileSink&) = delete;
    ScratchFileSink& operator=(const ScratchFileSink&) = delete;

    bool take(std::string_view bytes) noexcept override;
    std::uint64_t size() const noexcept { return size_; }
    // Appends everything taken to `out`; throws Error when the file cannot be read back.
    void append_to(std::string& out) const;

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
};

}  // namespace tarnwick::net

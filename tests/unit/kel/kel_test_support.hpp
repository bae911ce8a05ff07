// Fixtures of the companion-library tests: a scratch folder, a recording transport, fixed instants.
#pragma once

#include <stdlib.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../forgejo/fake_transport.hpp"
#include "../support/scratch_folder.hpp"
#include "forgejo/client.hpp"
#include "support/core/error.hpp"
#include "support/time/time.hpp"

namespace kel_test {

// A fresh folder below the temporary folder, removed with the object.
using ScratchDir = tarnwick::testing::Folder;

inline std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

inline void write_text(const std::filesystem::path& file, std::string_view text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Records each request and replies from a queue; an empty queue answers 599.
using forgejo::testing::FakeTransport;

inline std::optional<std::string> header(const tarnwick::net::Request& r, std::string_view name) {
    for (const auto& h : r.headers)
        if (h.name == name) return h.value;
    return std::nullopt;
}

// The message of the tarnwick::Error that `step` throws, or "<no failure>".
inline std::string fault_of(const std::function<void()>& step) {
    try {
        step();
    } catch (const tarnwick::Error& e) {
        return e.message();
    }
    return "<no failure>";
}

inline tarnwick::time::OffsetDateTime at(std::string_view rfc3339) { return *tarnwick::time::parse_rfc3339(rfc3339); }

inline tarnwick::time::OffsetDateTime plus(tarnwick::time::OffsetDateTime t, std::int64_t seconds) {
    t.unix_seconds += seconds;
    return t;
}

}  // namespace kel_test

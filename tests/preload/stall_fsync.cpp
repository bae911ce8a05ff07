// Preloaded by a black-box test to hold a write-back of keys.json as a slow disk would: an fsync of a file whose path
// holds the text of TARNWICK_STALL_FSYNC waits while the file that TARNWICK_STALL_GATE names exists, looked at every
// 10 ms, and says on standard error that it waits. Every other fsync goes to the C library as it came.
#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr std::string_view waits = "stall_fsync: an fsync waits for the gate to open\n";

// Whether the file open as `fd` has a path that holds `part`.
bool path_holds(int fd, const char* part) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char path[PATH_MAX + 1];
    const ssize_t length = readlink(link, path, PATH_MAX);
    if (length < 0) return false;
    path[length] = '\0';
    return std::strstr(path, part) != nullptr;
}

}  // namespace

extern "C" int fsync(int fd) {
    static const auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
    const char* part = std::getenv("TARNWICK_STALL_FSYNC");
    const char* gate = std::getenv("TARNWICK_STALL_GATE");
    if (part != nullptr && gate != nullptr && path_holds(fd, part) && access(gate, F_OK) == 0) {
        [[maybe_unused]] const auto written = write(2, waits.data(), waits.size());
        while (access(gate, F_OK) == 0) usleep(10'000);
    }
    return real(fd);
}

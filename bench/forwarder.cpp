// The floor of the stdio figure, for bench/stdio_bench.py (built by it; not part of the project build).
//   forwarder <port> <path> <token> <answer file>
// A stdio stand-in that does no work of its own: every request line (one with an "id") is answered with the
// bytes of <answer file>; before answering a tools/call it sends one fixed GET for <path> to 127.0.0.1:<port>
// on a kept-alive connection and reads the whole answer. Notifications get no answer. It makes the same two
// hops as a tool call (stdin to Forgejo, Forgejo to stdout) and nothing else, so its time beside the direct
// GET is what those hops alone cost on the machine.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

bool write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads one whole answer (head and Content-Length body) from the kept-alive connection.
bool read_answer(int s, std::string& buffer) {
    buffer.clear();
    std::size_t need = std::string::npos;
    char chunk[65536];
    while (need == std::string::npos || buffer.size() < need) {
        const ssize_t n = ::recv(s, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
        if (need != std::string::npos) continue;
        const auto end = buffer.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        const auto at = buffer.find("Content-Length:");
        const std::size_t length = at != std::string::npos && at < end ? std::strtoul(buffer.c_str() + at + 15, nullptr, 10) : 0;
        need = end + 4 + length;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: forwarder <port> <path> <token> <answer file>\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    std::ifstream in(argv[4], std::ios::binary);
    const std::string answer((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string request = std::string("GET ") + argv[2] + " HTTP/1.1\r\nHost: 127.0.0.1:" + argv[1] +
                                "\r\nAuthorization: token " + argv[3] + "\r\n\r\n";

    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<unsigned short>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 1;
    const int one = 1;
    ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    std::string pending, reply;
    char chunk[65536];
    for (;;) {
        const ssize_t n = ::read(0, chunk, sizeof chunk);
        if (n <= 0) return 0;
        pending.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n', start)) {
            const std::string_view line(pending.data() + start, end - start);
            start = end + 1;
            if (line.find("\"id\"") == std::string_view::npos) continue;
            if (line.find("tools/call") != std::string_view::npos &&
                (!write_all(s, request) || !read_answer(s, reply)))
                return 1;
            if (!write_all(1, answer)) return 1;
        }
        pending.erase(0, start);
    }
}

// The stdio message layer: after a normal initialization, each input line gives at most one output line,
// and every output line is one JSON-RPC message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_records.hpp"
#include "mcp/session.hpp"
#include "server/forgejo_server.hpp"
#include "server/registry.hpp"

namespace {

using namespace tarnwick::server;

// Handlers with fixed results; answer echoes owner/repo, so a call that decodes produces a result
// line.
std::string answer(const ForgejoServer&, const fuzzing::LabelsParams& p) { return p.owner + "/" + p.repo; }
std::string mixed(const ForgejoServer&, const fuzzing::MixedParams&) { return "null"; }
std::string plain(const ForgejoServer&) { return "{}"; }

// Three tools across three tiers give the fuzzer decodable and argument-free calls to reach.
std::shared_ptr<const ForgejoServer> make_server() {
    ToolSet tools;
    tools.add("labels", Tier::edit, "Labels.", answer);
    tools.add("mixed", Tier::read, "Mixed.", mixed);
    tools.add("plain", Tier::delete_, "Plain.", plain);
    auto registry = std::make_shared<const Registry>(std::move(tools));
    return std::make_shared<const ForgejoServer>(tarnwick::url::Url::parse("http://127.0.0.1:9/"), registry, true,
                                                 false);
}

// Every reply must be a single line and parse as a JSON object with jsonrpc "2.0". It must hold
// exactly one of result and error; abort reports any breach to the fuzzer.
void check_reply(const std::string& line) {
    if (line.find('\n') != std::string::npos) std::abort();
    const auto message = nlohmann::json::parse(line, nullptr, false);
    if (message.is_discarded() || !message.is_object() || message.value("jsonrpc", "") != "2.0") std::abort();
    if (message.contains("result") == message.contains("error")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The server is built once per process; the session is new for each input, so no state carries
    // between runs.
    static const auto server = make_server();
    // Work runs at once on the calling thread, so each reply arrives within handle_line.
    tarnwick::mcp::Session session(server, [](tarnwick::mcp::Work work) {
        work(false);
        return tarnwick::mcp::Recall();
    });
    int replies = 0;
    tarnwick::mcp::Reply reply = [&replies](std::string line, tarnwick::mcp::Room) {
        check_reply(line);
        ++replies;
    };
    // Initialization is done first, so fuzzed lines reach a session past the handshake; these
    // replies are checked too.
    session.handle_line(
        R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"f","version":"1"}}})",
        reply);
    session.handle_line(R"({"jsonrpc":"2.0","method":"notifications/initialized"})", reply);

    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        // A last line without a newline is still handled. Input ending in "\n" stops without
        // passing an extra empty line.
        const auto end = input.find('\n');
        const std::string_view line = input.substr(0, end);
        replies = 0;
        session.handle_line(line, reply);
        if (replies > 1) std::abort();
        if (end == std::string_view::npos) break;
        input.remove_prefix(end + 1);
    }
    session.drain();
    return 0;
}

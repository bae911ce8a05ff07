#include "support/net/body_sink.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "loopback_server.hpp"
#include "support/net/http_client.hpp"

namespace tarnwick::net {
namespace {

using tarnwick::testing::LoopbackServer;
using tarnwick::testing::Received;

struct ScratchFolder {
    std::filesystem::path path = std::filesystem::temp_directory_path() /
                                 ("tarnwick-sink-test-" + std::to_string(::getpid()));
    ScratchFolder() { std::filesystem::create_directories(path); }
    ~ScratchFolder() { std::filesystem::remove_all(path); }
    bool empty() const { return std::filesystem::is_empty(path); }
};

TEST(ScratchFileSink, KeepsEveryPieceInOrderWithoutANameInTheFolder) {
    ScratchFolder folder;
    ScratchFileSink sink(folder.path);
    EXPECT_TRUE(folder.empty());
    const std::string binary("\0\xff\n", 3);
    for (std::string_view piece : {std::string_view("first "), std::string_view(), std::string_view(binary)})
        EXPECT_TRUE(sink.take(piece));
    EXPECT_EQ(sink.size(), 9u);
    std::string out = "kept:";
    sink.append_to(out);
    EXPECT_EQ(out, "kept:first " + binary);
}

TEST(ScratchFileSink, AFolderThatCannotHoldItIsAnError) {
    EXPECT_THROW(ScratchFileSink(std::filesystem::path("/nonexistent-folder-for-tarnwick")), Error);
}

TEST(BodySinkTransfer, OnlyTheBodyOfASuccessGoesToTheSink) {
    struct Case { int status; std::string body; bool to_sink; };
    const Case cases[] = {{200, std::string(300000, 'x') + "end", true}, {204, "", true}, {404, R"({"message":"no"})", false},
                          {500, "oops", false}};
    ScratchFolder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        LoopbackServer server([&](const Received&, std::size_t) { return LoopbackServer::answer(c.status, c.body); });
        ScratchFileSink sink(folder.path);
        Request request{"GET", server.base() + "/file"};
        request.body_sink = &sink;
        const Response r = send(request);
        EXPECT_EQ(r.status, c.status);
        std::string kept;
        sink.append_to(kept);
        EXPECT_EQ(kept, c.to_sink ? c.body : "");
        EXPECT_EQ(r.body, c.to_sink ? "" : c.body);
    }
}

TEST(BodySinkTransfer, ARedirectBodyStaysOutOfTheSink) {
    LoopbackServer server([](const Received&, std::size_t seen) {
        return seen == 0 ? LoopbackServer::answer(302, "moved along", "Location: /there\r\n")
                         : LoopbackServer::answer(200, "the file");
    });
    ScratchFolder folder;
    ScratchFileSink sink(folder.path);
    Request request{"GET", server.base() + "/here"};
    request.body_sink = &sink;
    EXPECT_EQ(send(request).status, 200);
    std::string kept;
    sink.append_to(kept);
    EXPECT_EQ(kept, "the file");
}

// A sink that refuses ends the transfer as a body failure.
struct Refusing : BodySink {
    bool take(std::string_view) noexcept override { return false; }
};

TEST(BodySinkTransfer, ASinkThatRefusesIsABodyFailure) {
    LoopbackServer server([](const Received&, std::size_t) { return LoopbackServer::answer(200, "bytes"); });
    Refusing sink;
    Request request{"GET", server.base() + "/file"};
    request.body_sink = &sink;
    try {
        send(request);
        ADD_FAILURE() << "no failure";
    } catch (const TransportError& e) {
        EXPECT_EQ(e.kind(), FailureKind::body);
    }
}

}  // namespace
}  // namespace tarnwick::net

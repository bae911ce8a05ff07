// Request bodies read while they are sent: what a framed body gives, a file that changes under it, and what
// reaches the peer over the wire.
#include "support/net/body_source.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "loopback_server.hpp"
#include "scratch_folder.hpp"
#include "support/core/error.hpp"

namespace tarnwick::net {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::LoopbackServer;
using tarnwick::testing::Received;

using tarnwick::testing::Folder;
using tarnwick::testing::put;

SourceFile open_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path.string());
    return SourceFile(fd, fs::file_size(path), path.string());
}

// Everything the body gives, asked for `room` bytes at a time.
std::string drain(BodySource& body, std::size_t room) {
    std::string out;
    std::vector<char> piece(room);
    while (const std::size_t n = body.read(piece.data(), room)) out.append(piece.data(), n);
    return out;
}

std::string patterned(std::size_t size) {
    std::string out(size, '\0');
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(i * 7 % 251);
    return out;
}

TEST(FramedBody, GivesHeadMiddleAndTailInAnyPiecesAndAgainAfterARewind) {
    Folder folder;
    const std::string middle = patterned(200000);
    put(folder / "middle.bin", middle);
    const SourceFile file = open_file(folder / "middle.bin");
    const std::string expected = "head\r\n" + middle + "\r\ntail";
    FramedBody from_memory("head\r\n", std::string_view(middle), "\r\ntail");
    FramedBody from_file("head\r\n", file, "\r\ntail");
    FramedBody empty("", std::string_view(), "");
    for (BodySource* body : {static_cast<BodySource*>(&from_memory), static_cast<BodySource*>(&from_file)}) {
        EXPECT_EQ(body->size(), expected.size());
        for (const std::size_t room : {std::size_t{1}, std::size_t{5}, std::size_t{4096}, std::size_t{1} << 20}) {
            body->rewind();
            EXPECT_EQ(drain(*body, room), expected) << room;
        }
    }
    EXPECT_EQ(empty.size(), 0u);
    EXPECT_EQ(drain(empty, 16), "");
}

TEST(SourceFile, AFileThatChangesLengthFailsRatherThanDisagreeWithItsLength) {
    Folder folder;
    const fs::path path = folder / "changing.bin";
    for (const std::size_t now : {std::size_t{1000}, std::size_t{0}, std::size_t{4097}}) {
        SCOPED_TRACE(now);
        put(path, patterned(4096));
        const SourceFile file = open_file(path);
        fs::resize_file(path, now);
        FramedBody body("h", file, "t");
        try {
            drain(body, 1024);
            ADD_FAILURE() << "the whole body was given";
        } catch (const Error& e) {
            EXPECT_EQ(e.code(), rpc_code::internal_error);
            EXPECT_EQ(e.message(), "cannot read " + path.string() + ": the file changed length while it was sent");
        }
    }
}

TEST(BodySource, GoesOutWithItsLengthAndIsSentAgainOnARedirectThatKeepsTheBody) {
    Folder folder;
    const std::string middle = patterned(3 << 20);  // large enough that curl would otherwise ask for 100-continue
    put(folder / "upload.bin", middle);
    const SourceFile file = open_file(folder / "upload.bin");
    LoopbackServer server([](const Received& r, std::size_t) {
        if (r.target == "/keep") return LoopbackServer::answer(307, "", "Location: /final\r\n");
        if (r.target == "/drop") return LoopbackServer::answer(303, "", "Location: /final\r\n");
        return LoopbackServer::answer(201, "stored");
    });
    struct Case {
        std::string method, target;
        std::vector<std::string> methods, bodies;  // as the server sees each request
    };
    const std::string framed = "--b\r\n" + middle + "\r\n--b--\r\n";
    const Case cases[] = {
        {"POST", "/direct", {"POST"}, {framed}},
        {"PUT", "/direct", {"PUT"}, {framed}},
        {"POST", "/keep", {"POST", "POST"}, {framed, framed}},
        {"POST", "/drop", {"POST", "GET"}, {framed, ""}},
        {"GET", "/direct", {"GET"}, {""}},  // the handle carries nothing of the upload into the next request
    };
    std::size_t seen = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.target);
        FramedBody body("--b\r\n", file, "\r\n--b--\r\n");
        Request request{c.method, server.base() + c.target, {{"Content-Type", "multipart/form-data; boundary=b"}}};
        if (c.method != "GET") request.source = &body;
        const Response r = send(request);
        EXPECT_EQ(r.status, 201);
        EXPECT_EQ(r.body, "stored");
        const auto got = server.requests();
        ASSERT_EQ(got.size(), seen + c.methods.size());
        for (std::size_t i = 0; i < c.methods.size(); ++i, ++seen) {
            EXPECT_EQ(got[seen].method, c.methods[i]);
            EXPECT_EQ(got[seen].body.size(), c.bodies[i].size());
            EXPECT_TRUE(got[seen].body == c.bodies[i]);
            EXPECT_EQ(got[seen].header("Content-Length"),
                      c.bodies[i].empty() ? std::nullopt : std::optional<std::string>(std::to_string(framed.size())));
            EXPECT_EQ(got[seen].header("Transfer-Encoding"), std::nullopt);
            EXPECT_EQ(got[seen].header("Expect"), std::nullopt);
        }
    }
    EXPECT_EQ(server.connections(), 1);
}

TEST(BodySource, WhatTheSourceThrowsEndsTheTransferUnchanged) {
    Folder folder;
    const fs::path path = folder / "shrinking.bin";
    put(path, patterned(1 << 20));
    const SourceFile file = open_file(path);
    fs::resize_file(path, 1000);
    LoopbackServer server([](const Received&, std::size_t) { return LoopbackServer::answer(201, "stored"); });
    FramedBody body("", file, "");
    Request request{"POST", server.base() + "/upload"};
    request.source = &body;
    try {
        send(request);
        ADD_FAILURE() << "sent";
    } catch (const TransportError& e) {
        ADD_FAILURE() << "transport error instead of the source's: " << e.message();
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "cannot read " + path.string() + ": the file changed length while it was sent");
    }
    EXPECT_TRUE(server.requests().empty());  // the peer never saw a whole request
}

}  // namespace
}  // namespace tarnwick::net

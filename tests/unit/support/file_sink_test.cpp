// Bodies streamed to a sink: what reaches it over the wire, the file sink's all-or-nothing file, and the
// scratch file that holds a body without a name.
#include "support/net/file_sink.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "loopback_server.hpp"
#include "scratch_folder.hpp"
#include "support/core/error.hpp"
#include "support/net/cancel.hpp"

namespace tarnwick::net {
namespace {

namespace fs = std::filesystem;
using tarnwick::testing::LoopbackServer;
using tarnwick::testing::Received;

using tarnwick::testing::contents;
using tarnwick::testing::Folder;
using tarnwick::testing::put;

// Records what the client hands over.
struct Recorder final : BodySink {
    std::vector<long> offered;
    std::string received;
    bool take = true;
    bool accept(long status, const std::vector<Header>&) override {
        offered.push_back(status);
        return take;
    }
    void write(std::string_view piece) override { received += piece; }
};

TEST(BodySink, TakesOnlyTheFinalAnswerOfARedirectedRequest) {
    const std::string body(300000, 'z');
    LoopbackServer server([&](const Received& r, std::size_t) {
        if (r.target == "/moved")
            return LoopbackServer::answer(302, "redirect page", "Location: /final\r\n");
        return LoopbackServer::answer(200, body);
    });
    Recorder sink;
    Request request{"GET", server.base() + "/moved"};
    request.sink = &sink;
    const Response r = send(request);
    EXPECT_EQ(r.status, 200);
    EXPECT_TRUE(r.streamed);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(sink.offered, std::vector<long>{200});
    EXPECT_EQ(sink.received, body);
}

TEST(BodySink, ARefusedOrUnfollowedAnswerStaysInTheResponse) {
    LoopbackServer server([](const Received& r, std::size_t) {
        if (r.target == "/moved") return LoopbackServer::answer(301, "see elsewhere", "Location: /x\r\n");
        return LoopbackServer::answer(404, "{\"message\":\"gone\"}");
    });
    for (const auto& [target, follow, status, body] :
         {std::tuple{"/missing", true, 404L, "{\"message\":\"gone\"}"}, std::tuple{"/moved", false, 301L, "see elsewhere"}}) {
        Recorder sink;
        sink.take = false;
        Request request{"GET", server.base() + target};
        request.follow_redirects = follow;
        request.sink = &sink;
        const Response r = send(request);
        EXPECT_EQ(r.status, status) << target;
        EXPECT_FALSE(r.streamed) << target;
        EXPECT_EQ(r.body, body) << target;
        EXPECT_EQ(sink.offered, std::vector<long>{status}) << target;
    }
}

TEST(BodySink, AnEmptyBodyIsStillOffered) {
    LoopbackServer server([](const Received&, std::size_t) { return LoopbackServer::answer(200); });
    Recorder sink;
    Request request{"GET", server.base() + "/"};
    request.sink = &sink;
    EXPECT_TRUE(send(request).streamed);
    EXPECT_EQ(sink.offered, std::vector<long>{200});
}

TEST(BodySink, WhatTheSinkThrowsEndsTheTransferUnchanged) {
    LoopbackServer server([](const Received&, std::size_t) { return LoopbackServer::answer(200, std::string(100000, 'a')); });
    struct Failing final : BodySink {
        bool in_accept;
        explicit Failing(bool a) : in_accept(a) {}
        bool accept(long, const std::vector<Header>&) override {
            if (in_accept) throw Error(-32603, "disk gone in accept");
            return true;
        }
        void write(std::string_view) override { throw Error(-32603, "disk gone in write"); }
    };
    for (bool in_accept : {true, false}) {
        Failing sink(in_accept);
        Request request{"GET", server.base() + "/"};
        request.sink = &sink;
        try {
            send(request);
            ADD_FAILURE() << "no failure";
        } catch (const TransportError& e) {
            ADD_FAILURE() << "transport error instead of the sink's: " << e.message();
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), in_accept ? "disk gone in accept" : "disk gone in write");
            EXPECT_TRUE(e.causes().empty());
        }
    }
}

TEST(FileSink, ACompleteTransferIsRenamedIntoPlaceWithNothingLeftBeside) {
    Folder folder;
    const std::string body(1 << 20, 'q');
    LoopbackServer server([&](const Received&, std::size_t) { return LoopbackServer::answer(200, body); });
    put(folder / "out.bin", "an older, different file");
    {
        FileSink file(folder / "out.bin", FileSink::Links::follow);
        Request request{"GET", server.base() + "/"};
        request.sink = &file;
        send(request);
        EXPECT_EQ(contents(folder / "out.bin"), "an older, different file");  // untouched until commit
        file.commit();
        EXPECT_EQ(file.bytes(), body.size());
    }
    EXPECT_EQ(contents(folder / "out.bin"), body);
    EXPECT_EQ(folder.names(), std::vector<std::string>{"out.bin"});
}

TEST(FileSink, ACutTransferLeavesNoFileAndTheOldOneAsItWas) {
    Folder folder;
    LoopbackServer server([](const Received& r, std::size_t) {
        // promises more than it sends, then closes
        if (r.target == "/cut") return std::string("HTTP/1.1 200 OK\r\nContent-Length: 500000\r\nConnection: close\r\n\r\n") +
                                       std::string(200000, 'p');
        return LoopbackServer::answer(500, "error page");
    });
    put(folder / "kept.bin", "old");
    for (const char* target : {"/cut", "/error"}) {
        for (const char* name : {"kept.bin", "new/deeper/fresh.bin"}) {
            FileSink file(folder / name, FileSink::Links::follow);
            Request request{"GET", server.base() + target};
            request.sink = &file;
            try {
                const Response r = send(request);
                EXPECT_EQ(r.status, 500) << target;
                EXPECT_EQ(r.body, "error page");
            } catch (const TransportError&) {
                EXPECT_STREQ(target, "/cut");
            }
        }
    }
    EXPECT_EQ(contents(folder / "kept.bin"), "old");
    EXPECT_FALSE(fs::exists(folder / "new" / "deeper" / "fresh.bin"));
    EXPECT_TRUE(fs::is_empty(folder / "new" / "deeper"));
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"kept.bin", "new"}));
}

TEST(FileSink, ALinkIsWrittenThroughOrReplacedAsAsked) {
    Folder folder;
    put(folder / "real.txt", "real");
    ::chmod((folder / "real.txt").c_str(), 0640);
    fs::create_symlink(folder / "real.txt", folder / "through");
    fs::create_symlink(folder / "real.txt", folder / "replaced");
    for (const auto& [name, links] : {std::pair{"through", FileSink::Links::follow}, std::pair{"replaced", FileSink::Links::replace}}) {
        FileSink file(folder / name, links);
        file.write(name);
        file.commit();
    }
    EXPECT_EQ(contents(folder / "real.txt"), "through");
    EXPECT_TRUE(fs::is_symlink(folder / "through"));
    EXPECT_EQ(fs::status(folder / "real.txt").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    EXPECT_FALSE(fs::is_symlink(folder / "replaced"));
    EXPECT_EQ(contents(folder / "replaced"), "replaced");
}

TEST(FileSink, AFileWrittenOverKeepsItsModeButNoSetIdBits) {
    Folder folder;
    const std::pair<mode_t, mode_t> cases[] = {{04755, 0755}, {02750, 0750}, {06700, 0700}, {0640, 0640}};
    for (const auto& [before, after] : cases) {
        const fs::path target = folder / "tool";
        put(target, "old program");
        ASSERT_EQ(::chmod(target.c_str(), before), 0);
        struct stat info {};
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        if ((info.st_mode & 07777) != before) GTEST_SKIP() << "this file system keeps no set-id bits";
        FileSink file(target, FileSink::Links::follow);
        file.write("downloaded bytes");
        file.commit();
        ASSERT_EQ(::stat(target.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, after) << std::oct << before;
        EXPECT_EQ(contents(target), "downloaded bytes");
    }
}

// A pipe stands for any device here: a real device would be lost to the machine if this went wrong.
TEST(FileSink, APipeAtTheTargetIsWrittenIntoNotReplaced) {
    Folder folder;
    const fs::path pipe = folder / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::create_symlink("pipe", folder / "pipe-link");
    try {
        FileSink unread(pipe, FileSink::Links::follow);
        unread.write("nobody reads this");
        ADD_FAILURE() << "a pipe nobody reads was written";
    } catch (const Error& e) {
        EXPECT_EQ(e.message(), "No such device or address (os error 6)");
    }
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    for (const fs::path& target : {pipe, folder / "pipe-link"}) {
        FileSink file(target, FileSink::Links::follow);
        file.write("through the pipe");
        file.commit();
        EXPECT_EQ(file.bytes(), 16u) << target;
        char buffer[64] = {};
        const ssize_t n = ::read(reader, buffer, sizeof buffer);
        EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(0, n))), "through the pipe") << target;
    }
    ::close(reader);
    EXPECT_TRUE(fs::is_fifo(pipe));
    EXPECT_TRUE(fs::is_symlink(folder / "pipe-link"));
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"pipe", "pipe-link"}));
}

// A pipe whose reader takes nothing: the write waits beside the call's cancellation, which ends it.
TEST(FileSink, AWriteToATargetThatTakesNoBytesEndsWithTheCancellation) {
    Folder folder;
    const fs::path pipe = folder / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    Cancellation cancellation;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancellation.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    {
        const CancellationScope scope(cancellation);
        FileSink file(pipe, FileSink::Links::follow);
        try {
            file.write(std::string(std::size_t{4} << 20, 'x'));  // far more than the pipe holds
            ADD_FAILURE() << "a pipe nobody reads took every byte";
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), "the call was cancelled");
        }
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << "the write waited on";
    canceller.join();
    ::close(reader);
}

TEST(FileSink, TargetsThatNameNoFileFailWithTheSystemText) {
    Folder folder;
    fs::create_directory(folder / "dir");
    put(folder / "plain", "x");
    fs::create_symlink(folder / "nowhere", folder / "dangling");
    const std::pair<fs::path, std::string> cases[] = {
        {folder / "dir", "Is a directory (os error 21)"},
        {folder / "dir/", "Is a directory (os error 21)"},
        {folder / "plain" / "below", "File exists (os error 17)"},
        {folder / "plain" / "sub" / "below", "Not a directory (os error 20)"},
        // the folder to make is a link to nothing: mkdir's own answer, not the stat that looked at it after
        {folder / "dangling" / "below", "File exists (os error 17)"},
        {folder / "dangling" / "sub" / "below", "File exists (os error 17)"},
        {"", "No such file or directory (os error 2)"},
    };
    for (const auto& [target, message] : cases) {
        FileSink file(target, FileSink::Links::follow);
        try {
            file.commit();
            ADD_FAILURE() << target;
        } catch (const Error& e) {
            EXPECT_EQ(e.message(), message) << target;
            EXPECT_EQ(e.code(), -32603);
        }
    }
    EXPECT_EQ(folder.names(), (std::vector<std::string>{"dangling", "dir", "plain"}));
    EXPECT_TRUE(fs::is_empty(folder / "dir"));
}

TEST(ScratchFileSink, KeepsEveryPieceInOrderWithoutANameInTheFolder) {
    Folder folder;
    ScratchFileSink sink(folder / "");
    EXPECT_TRUE(folder.names().empty());
    const std::string binary("\0\xff\n", 3);
    for (std::string_view piece : {std::string_view("first "), std::string_view(), std::string_view(binary)})
        sink.write(piece);
    EXPECT_EQ(sink.size(), 9u);
    std::string out = "kept:";
    sink.append_to(out);
    EXPECT_EQ(out, "kept:first " + binary);
}

TEST(ScratchFileSink, AFolderThatCannotHoldItIsAnError) {
    EXPECT_THROW(ScratchFileSink(fs::path("/nonexistent-folder-for-tarnwick")), Error);
}

TEST(ScratchFileSink, TakesOnlyTheBodyOfASuccess) {
    struct Case { int status; std::string body; bool to_sink; };
    const Case cases[] = {{200, std::string(300000, 'x') + "end", true}, {204, "", true},
                          {404, R"({"message":"no"})", false}, {500, "oops", false}};
    Folder folder;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        LoopbackServer server([&](const Received&, std::size_t) { return LoopbackServer::answer(c.status, c.body); });
        ScratchFileSink sink(folder / "");
        Request request{"GET", server.base() + "/file"};
        request.sink = &sink;
        const Response r = send(request);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.streamed, c.to_sink);
        std::string kept;
        sink.append_to(kept);
        EXPECT_EQ(kept, c.to_sink ? c.body : "");
        EXPECT_EQ(r.body, c.to_sink ? "" : c.body);
    }
}

}  // namespace
}  // namespace tarnwick::net

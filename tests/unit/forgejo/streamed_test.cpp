// Answer bodies sent to a sink: only a success answer's body goes there; error answers keep their texts.
#include <gtest/gtest.h>

#include "fake_transport.hpp"

namespace forgejo {
namespace {

using testing::FakeTransport;

// Records every status offered to accept and appends each written piece. It accepts any status, so
// the tests show which answers the client lets reach a sink.
struct Recorder final : tarnwick::net::BodySink {
    std::vector<long> offered;
    std::string received;
    bool accept(long status, const std::vector<tarnwick::net::Header>&) override {
        offered.push_back(status);
        return true;
    }
    void write(std::string_view piece) override { received += piece; }
};

const std::vector<PathArg> archive_path = {{"owner", "o"}, {"repo", "r"}, {"archive", "v1.zip"}};

TEST(ForgejoStreamed, ASuccessBodyGoesToTheSinkAndNotIntoTheReply) {
    FakeTransport fake;
    fake.answer(200, "PK\x03\x04 archive bytes");
    Recorder sink;
    // The sink is passed as the last argument; the page options before it are left empty.
    Reply reply = fake.client().call(op::repoGetArchive, archive_path, {}, nullptr, {}, &sink);
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, "");
    // The body went to the sink, so the reply keeps neither text nor a decoded value.
    EXPECT_TRUE(reply.value.is_null());
    EXPECT_EQ(sink.received, "PK\x03\x04 archive bytes");
    EXPECT_EQ(sink.offered, std::vector<long>{200});
    ASSERT_EQ(fake.requests().size(), 1u);
    // The sink pointer is forwarded on the request the transport receives.
    EXPECT_NE(fake.requests()[0].sink, nullptr);
}

// Error answers are judged by the client as in the unstreamed case: a 404 message is still read
// from the body, so the sink is never offered the status.
TEST(ForgejoStreamed, ErrorAnswersNeverReachTheSinkAndKeepTheirTexts) {
    const std::tuple<long, const char*, const char*> cases[] = {
        {404, "{\"message\":\"no such archive\"}", "not found: no such archive"},
        {404, "<html>", "the response from forgejo was not properly structured"},
        {500, "boom", "unexpected status code 500 Internal Server Error"},
        {201, "", "unexpected status code 201 Created"},
    };
    for (const auto& [status, body, message] : cases) {
        FakeTransport fake;
        fake.answer(status, body);
        Recorder sink;
        try {
            fake.client().call(op::repoGetArchive, archive_path, {}, nullptr, {}, &sink);
            ADD_FAILURE() << status;
        } catch (const tarnwick::Error& e) {
            EXPECT_EQ(e.message(), message) << status;
        }
        // accept was never called, so no error status was shown to the sink.
        EXPECT_TRUE(sink.offered.empty()) << status;
        EXPECT_EQ(sink.received, "") << status;
    }
}

// fetch does not judge the status itself; the sink's accept decides whether the body is streamed.
TEST(ForgejoStreamed, FetchLeavesTheStatusToTheSink) {
    FakeTransport fake;
    fake.answer(404, "missing page");
    struct SuccessOnly final : tarnwick::net::BodySink {
        std::string received;
        bool accept(long status, const std::vector<tarnwick::net::Header>&) override { return status == 200; }
        void write(std::string_view piece) override { received += piece; }
    } sink;
    auto response = fake.client().fetch(tarnwick::url::Url::parse("https://forge.test/attachments/u"), &sink);
    EXPECT_EQ(response.status, 404);
    // The sink refused 404, so the body stays in the response and streamed is false.
    EXPECT_FALSE(response.streamed);
    EXPECT_EQ(response.body, "missing page");
    EXPECT_EQ(sink.received, "");

    // The same sink is reused; its text holds only "bytes" because the refused 404 wrote nothing.
    fake.answer(200, "bytes");
    response = fake.client().fetch(tarnwick::url::Url::parse("https://forge.test/attachments/u"), &sink);
    EXPECT_TRUE(response.streamed);
    EXPECT_EQ(response.body, "");
    EXPECT_EQ(sink.received, "bytes");
}

}  // namespace
}  // namespace forgejo

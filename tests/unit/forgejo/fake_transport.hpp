// A transport that records every request and answers from a queue of canned responses.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "forgejo/client.hpp"

namespace forgejo::testing {

// Copies share one State through the shared pointer, so the closure handed to a Client and the
// test's FakeTransport see the same requests and answers.
struct FakeTransport {
    struct State {
        std::vector<tarnwick::net::Request> requests;
        std::deque<tarnwick::net::Response> answers;
    };
    std::shared_ptr<State> state = std::make_shared<State>();

    // Queues one answer. Answers are given out in the order they were queued, one for each
    // request.
    void answer(long status, std::string body = {}, std::vector<tarnwick::net::Header> headers = {}) {
        state->answers.push_back({status, std::move(headers), std::move(body)});
    }
    const std::vector<tarnwick::net::Request>& requests() const { return state->requests; }

    // The closure captures the shared pointer by value, so it stays valid after this FakeTransport
    // is gone.
    Client::Transport transport() const {
        return [s = state](const tarnwick::net::Request& r) {
            s->requests.push_back(r);
            if (r.source != nullptr) {  // recorded as the bytes it gives: the source ends with the call
                auto& sent = s->requests.back();
                // A streamed body is rewound and read in 4096-byte pieces into the recorded copy,
                // which then drops its source pointer, so tests compare bodies as text however
                // they were sent.
                sent.body.emplace();
                char piece[4096];
                for (r.source->rewind(); std::size_t n = r.source->read(piece, sizeof piece);) sent.body->append(piece, n);
                sent.source = nullptr;
            }
            // With no answer left the request still gets status 599, which the tests expect the
            // client to throw on.
            if (s->answers.empty()) return tarnwick::net::Response{599, {}, "no canned answer"};
            auto next = std::move(s->answers.front());
            s->answers.pop_front();
            return next;
        };
    }

    Client client(std::string_view base = "https://forge.test/", std::optional<std::string> token = std::nullopt) const {
        return Client(tarnwick::url::Url::parse(base), std::move(token), transport());
    }
};

// Returns the first header whose name matches exactly, case included, or "<absent>" when none
// does.
inline std::string header_value(const tarnwick::net::Request& r, std::string_view name) {
    for (const auto& h : r.headers) {
        if (h.name == name) return h.value;
    }
    return "<absent>";
}

}  // namespace forgejo::testing

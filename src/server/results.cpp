/*
 * Turns tool answers into text and errors. Both json() overloads go through render, which turns
 * any exception from pretty_json into an internal error. acknowledge builds a sorted-key object
 * from the identifying arguments plus one outcome flag. without_secrets rewrites only the quoted
 * Forgejo part of an error message.
 */
#include "server/results.hpp"

#include "support/core/json_text.hpp"
#include "support/core/texts/acknowledgements.hpp"
#include "support/core/texts/decoder.hpp"
#include "support/core/texts/forgejo_client.hpp"

namespace tarnwick::server {

namespace {

// Serves both json and ordered_json. An Error thrown while writing keeps its message through
// internal(), but its code becomes internal_error.
template <class Json>
ToolResult render(const Json& value) {
    try {
        return pretty_json(value);
    } catch (const std::exception& e) {
        throw internal(e);
    }
}

// The switch names all eleven outcomes, so the trailing return runs only for a value cast in from
// outside the enum.
std::string_view flag_of(Outcome outcome) {
    namespace txt = texts::acknowledgements;
    switch (outcome) {
        case Outcome::deleted: return txt::deleted;
        case Outcome::removed: return txt::removed;
        case Outcome::added: return txt::added;
        case Outcome::created: return txt::created;
        case Outcome::updated: return txt::updated;
        case Outcome::tested: return txt::tested;
        case Outcome::followed: return txt::followed;
        case Outcome::blocked: return txt::blocked;
        case Outcome::starred: return txt::starred;
        case Outcome::concealed: return txt::concealed;
        case Outcome::merged: return txt::merged;
    }
    return txt::deleted;
}

}  // namespace

ToolResult json(const nlohmann::json& value) { return render(value); }
ToolResult json(const nlohmann::ordered_json& value) { return render(value); }

// The code is always internal_error, even when the failure is an Error that carries another code.
Error internal(const std::exception& failure) {
    if (const auto* error = dynamic_cast<const Error*>(&failure))
        return Error(rpc_code::internal_error, error->message());
    return Error(rpc_code::internal_error, failure.what());
}

// The flag is written after the arguments, so it overwrites an argument under the same key. Among
// the arguments themselves, the last duplicate wins.
ToolResult acknowledge(Outcome outcome, bool value,
                       std::initializer_list<std::pair<std::string_view, nlohmann::json>> arguments) {
    nlohmann::json object = nlohmann::json::object();
    for (const auto& [key, argument] : arguments) object[std::string(key)] = argument;
    object[std::string(flag_of(outcome))] = value;
    return json(object);
}

ToolResult acknowledge(Outcome outcome, std::initializer_list<std::pair<std::string_view, nlohmann::json>> arguments) {
    return acknowledge(outcome, true, arguments);
}

// The search starts after the first separator only. After each replacement it resumes past the
// inserted redaction text, so that text is not scanned again. An empty secret is skipped because
// it would match at every position. Secrets are applied in order, each over the already redacted
// text.
Error without_secrets(const Error& failure, std::initializer_list<std::string_view> secrets) {
    const std::string_view separator = texts::forgejo_client::message_separator;
    const std::string_view redacted = texts::decoder::redacted;
    std::string message = failure.message();
    const auto quoted = message.find(separator);
    if (quoted == std::string::npos) return Error(failure.code(), std::move(message));
    for (std::string_view secret : secrets) {
        if (secret.empty()) continue;
        for (auto at = message.find(secret, quoted + separator.size()); at != std::string::npos;
             at = message.find(secret, at + redacted.size()))
            message.replace(at, secret.size(), redacted);
    }
    return Error(failure.code(), std::move(message));
}

}  // namespace tarnwick::server

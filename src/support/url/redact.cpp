// What error texts and standard error show of a URL: the one place where credentials and secrets are cut from it.
#include <algorithm>

#include "support/url/url.hpp"

namespace tarnwick::url {

namespace {

constexpr std::string_view redaction = "REDACTED";

// A text with no host the parser found: its authority starts after "scheme://" or a leading "//", or at its start
// without either (as in "user:secret@host:3000", which parses as the scheme "user"), and ends at the first "/", "?"
// or "#".
std::string without_user_info(std::string text) {
    const auto colon = text.find(':');
    const bool after_scheme = colon != std::string::npos && text.compare(colon, 3, "://") == 0 &&
                              text.find_first_of("/?#") > colon;
    const std::size_t authority = after_scheme ? colon + 3 : text.starts_with("//") ? 2 : 0;
    const auto authority_end = std::min(text.find_first_of("/?#", authority), text.size());
    if (authority_end == authority) return text;
    const auto at = text.rfind('@', authority_end - 1);
    if (at != std::string::npos && at >= authority) text.erase(authority, at + 1 - authority);
    return text;
}

// Where a URL quoted in prose ends, at either side.
bool bounds_a_url(char c) noexcept { return std::string_view(" \t\r\n'\"`()<>").find(c) != std::string_view::npos; }

// Quotes written around the whole text (a setting that kept them) make it no URL, and are no part of its user info,
// query or fragment: what is cut is cut within them, from the text as it stands, and they stay around it. How many
// pairs of them stand around it:
std::size_t quote_pairs(std::string_view text) noexcept {
    std::size_t pairs = 0;
    while (text.size() >= 2 * (pairs + 1) && std::string_view("\"'`").find(text[pairs]) != std::string_view::npos &&
           text[text.size() - 1 - pairs] == text[pairs])
        ++pairs;
    return pairs;
}

// `cut` applied to the text within the quote pairs around it.
template <class Cut>
std::string within_quotes(std::string_view text, std::size_t pairs, Cut cut) {
    std::string out(text.substr(0, pairs));
    out += cut(std::string(text.substr(pairs, text.size() - 2 * pairs)));
    out += text.substr(text.size() - pairs);
    return out;
}

// Each query part's value and the fragment of a text without credentials replaced.
std::string without_query_values(const std::string& bare) {
    const auto fragment = std::min(bare.find('#'), bare.size());
    const auto query = std::min(bare.find('?'), fragment);
    std::string out = bare.substr(0, query);
    if (query < fragment) {
        out += '?';
        std::string_view rest = std::string_view(bare).substr(query + 1, fragment - query - 1);
        for (bool first = true;; first = false) {
            const auto amp = rest.find('&');
            const std::string_view part = rest.substr(0, amp);
            if (!first) out += '&';
            const auto eq = part.find('=');
            // A name is kept so that the log still tells which parameter was there; a bare part may be the secret.
            if (eq != std::string_view::npos) out += part.substr(0, eq + 1);
            if (eq == std::string_view::npos ? !part.empty() : eq + 1 < part.size()) out += redaction;
            if (amp == std::string_view::npos) break;
            rest.remove_prefix(amp + 1);
        }
    }
    if (fragment < bare.size()) out.append("#").append(fragment + 1 < bare.size() ? redaction : "");
    return out;
}

}  // namespace

std::string without_credentials(std::string_view text) {
    if (const auto pairs = quote_pairs(text)) return within_quotes(text, pairs, without_user_info);
    const auto parsed = Url::try_parse(text);
    if (parsed && parsed->has_host()) return parsed->without_credentials();
    return without_user_info(parsed ? parsed->href() : std::string(text));
}

std::string redacted(std::string_view text) {
    const auto cut = [](std::string inner) { return without_query_values(without_user_info(std::move(inner))); };
    if (const auto pairs = quote_pairs(text)) return within_quotes(text, pairs, cut);
    return without_query_values(without_credentials(text));
}

std::string redacted_within(std::string_view text) {
    std::string out;
    std::size_t done = 0;
    while (done < text.size()) {
        const auto start = std::find_if_not(text.begin() + done, text.end(), bounds_a_url) - text.begin();
        const auto end = std::find_if(text.begin() + start, text.end(), bounds_a_url) - text.begin();
        out.append(text.substr(done, start - done));
        const std::string_view word = text.substr(start, end - start);
        const bool url_like = word.find("://") != std::string_view::npos || word.find('@') != std::string_view::npos;
        out += url_like ? redacted(word) : std::string(word);
        done = end;
    }
    return out;
}

}  // namespace tarnwick::url

// The basic URL parser. It writes the serialization directly while it walks the input, so a parse
// costs one string and the component offsets come for free.
#include <cstdint>
#include <limits>
#include <optional>

#include "support/core/error.hpp"
#include "support/core/texts/url.hpp"
#include "support/core/utf8.hpp"
#include "support/url/detail.hpp"
#include "support/url/url.hpp"

namespace tarnwick::url {

using detail::EncodeSet;
using detail::is_ascii_alpha;
using detail::is_ascii_digit;

namespace {

// Component offsets are stored as 32-bit values in the Url, so neither the input nor the finished
// serialization may be longer than 32 bits can index. Url::parse checks the input and run checks
// the output against this.
constexpr std::uint64_t max_length = std::numeric_limits<std::uint32_t>::max();

// Every parse error leaves through here as an Error carrying the caller's source location, so a
// failed parse never returns a partial Url.
[[noreturn]] void fail(std::string_view text, const std::source_location& where) {
    throw Error(std::string(text), where);
}

// Bytes up to 0x20 are the C0 controls plus space. The cast keeps bytes at or above 0x80 from
// reading as negative and being stripped.
bool is_c0_or_space(char c) noexcept { return static_cast<unsigned char>(c) <= 0x20; }
bool is_tab_or_newline(char c) noexcept { return c == '\t' || c == '\n' || c == '\r'; }

// Strips leading and trailing C0 controls and spaces, drops tabs and newlines, repairs bad UTF-8.
std::string_view prepare(std::string_view input, std::string& storage) {
    while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
    while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
    // Tabs and newlines are removed anywhere, not just at the ends. The copy into storage is made
    // only when one is present, so in the common case the caller's own bytes are viewed without
    // allocating.
    bool has_break = false;
    for (char c : input) has_break |= is_tab_or_newline(c);
    if (has_break) {
        storage.reserve(input.size());
        for (char c : input)
            if (!is_tab_or_newline(c)) storage += c;
        input = storage;
    }
    // The UTF-8 check runs on the already filtered bytes. Storage then holds the repaired text and
    // the returned view points into it, so storage must outlive every use of the view.
    if (!well_formed_utf8(input)) {
        storage = lossy_utf8(input);
        input = storage;
    }
    return input;
}

// Matches "." and its encoded form "%2e". Or-ing 0x20 folds 'E' to 'e', so "%2E" counts too.
bool is_single_dot(std::string_view s) noexcept {
    return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] | 0x20) == 'e');
}

// Accepts the four spellings "..", ".%2e", "%2e." and "%2e%2e", with either case of e. The lengths
// 2 to 6 bound them, and "%2e." splits into "%2e" plus ".".
bool is_double_dot(std::string_view s) noexcept {
    if (s.size() < 2 || s.size() > 6) return false;
    if (s.front() == '.') return is_single_dot(s.substr(1));
    if (s.size() >= 4 && is_single_dot(s.substr(0, 3))) return is_single_dot(s.substr(3));
    return false;
}

// A letter followed by ":" or "|", such as "C|". The "|" form is rewritten to ":" when it ends the
// first segment of a file path.
bool is_drive_letter(std::string_view s) noexcept {
    return s.size() == 2 && is_ascii_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_normalized_drive_letter(std::string_view s) noexcept { return is_drive_letter(s) && s[1] == ':'; }

// The two bytes count as a drive only when the input ends there or a path, query or fragment
// delimiter follows. So "C:/x" qualifies and "C:x" does not.
bool starts_with_drive_letter(std::string_view s) noexcept {
    return s.size() >= 2 && is_drive_letter(s.substr(0, 2)) &&
           (s.size() == 2 || s[2] == '/' || s[2] == '\\' || s[2] == '?' || s[2] == '#');
}

// These are the states of run's loop. Each state reads the byte at the current index. Switching
// state while stepping the index back makes the new state read that same byte again.
enum class State {
    scheme_start, scheme, no_scheme, special_relative_or_authority, path_or_authority, relative,
    relative_slash, special_authority_slashes, special_authority_ignore_slashes, authority, file,
    file_slash, file_host, path_start, path, opaque_path, query, fragment,
};

}  // namespace

// Builds one URL in out_ and records the component offsets while appending. run drives the states,
// and the helpers below keep the offsets in step with each append.
class Parser {
public:
    // where is held by reference, so the Parser must not outlive the location object it was given.
    Parser(std::string_view input, const Url* base, const std::source_location& where)
        : in_(input), base_(base), where_(where) {
        out_.reserve(input.size() + 8);
    }

    Url run();

    // The URL of an input that is already its own serialization, without running the parser.
    static std::optional<Url> already_serialized(std::string_view input);

private:
    static std::optional<Url> already_serialized_ssh(std::string_view input);
    static std::optional<Url> serialized_from_path(std::string_view input, std::size_t scheme_end,
                                                   std::size_t username_end, std::size_t host_start,
                                                   std::size_t host_end, std::optional<std::uint16_t> port,
                                                   std::size_t path_start);
    // Where each component starts or ends in the serialization.
    struct Offsets {
        std::size_t scheme_end, username_end, host_start, host_end, path_start;
        std::optional<std::size_t> query_start, fragment_start;
    };
    static Url make_url(std::string serialization, const Offsets& at, std::optional<std::uint16_t> port,
                        bool has_host, bool opaque_path);

private:
    static constexpr int eof = -1;

    // Bytes are mapped to 0..255, so eof (-1) never collides with input data. Indexes at or past
    // the end read as eof, which lets each state treat the end of input as one more character.
    int at(std::ptrdiff_t i) const noexcept {
        return i < static_cast<std::ptrdiff_t>(in_.size()) ? static_cast<unsigned char>(in_[i]) : eof;
    }
    std::string_view rest(std::ptrdiff_t i) const noexcept { return in_.substr(static_cast<std::size_t>(i)); }
    // Backslash is a separator only for special schemes. It depends on kind_, so it means
    // something only after end_scheme has run.
    bool is_slash(int c) const noexcept { return c == '/' || (special() && c == '\\'); }
    bool special() const noexcept { return detail::is_special(kind_); }
    bool file() const noexcept { return kind_ == detail::SchemeKind::file; }

    // Called when out_ holds just the lower-cased scheme. All later offsets start right after ":",
    // so a URL without an authority has empty credential and host ranges at that point.
    void end_scheme() {
        scheme_end_ = out_.size();
        kind_ = detail::classify_scheme(out_);
        out_ += ':';
        username_end_ = host_start_ = host_end_ = path_start_ = out_.size();
    }
    // Replaces whatever was written with the base's scheme, for input that has no scheme of its
    // own.
    void use_base_scheme() {
        out_.assign(base_->scheme());
        end_scheme();
    }
    void begin_authority() {
        out_ += "//";
        has_host_ = true;
        username_end_ = host_start_ = host_end_ = out_.size();
    }
    void begin_query() {
        // The recorded offset points at the "?" itself, and the fragment offset likewise at its
        // "#".
        query_start_ = out_.size();
        out_ += '?';
    }
    void begin_fragment() {
        fragment_start_ = out_.size();
        out_ += '#';
    }

    // Appends the bytes from i up to the next stop byte (or the end), percent-encoding those in set;
    // returns the index of the last byte taken. Plain stretches are copied whole.
    std::ptrdiff_t append_run(std::ptrdiff_t i, EncodeSet set, std::string_view stops) {
        // stops is scanned byte by byte; it holds at most four delimiters, and none for the
        // fragment.
        auto stop = [&](std::size_t k) {
            for (char s : stops)
                if (in_[k] == s) return true;
            return false;
        };
        // The inner loop copies the longest stretch with no stop byte and nothing to encode in one
        // append. The outer loop then encodes the single byte that halted it and repeats.
        std::size_t j = static_cast<std::size_t>(i);
        while (j < in_.size() && !stop(j)) {
            std::size_t k = j;
            while (k < in_.size() && !stop(k) && !detail::in_set(set, static_cast<unsigned char>(in_[k]))) ++k;
            out_.append(in_.substr(j, k - j));
            if (k < in_.size() && !stop(k)) detail::append_percent_byte(static_cast<unsigned char>(in_[k++]), out_);
            j = k;
        }
        // Returning one before the stop lets run's ++i land on the stop byte, so the current state
        // sees it. For "ab/c" from 0 with stop "/", "ab" is copied and 1 is returned.
        return static_cast<std::ptrdiff_t>(j) - 1;
    }

    std::string_view base_path() const noexcept { return base_->path(); }
    // The base's credentials, host and port (nothing when it has no host).
    void copy_base_authority() {
        // Precondition: out_ is exactly the base's "scheme:", because the base's credentials, host
        // and port are cut from its serialization starting at out_'s current length. The copied
        // offsets then match the base's own. A base without a host only sets path_start_.
        if (base_->has_host_) {
            out_.append(std::string_view(base_->serialization_).substr(out_.size(), base_->path_start_ - out_.size()));
            has_host_ = true;
            username_end_ = base_->username_end_;
            host_start_ = base_->host_start_;
            host_end_ = base_->host_end_;
            port_ = base_->port_;
        }
        path_start_ = out_.size();
    }
    void copy_base_path() { out_.append(base_path()); }
    void copy_base_query() {
        // When the base has a query it is written after a fresh "?", so query_start_ points into
        // the new serialization.
        if (auto q = base_->query()) {
            begin_query();
            out_.append(*q);
        }
    }
    void copy_base_host() {
        out_.append(base_->host());
        host_end_ = path_start_ = out_.size();
    }

    void shorten_path() {
        // Drops the last path segment and its slash, so "/a/b" becomes "/a". An empty path stays
        // as it is. In a file URL a lone "/C:" is kept, so ".." cannot climb above the drive.
        std::string_view path(out_.data() + path_start_, out_.size() - path_start_);
        if (path.empty()) return;
        auto slash = path.rfind('/');
        if (file() && slash == 0 && is_normalized_drive_letter(path.substr(1))) return;
        out_.resize(path_start_ + slash);
    }

    // With the base's path copied: "?" and "#" start new parts, the end keeps the base's query.
    // False for any other character, which starts a path relative to the base's.
    bool after_base_path(int c, State& state) {
        if (c == '?') {
            begin_query();
            state = State::query;
        } else if (c == '#') {
            copy_base_query();
            begin_fragment();
            state = State::fragment;
        } else if (c == eof) {
            copy_base_query();
        } else {
            return false;
        }
        return true;
    }

    std::ptrdiff_t parse_authority(std::ptrdiff_t i);
    std::ptrdiff_t parse_file_host(std::ptrdiff_t i, State& state);
    void end_segment(int c);
    void parse_port(std::string_view digits);

    // Views either the caller's input or the storage in Url::parse, which lives until run returns.
    std::string_view in_;
    const Url* base_;
    const std::source_location& where_;
    std::string out_;
    detail::SchemeKind kind_ = detail::SchemeKind::other;
    std::size_t scheme_end_ = 0, username_end_ = 0, host_start_ = 0, host_end_ = 0, path_start_ = 0;
    // The index just after the "/" that opens the current segment. segment_open_ tells whether
    // path has already written that "/" for a segment not yet ended.
    std::size_t segment_start_ = 0;
    bool segment_open_ = false;
    std::optional<std::size_t> query_start_, fragment_start_;
    // Set only for a port that differs from the scheme's default.
    std::optional<std::uint16_t> port_;
    bool has_host_ = false;
    bool opaque_path_ = false;
};

void Parser::parse_port(std::string_view digits) {
    std::uint32_t value = 0;
    for (char c : digits) {
        if (!is_ascii_digit(c)) fail(texts::url::invalid_port, where_);
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) fail(texts::url::invalid_port, where_);
    }
    if (digits.empty() || (detail::is_special(kind_) && value == detail::default_port(kind_))) return;
    port_ = static_cast<std::uint16_t>(value);
    out_ += ':';
    out_ += std::to_string(value);
}

// Credentials, host and port up to the first delimiter; returns the index of that delimiter.
std::ptrdiff_t Parser::parse_authority(std::ptrdiff_t i) {
    // The authority ends at the first slash (a backslash too for special schemes), "?" or "#". The
    // returned index points at that byte or at the end.
    std::size_t end = static_cast<std::size_t>(i);
    while (end < in_.size() && !is_slash(static_cast<unsigned char>(in_[end])) && in_[end] != '?' && in_[end] != '#')
        ++end;
    auto region = in_.substr(static_cast<std::size_t>(i), end - static_cast<std::size_t>(i));

    // Only the last "@" ends the credentials; earlier ones belong to them.
    if (auto at_sign = region.rfind('@'); at_sign != std::string_view::npos) {
        // "a:b@c@h" splits at the last "@" into the credentials "a:b@c" and the host "h". The user
        // name runs to the first ":", so "a" is the user and "b@c" the password.
        auto credentials = region.substr(0, at_sign);
        region.remove_prefix(at_sign + 1);
        if (region.empty()) fail(texts::url::empty_host, where_);
        auto colon = credentials.find(':');
        const std::size_t mark = out_.size();
        detail::append_encoded(credentials.substr(0, colon), EncodeSet::userinfo, out_);
        username_end_ = out_.size();
        // An empty password, as in "a:@h", writes no ":". The "@" is written only if the user name
        // or password produced bytes, so "@h" serializes as just "h".
        if (colon != std::string_view::npos && colon + 1 < credentials.size()) {
            out_ += ':';
            detail::append_encoded(credentials.substr(colon + 1), EncodeSet::userinfo, out_);
        }
        if (out_.size() > mark) out_ += '@';
    }

    // The host ends at the first ":" outside brackets, so the colons of an IPv6 literal such as
    // "[::1]:8080" stay in the host.
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t k = 0; k < region.size() && colon == std::string_view::npos; ++k) {
        if (region[k] == ':' && !in_brackets) colon = k;
        else if (region[k] == '[') in_brackets = true;
        else if (region[k] == ']') in_brackets = false;
    }
    auto host = region.substr(0, colon);
    if (host.empty() && (special() || colon != std::string_view::npos)) fail(texts::url::empty_host, where_);
    host_start_ = out_.size();
    if (auto failure = detail::append_host(host, special(), out_); !failure.empty()) fail(failure, where_);
    host_end_ = out_.size();
    if (colon != std::string_view::npos) parse_port(region.substr(colon + 1));
    path_start_ = out_.size();
    return static_cast<std::ptrdiff_t>(end);
}

// The host of a file URL; returns the index of the delimiter after it.
std::ptrdiff_t Parser::parse_file_host(std::ptrdiff_t i, State& state) {
    // Both kinds of slash end a file host whatever kind_ is, and no credentials or port are read.
    std::size_t end = static_cast<std::size_t>(i);
    while (end < in_.size() && in_[end] != '/' && in_[end] != '\\' && in_[end] != '?' && in_[end] != '#') ++end;
    auto buffer = in_.substr(static_cast<std::size_t>(i), end - static_cast<std::size_t>(i));
    if (is_drive_letter(buffer)) {
        // "file://C:/x" names a drive, not a host: the letters become the first path segment.
        path_start_ = out_.size();
        out_ += '/';
        segment_start_ = out_.size();
        segment_open_ = true;
        out_.append(buffer);
        state = State::path;
        return static_cast<std::ptrdiff_t>(end);
    }
    if (!buffer.empty()) {
        if (auto failure = detail::append_host(buffer, true, out_); !failure.empty()) fail(failure, where_);
        if (std::string_view(out_).substr(host_start_) == "localhost") out_.resize(host_start_);
    }
    host_end_ = path_start_ = out_.size();
    state = State::path_start;
    return static_cast<std::ptrdiff_t>(end);
}

void Parser::end_segment(int c) {
    const bool slash = is_slash(c);
    // segment_start_ - 1 is the "/" before the segment, so cutting there removes the segment
    // together with its slash.
    std::string_view segment(out_.data() + segment_start_, out_.size() - segment_start_);
    if (is_double_dot(segment)) {
        out_.resize(segment_start_ - 1);
        shorten_path();
        // When ".." ends the path (eof, "?" or "#"), a "/" is put back: "/a/b/.." becomes "/a/".
        // Before a slash nothing is added, so "/a/b/../c" becomes "/a/c" because the next segment
        // writes its own "/".
        if (!slash) out_ += '/';
    } else if (is_single_dot(segment)) {
        out_.resize(segment_start_ - 1);
        if (!slash) out_ += '/';
    } else if (file() && segment_start_ - 1 == path_start_ && is_drive_letter(segment)) {
        out_[segment_start_ + 1] = ':';
    }
    segment_open_ = false;
}

Url Parser::run() {
    State state = State::scheme_start;
    const auto n = static_cast<std::ptrdiff_t>(in_.size());
    // The end check sits after the switch, so a state that steps back from n sees eof again in its
    // new state. The loop stops only after a state has consumed eof without stepping back.
    for (std::ptrdiff_t i = 0;; ++i) {
        const int c = at(i);
        switch (state) {
            case State::scheme_start:
                if (c != eof && is_ascii_alpha(static_cast<char>(c))) {
                    out_ += detail::ascii_lower(static_cast<char>(c));
                    state = State::scheme;
                } else {
                    state = State::no_scheme;
                    // Stepping back to -1 makes the next pass start at index 0 in no_scheme.
                    --i;
                }
                break;

            case State::scheme:
                if (c != eof && (is_ascii_alpha(static_cast<char>(c)) || is_ascii_digit(static_cast<char>(c)) ||
                                 c == '+' || c == '-' || c == '.')) {
                    out_ += detail::ascii_lower(static_cast<char>(c));
                } else if (c == ':') {
                    end_scheme();
                    // The next state depends on the scheme, checked in this order: file, special
                    // with a base of the same scheme (which may be relative), any other special
                    // scheme, non-special with "/" after ":", and finally an opaque path such as
                    // "mailto:x".
                    if (file()) {
                        state = State::file;
                    } else if (special() && base_ && base_->scheme() == std::string_view(out_).substr(0, scheme_end_)) {
                        state = State::special_relative_or_authority;
                    } else if (special()) {
                        state = State::special_authority_slashes;
                    } else if (at(i + 1) == '/') {
                        state = State::path_or_authority;
                        // Skipping the "/" here means path_or_authority examines the byte after it
                        // for a second "/".
                        ++i;
                    } else {
                        opaque_path_ = true;
                        state = State::opaque_path;
                    }
                } else {
                    // Input such as "a b:" has no valid scheme. Everything written is dropped and
                    // parsing restarts at index 0 without a scheme.
                    out_.clear();
                    state = State::no_scheme;
                    i = -1;
                }
                break;

            case State::no_scheme:
                // Input without a scheme needs a base. With an opaque-path base only a fragment
                // may follow: base "mailto:x" with "#y" gives "mailto:x#y".
                if (!base_) fail(texts::url::relative_without_base, where_);
                if (base_->opaque_path_ && c != '#') fail(texts::url::relative_with_opaque_base, where_);
                if (base_->opaque_path_) {
                    use_base_scheme();
                    opaque_path_ = true;
                    out_.append(base_path());
                    copy_base_query();
                    begin_fragment();
                    state = State::fragment;
                } else {
                    use_base_scheme();
                    state = file() ? State::file : State::relative;
                    --i;
                }
                break;

            case State::special_relative_or_authority:
                // Two slashes after a special base of the same scheme start a new authority.
                // Anything else is relative to the base.
                if (c == '/' && at(i + 1) == '/') {
                    state = State::special_authority_ignore_slashes;
                    ++i;
                } else {
                    state = State::relative;
                    --i;
                }
                break;

            case State::path_or_authority:
                if (c == '/') {
                    begin_authority();
                    state = State::authority;
                } else {
                    state = State::path;
                    --i;
                }
                break;

            case State::relative:
                if (is_slash(c)) {
                    state = State::relative_slash;
                    break;
                }
                copy_base_authority();
                copy_base_path();
                if (!after_base_path(c, state)) {
                    shorten_path();
                    state = State::path;
                    --i;
                }
                break;

            case State::relative_slash:
                if (special() && is_slash(c)) {
                    state = State::special_authority_ignore_slashes;
                } else if (c == '/') {
                    begin_authority();
                    state = State::authority;
                } else {
                    copy_base_authority();
                    state = State::path;
                    --i;
                }
                break;

            case State::special_authority_slashes:
                // A "//" is skipped. Otherwise the byte is read again, and the next state skips
                // any run of slashes or backslashes, so "http:x" and "http:\\\\x" both reach the
                // authority.
                state = State::special_authority_ignore_slashes;
                if (c == '/' && at(i + 1) == '/') ++i;
                else --i;
                break;

            case State::special_authority_ignore_slashes:
                if (c != '/' && c != '\\') {
                    begin_authority();
                    state = State::authority;
                    --i;
                }
                break;

            case State::authority:
                // parse_authority returns the delimiter's index. Subtracting one lets path_start
                // read that delimiter.
                i = parse_authority(i) - 1;
                state = State::path_start;
                break;

            case State::file:
                begin_authority();
                if (c == '/' || c == '\\') {
                    state = State::file_slash;
                } else if (base_ && base_->scheme() == "file") {
                    copy_base_host();
                    copy_base_path();
                    if (!after_base_path(c, state)) {
                        // A drive letter at the start of the rest replaces the whole base path.
                        // Otherwise the base's last segment is dropped, as for other relative
                        // input.
                        if (!starts_with_drive_letter(rest(i))) shorten_path();
                        else out_.resize(path_start_);
                        state = State::path;
                        --i;
                    }
                } else {
                    path_start_ = out_.size();
                    state = State::path;
                    --i;
                }
                break;

            case State::file_slash:
                if (c == '/' || c == '\\') {
                    state = State::file_host;
                    break;
                }
                if (base_ && base_->scheme() == "file") {
                    copy_base_host();
                    auto base = base_path();
                    // This is the base path's first segment: for "/C:/x", find returns 3 and the
                    // substring is "C:". With no second "/", npos - 1 keeps the rest of the path.
                    auto first = base.empty() ? base : base.substr(1, base.find('/', 1) - 1);
                    if (!starts_with_drive_letter(rest(i)) && is_normalized_drive_letter(first)) {
                        out_ += '/';
                        out_.append(first);
                    }
                } else {
                    path_start_ = out_.size();
                }
                state = State::path;
                --i;
                break;

            case State::file_host:
                // parse_file_host sets the next state itself: path when the host was a drive
                // letter, else path_start.
                i = parse_file_host(i, state) - 1;
                break;

            case State::path_start:
                // For special schemes one leading slash of either kind is consumed, because path
                // writes its own "/" before each segment.
                if (special()) {
                    state = State::path;
                    if (c != '/' && c != '\\') --i;
                } else if (c == '?') {
                    begin_query();
                    state = State::query;
                } else if (c == '#') {
                    begin_fragment();
                    state = State::fragment;
                } else if (c != eof) {
                    state = State::path;
                    if (c != '/') --i;
                }
                break;

            case State::path:
                // Each segment first gets its "/" written and segment_start_ recorded, so
                // end_segment can examine exactly the bytes this segment added.
                if (!segment_open_) {
                    out_ += '/';
                    segment_start_ = out_.size();
                    segment_open_ = true;
                }
                if (c == eof || is_slash(c) || c == '?' || c == '#') {
                    end_segment(c);
                    if (c == '?') {
                        begin_query();
                        state = State::query;
                    } else if (c == '#') {
                        begin_fragment();
                        state = State::fragment;
                    }
                } else {
                    // append_run stops at the next delimiter, so a whole segment is copied in one
                    // step and its end is handled on the following pass.
                    i = append_run(i, EncodeSet::path, special() ? "/\\?#" : "/?#");
                }
                break;

            case State::opaque_path:
                if (c == '?') {
                    begin_query();
                    state = State::query;
                } else if (c == '#') {
                    begin_fragment();
                    state = State::fragment;
                } else if (c != eof) {
                    // An opaque path gets no segment or dot handling. Only bytes in the C0 control
                    // set are encoded.
                    i = append_run(i, EncodeSet::c0_control, "?#");
                }
                break;

            case State::query:
                if (c == '#') {
                    begin_fragment();
                    state = State::fragment;
                } else if (c != eof) {
                    i = append_run(i, special() ? EncodeSet::special_query : EncodeSet::query, "#");
                }
                break;

            case State::fragment:
                if (c != eof) {
                    // With no stop bytes the fragment runs to the end of the input in a single
                    // call.
                    i = append_run(i, EncodeSet::fragment, {});
                }
                break;
        }
        if (i >= n) break;
    }

    // A host-less path that starts with an empty segment would read back as a host: "/." keeps it a path.
    if (!has_host_ && !opaque_path_ && std::string_view(out_).substr(path_start_).starts_with("//")) {
        out_.insert(path_start_, "/.");
        path_start_ += 2;
        if (query_start_) *query_start_ += 2;
        if (fragment_start_) *fragment_start_ += 2;
    }
    // Percent-encoding can make the output longer than the input, so the length is checked again
    // here.
    if (out_.size() > max_length) fail(texts::url::too_long, where_);

    return make_url(std::move(out_), {scheme_end_, username_end_, host_start_, host_end_, path_start_, query_start_,
                                      fragment_start_},
                    port_, has_host_, opaque_path_);
}

Url Parser::make_url(std::string serialization, const Offsets& at, std::optional<std::uint16_t> port, bool has_host,
                     bool opaque_path) {
    Url url;
    // The narrowing casts rely on the max_length checks made on the input and the output.
    auto u32 = [](std::size_t v) { return static_cast<std::uint32_t>(v); };
    url.serialization_ = std::move(serialization);
    url.scheme_end_ = u32(at.scheme_end);
    url.username_end_ = u32(at.username_end);
    url.host_start_ = u32(at.host_start);
    url.host_end_ = u32(at.host_end);
    url.path_start_ = u32(at.path_start);
    if (at.query_start) url.query_start_ = u32(*at.query_start);
    if (at.fragment_start) url.fragment_start_ = u32(*at.fragment_start);
    url.port_ = port;
    url.has_host_ = has_host;
    url.opaque_path_ = opaque_path;
    return url;
}

// The URL of an http or https input that is already its own serialization: no credentials, a lower-case
// ASCII domain the parser would keep as it is, no default or zero-led port, a path without dot segments and
// nothing that would be percent-encoded. nullopt for anything else, which the parser then reads.
std::optional<Url> Parser::already_serialized(std::string_view input) {
    std::size_t scheme_end;
    // scheme_end is the scheme's length, which is also the index of its ":".
    if (input.starts_with("https://")) scheme_end = 5;
    else if (input.starts_with("http://")) scheme_end = 4;
    else if (input.starts_with("ssh://")) return already_serialized_ssh(input);
    else return std::nullopt;
    const std::size_t host_start = scheme_end + 3;
    std::size_t i = host_start;

    // Labels of lower-case letters, digits and hyphens, none empty and none punycode; the last may not start
    // with a digit, so that no IPv4 reading applies. Or an IPv4 address as it is written back: four numbers
    // up to 255 without leading zeros.
    std::size_t label = i, labels = 1;
    bool numbers = true;   // every label so far a number as an IPv4 address writes it
    unsigned number = 0;  // the current label's, while it is one
    for (; i < input.size(); ++i) {
        const char c = input[i];
        if (c == '.') {
            // An empty label, as in "a..b" or a leading ".", is left to the parser.
            if (i == label) return std::nullopt;
            label = i + 1;
            ++labels;
            number = 0;
        } else if (!((c >= 'a' && c <= 'z') || is_ascii_digit(c) || c == '-')) {
            break;
        } else if (i == label && input.substr(i, 4) == "xn--") {
            return std::nullopt;
        } else if (numbers) {
            number = number * 10 + static_cast<unsigned>(c - '0');
            // A label stays numeric while it has only digits, no leading zero and a value up to
            // 255. "10" keeps numbers true; "010" or "256" clear it for the rest of the host.
            numbers = is_ascii_digit(c) && !(i > label && input[label] == '0') && number <= 255;
        }
    }
    // An empty host, or one ending in ".", goes to the parser.
    if (i == label) return std::nullopt;
    if (is_ascii_digit(input[label]) && !(numbers && labels == 4)) return std::nullopt;
    const std::size_t host_end = i;

    std::optional<std::uint16_t> port;
    if (i < input.size() && input[i] == ':') {
        std::uint32_t value = 0;
        const std::size_t digits = ++i;
        // At most five digits are read. A sixth digit stays in place and then fails the path check
        // that follows.
        for (; i < input.size() && is_ascii_digit(input[i]) && i - digits < 5; ++i)
            value = value * 10 + static_cast<std::uint32_t>(input[i] - '0');
        const auto default_port = scheme_end == 5 ? 443u : 80u;
        // A missing port, any port starting with "0", and the scheme's default (443 for https, 80
        // for http) are left to the parser.
        if (i == digits || input[digits] == '0' || value > 65535 || value == default_port) return std::nullopt;
        port = static_cast<std::uint16_t>(value);
    }
    // Without credentials, username_end equals host_start, both right after "//".
    return serialized_from_path(input, scheme_end, host_start, host_start, host_end, port, i);
}

// An ssh URL as the rewritten scp-like address of a repository reads: "ssh://user@host/path", a user name of
// letters, digits and ".-_~", and a host the parser keeps as it is written (an opaque host) of letters of
// either case, digits, "." and "-", with no port.
std::optional<Url> Parser::already_serialized_ssh(std::string_view input) {
    constexpr std::size_t scheme_end = 3, authority = scheme_end + 3;
    const auto name_byte = [](char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '.' || c == '-'; };
    std::size_t i = authority;
    while (i < input.size() && (name_byte(input[i]) || input[i] == '_' || input[i] == '~')) ++i;
    std::size_t username_end = authority, host_start = authority;
    if (i < input.size() && input[i] == '@') {
        // An "@" with an empty user name goes to the parser.
        if (i == authority) return std::nullopt;
        username_end = i;
        host_start = ++i;
    } else {
        // Without an "@", the name just read is the host. It is read again from the authority's
        // start, because "_" and "~" are allowed in user names but not in hosts.
        i = authority;
    }
    while (i < input.size() && name_byte(input[i])) ++i;
    if (i == host_start) return std::nullopt;
    // The host's end is passed as the path start, so a ":" port or any other byte after the host
    // fails the path check.
    return serialized_from_path(input, scheme_end, username_end, host_start, i, std::nullopt, i);
}

// The rest of an already serialized URL from its path on, which must start with "/": no dot segment and
// nothing that would be percent-encoded; and the URL with all its parts.
std::optional<Url> Parser::serialized_from_path(std::string_view input, std::size_t scheme_end,
                                                std::size_t username_end, std::size_t host_start,
                                                std::size_t host_end, std::optional<std::uint16_t> port,
                                                std::size_t path_start) {
    const bool special = scheme_end != 3;  // http and https; else ssh
    std::size_t i = path_start;
    if (i == input.size() || input[i] != '/') return std::nullopt;

    const auto kept = [](char c, EncodeSet set) { return !detail::in_set(set, static_cast<unsigned char>(c)); };
    std::size_t segment = i + 1;
    // Reading one past the end as "/" closes the last segment just as a real slash would, so its
    // dot check needs no separate step.
    for (++i; i <= input.size(); ++i) {
        const char c = i < input.size() ? input[i] : '/';
        if (c == '/' || c == '?' || c == '#') {
            const std::string_view name = input.substr(segment, i - segment);
            if (is_single_dot(name) || is_double_dot(name)) return std::nullopt;
            if (c != '/' || i == input.size()) break;
            segment = i + 1;
        } else if (c == '\\' || !kept(c, EncodeSet::path)) {
            return std::nullopt;
        }
    }
    std::optional<std::size_t> query_start, fragment_start;
    if (i < input.size() && input[i] == '?') {
        query_start = i;
        for (++i; i < input.size() && input[i] != '#'; ++i)
            if (!kept(input[i], special ? EncodeSet::special_query : EncodeSet::query)) return std::nullopt;
    }
    // Only "#" can stop the query loop, so anything left at this point starts the fragment.
    if (i < input.size()) {
        fragment_start = i;
        for (++i; i < input.size(); ++i)
            if (!kept(input[i], EncodeSet::fragment)) return std::nullopt;
    }

    // The input itself becomes the serialization. These URLs always have a host and never an
    // opaque path.
    return make_url(std::string(input),
                    {scheme_end, username_end, host_start, host_end, path_start, query_start, fragment_start}, port,
                    true, false);
}

Url Url::parse(std::string_view input, const Url* base, std::source_location where) {
    // Oversized input fails before any work. The serialization fast path relies on this check for
    // its 32-bit offsets.
    if (input.size() > max_length) fail(texts::url::too_long, where);
    if (!base) {
        // The fast path is tried only without a base. Any input it does not accept goes through
        // the full parser.
        if (auto url = Parser::already_serialized(input)) return std::move(*url);
    }
    std::string storage;
    // storage lives until run returns, so the view returned by prepare stays valid for the whole
    // parse.
    return Parser(prepare(input, storage), base, where).run();
}

}  // namespace tarnwick::url

/*
 * Reads keys.json text into a KeyInfo through the position-keeping JSON reader, checking every
 * shape and reporting each fault at a line and column, and writes a KeyInfo back as indented JSON.
 * read_store walks the root object, read_login picks a login kind by its "type" member and fills
 * it through read_fields, and read_instant checks an expiry's nine integer parts against
 * part_rules before building the instant. Faults inside a login never quote a text. instant_json
 * writes an expiry in the same nine-part shape that read_instant accepts, in UTC with a zero
 * offset.
 */
#include "kel-client/src/keys_format.hpp"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kel-client/src/json_reader.hpp"
#include "support/core/error.hpp"
#include "support/core/found.hpp"
#include "support/core/texts/credentials.hpp"

namespace kel_client {
namespace {

namespace txt = tarnwick::texts::credentials;
using json::Member;
using json::Value;
using Kind = json::Value::Kind;

std::string backquoted(std::string_view s) { return "`" + std::string(s) + "`"; }

// Reported just after the repeated key, quoting the key itself.
[[noreturn]] void fail_duplicate(const Member& m) {
    json::fail(std::string(txt::duplicate_field) + backquoted(m.key), m.key_end);
}

// Reported at the object's end, since an absent field has no position of its own.
[[noreturn]] void fail_missing(std::string_view field, const Value& object) {
    json::fail(std::string(txt::missing_field) + backquoted(field), object.end);
}

// Login members may hold tokens, so type messages there never quote a text.
constexpr bool quote_login_texts = false;

std::string read_string(const Value& v, bool show_text = true) {
    if (v.kind != Kind::string) json::fail_type(v, txt::want_string, show_text);
    return v.text;
}

// One element of an expiry: the primitive it is stored in, then the range of its part.
struct PartRule {
    std::string_view primitive;
    std::int64_t prim_min, prim_max, min, max;
};
// Parts in order: year, ordinal day, hour, minute, second, nanosecond, then offset hours, minutes
// and seconds; the day's 366 drops to 365 in a common year inside read_instant.
constexpr std::array<PartRule, 9> part_rules{{
    {"i32", INT32_MIN, INT32_MAX, -9999, 9999},
    {"u16", 0, UINT16_MAX, 1, 366},
    {"u8", 0, UINT8_MAX, 0, 23},
    {"u8", 0, UINT8_MAX, 0, 59},
    {"u8", 0, UINT8_MAX, 0, 59},
    {"u32", 0, UINT32_MAX, 0, 999'999'999},
    {"i8", INT8_MIN, INT8_MAX, -25, 25},
    {"i8", INT8_MIN, INT8_MAX, -59, 59},
    {"i8", INT8_MIN, INT8_MAX, -59, 59},
}};

// 2024 and 2000 are leap years, 1900 and 2023 are not; it also holds for negative years, as -4 % 4
// is 0.
bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

template <class Integer>
[[noreturn]] void fail_value(Integer n, std::string_view wanted, json::Pos at) {
    using tarnwick::found::Kind;
    json::fail(tarnwick::found::invalid_value(tarnwick::found::value(Kind::integer, std::to_string(n)), wanted),
               tarnwick::found::invalid_value(tarnwick::found::kind_name(Kind::integer), wanted), at);
}

// For 1 and 365 this gives "a value in the range 1..=365".
std::string range_text(std::int64_t lo, std::int64_t hi) {
    return "a value in the range " + std::to_string(lo) + "..=" + std::to_string(hi);
}

tarnwick::time::OffsetDateTime read_instant(const Value& v) {
    if (v.kind != Kind::array) json::fail_type(v, txt::want_instant, quote_login_texts);
    std::array<std::int64_t, 9> n{};
    for (std::size_t k = 0; k < 9; ++k) {
        // A part past the array's end is reported at the array's end, naming the part that is
        // missing.
        if (k >= v.items.size()) json::fail(std::string(txt::expected_part) + std::string(txt::instant_parts[k]), v.end);
        const Value& item = v.items[k];
        const PartRule& rule = part_rules[k];
        // Non-negative integers come as unsigned and negative ones as signed, so each kind needs
        // only one bound of the primitive; an unsigned value above INT64_MAX fails here, before
        // the cast, since every prim_max fits in int64.
        if (item.kind == Kind::unsigned_integer) {
            if (item.unsigned_value > static_cast<std::uint64_t>(rule.prim_max))
                fail_value(item.unsigned_value, rule.primitive, item.end);
            n[k] = static_cast<std::int64_t>(item.unsigned_value);
        } else if (item.kind == Kind::signed_integer) {
            if (item.signed_value < rule.prim_min) fail_value(item.signed_value, rule.primitive, item.end);
            n[k] = item.signed_value;
        } else {
            // Floats, strings and any other kind fail as a type fault that names the primitive.
            json::fail_type(item, rule.primitive, quote_login_texts);
        }
        // The day's limit follows n[0], which has already been read: year 2023 caps the day at
        // 365, while 2024 keeps 366.
        const std::int64_t max = k == 1 && !is_leap(n[0]) ? 365 : rule.max;
        if (n[k] < rule.min || n[k] > max) fail_value(n[k], range_text(rule.min, max), item.end);
    }
    // More than nine items is a length fault, reported at the array's end only after the first
    // nine have passed.
    if (v.items.size() > 9)
        json::fail(fmt::format(txt::invalid_length, v.items.size(), txt::want_instant), v.end);
    // Smaller offset parts take the sign of the largest non-zero one.
    std::int64_t h = n[6], m = n[7], s = n[8];
    const auto sign_like = [](std::int64_t x, std::int64_t ref) { return ref < 0 ? -std::abs(x) : std::abs(x); };
    // [-5, 30, 0] becomes -5 h, -30 min, 0 s, an offset of -19800 s; with a zero hour, [0, -30,
    // 15] gives -1815 s.
    if (h != 0) {
        m = sign_like(m, h);
        s = sign_like(s, h);
    } else if (m != 0) {
        s = sign_like(s, m);
    }
    // The size is at most 25*3600 + 59*60 + 59 = 93599 s, so the narrowing to int32 cannot
    // overflow.
    const auto offset = static_cast<std::int32_t>(h * 3600 + m * 60 + s);
    auto instant = tarnwick::time::from_ordinal(static_cast<std::int32_t>(n[0]), static_cast<std::uint32_t>(n[1]),
                                                static_cast<std::uint32_t>(n[2]), static_cast<std::uint32_t>(n[3]),
                                                static_cast<std::uint32_t>(n[4]), static_cast<std::uint32_t>(n[5]),
                                                offset);
    // A date that from_ordinal cannot build is reported as a year out of range, at the array's
    // end.
    if (!instant) fail_value(n[0], range_text(-9999, 9999), v.end);
    return *instant;
}

// Reads the members of one kind of login in document order; each named field exactly once, others ignored.
template <std::size_t N, typename Store>
void read_fields(const Value& login, const std::array<std::string_view, N>& names, Store&& store) {
    // seen rejects a second member of the same name; members whose key matches no name pass
    // untouched, and a missing field is reported only after all members have been looked at.
    std::array<bool, N> seen{};
    for (const Member& m : login.members) {
        for (std::size_t k = 0; k < N; ++k) {
            if (m.key != names[k]) continue;
            if (seen[k]) fail_duplicate(m);
            seen[k] = true;
            store(k, m.value);
        }
    }
    for (std::size_t k = 0; k < N; ++k)
        if (!seen[k]) fail_missing(names[k], login);
}

LoginInfo read_login(const Value& v) {
    if (v.kind != Kind::object) json::fail_type(v, txt::want_login, quote_login_texts);
    const Member* tag = nullptr;
    // The tag is found first, across all members, so "type" may stand anywhere in the login; a
    // second "type" fails even when it agrees with the first.
    for (const Member& m : v.members) {
        if (m.key != "type") continue;
        if (tag) fail_duplicate(m);
        tag = &m;
        if (m.value.kind != Kind::string) json::fail_type(m.value, txt::want_variant, quote_login_texts);
        // The answer quotes the unknown tag, while the logged message leaves it out.
        if (m.value.text != "Application" && m.value.text != "OAuth")
            json::fail(std::string(txt::unknown_variant) + backquoted(m.value.text) + std::string(txt::expected_variants),
                       std::string(txt::unknown_variant_logged) + std::string(txt::expected_variants), m.value.end);
    }
    if (!tag) fail_missing("type", v);
    // tag is not null here, because fail_missing does not return.
    if (tag->value.text == "Application") {
        ApplicationLogin login;
        read_fields<2>(v, {"name", "token"}, [&](std::size_t k, const Value& value) {
            (k == 0 ? login.name : login.token) = read_string(value, quote_login_texts);
        });
        return login;
    }
    OAuthLogin login;
    // "type" is not among these names, so read_fields skips it along with any unknown member.
    read_fields<4>(v, {"name", "token", "refresh_token", "expires_at"}, [&](std::size_t k, const Value& value) {
        switch (k) {
            case 0: login.name = read_string(value, quote_login_texts); break;
            case 1: login.token = read_string(value, quote_login_texts); break;
            case 2: login.refresh_token = read_string(value, quote_login_texts); break;
            default: login.expires_at = read_instant(value);
        }
    });
    return login;
}

nlohmann::ordered_json instant_json(const tarnwick::time::OffsetDateTime& at) {
    // The offset is set to 0 before civil, so the parts written are UTC ones and the three offset
    // parts are zeros.
    const tarnwick::time::OffsetDateTime utc{at.unix_seconds, at.nanosecond, 0};
    const auto c = tarnwick::time::civil(utc);
    return nlohmann::ordered_json::array(
        {c.year, c.ordinal_day, c.hour, c.minute, c.second, at.nanosecond, 0, 0, 0});
}

}  // namespace

// Unknown top-level keys are ignored; "hosts" is required, while "aliases" and "default_ssh" may
// be absent and are then left empty.
KeyInfo read_store(std::string_view text) {
    const Value root = json::parse(text);
    if (root.kind != Kind::object) json::fail_type(root, txt::want_store);
    KeyInfo store;
    bool hosts = false, aliases = false, default_ssh = false;
    for (const Member& m : root.members) {
        if (m.key == "hosts") {
            if (hosts) fail_duplicate(m);
            hosts = true;
            if (m.value.kind != Kind::object) json::fail_type(m.value, txt::want_map);
            // A repeated host key inside "hosts" is not a fault: insert_or_assign lets the later
            // login replace the earlier one.
            for (const Member& host : m.value.members) store.hosts.insert_or_assign(host.key, read_login(host.value));
        } else if (m.key == "aliases") {
            if (aliases) fail_duplicate(m);
            aliases = true;
            if (m.value.kind != Kind::object) json::fail_type(m.value, txt::want_map);
            for (const Member& alias : m.value.members)
                store.aliases.insert_or_assign(alias.key, read_string(alias.value));
        } else if (m.key == "default_ssh") {
            if (default_ssh) fail_duplicate(m);
            default_ssh = true;
            if (m.value.kind != Kind::array) json::fail_type(m.value, txt::want_sequence);
            // Repeated names in default_ssh collapse into one entry in the set.
            for (const Value& item : m.value.items) store.default_ssh.insert(read_string(item));
        }
    }
    if (!hosts) fail_missing("hosts", root);
    return store;
}

// std::map gives hosts and aliases in key order, and ordered_json keeps insertion order, which
// puts "type" first in each login and the three root keys in a fixed order; all three are written
// even when empty.
std::string write_store(const KeyInfo& store) {
    using oj = nlohmann::ordered_json;
    oj hosts = oj::object();
    for (const auto& [key, login] : store.hosts) {
        oj entry = oj::object();
        if (const auto* app = std::get_if<ApplicationLogin>(&login)) {
            entry["type"] = "Application";
            entry["name"] = app->name;
            entry["token"] = app->token;
        } else {
            const auto& oauth = std::get<OAuthLogin>(login);
            entry["type"] = "OAuth";
            entry["name"] = oauth.name;
            entry["token"] = oauth.token;
            entry["refresh_token"] = oauth.refresh_token;
            entry["expires_at"] = instant_json(oauth.expires_at);
        }
        hosts[key] = std::move(entry);
    }
    oj aliases = oj::object();
    for (const auto& [key, value] : store.aliases) aliases[key] = value;
    oj default_ssh = oj::array();
    for (const auto& name : store.default_ssh) default_ssh.push_back(name);
    oj root = oj::object();
    root["hosts"] = std::move(hosts);
    root["aliases"] = std::move(aliases);
    root["default_ssh"] = std::move(default_ssh);
    // dump(2) indents by two spaces and adds no final line end.
    return root.dump(2);
}

}  // namespace kel_client

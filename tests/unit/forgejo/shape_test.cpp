// Answers written onto the generated records: field order, kinds and their normalisation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fake_transport.hpp"
#include "forgejo/shape.hpp"
#include "support/core/json_text.hpp"

namespace forgejo {
namespace {

using nlohmann::ordered_json;

// shape_answer gives a null optional for text that is not JSON, and this helper turns that into an
// exception so a broken fixture cannot pass unnoticed; answers that do not fit the record throw
// tarnwick::Error instead.
ordered_json shaped(const Record& record, std::string_view text) {
    auto answer = shape_answer(Type{Kind::record, &record}, text);
    if (!answer) throw std::runtime_error("fixture is not JSON");
    return *answer;
}

ordered_json repository(std::string_view text) { return shaped(rec::Repository, text); }

// Exercises an undeclared key, a URL with upper-case scheme and host, default port 443 and a "."
// segment, an empty URL, a user@host:path ssh address, timestamps with fractions and offsets, an
// extra permission key, and a parent whose ssh_url cannot be rewritten.
constexpr const char* awkward_repository = R"({
  "zzz_undeclared": true,
  "id": 7,
  "name": "tools",
  "html_url": "HTTPS://Forge.Test:443/alice/./tools",
  "clone_url": "https://forge.test/alice/tools.git",
  "original_url": "",
  "avatar_url": null,
  "ssh_url": "git@forge.test:alice/tools.git",
  "created_at": "2024-05-01T10:20:30.500+02:00",
  "updated_at": "2024-05-01T08:00:00.000Z",
  "default_merge_style": "rebase-merge",
  "object_format_name": "sha256",
  "topics": ["cli", "forge"],
  "permissions": {"admin": true, "pull": true, "push": false, "maintain": true},
  "owner": {"login": "alice", "id": 1, "avatar_url": "https://forge.test/avatars/1", "last_login": "2024-01-02T03:04:05Z"},
  "parent": {"name": "upstream", "ssh_url": "not an address", "parent": null}
})";

TEST(ForgejoShape, RepositoryWithAwkwardFields) {
    ordered_json repo = repository(awkward_repository);

    // Every declared field of Repository, 66 of them, comes out, and those missing from the answer
    // are null.
    ASSERT_EQ(repo.size(), 66u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : repo.items()) keys.push_back(k);
    // Declared order, which for this record is sorted, so the keys run from
    // allow_fast_forward_only_merge to wiki_ssh_url.
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    EXPECT_EQ(keys.front(), "allow_fast_forward_only_merge");
    EXPECT_EQ(keys.back(), "wiki_ssh_url");
    // Keys the record does not declare are dropped without failing.
    EXPECT_FALSE(repo.contains("zzz_undeclared"));

    EXPECT_EQ(repo["id"], 7);
    // URLs are normalised: scheme and host are lower-cased, and the default port and the "."
    // segment are removed.
    EXPECT_EQ(repo["html_url"], "https://forge.test/alice/tools");
    // An empty URL becomes null, the same as a missing one.
    EXPECT_TRUE(repo["original_url"].is_null());
    EXPECT_TRUE(repo["avatar_url"].is_null());
    EXPECT_EQ(repo["ssh_url"], "ssh://git@forge.test/alice/tools.git");
    // Trailing zeros of a fraction are dropped, so .500 becomes .5 and .000 disappears, while the
    // offset is kept.
    EXPECT_EQ(repo["created_at"], "2024-05-01T10:20:30.5+02:00");
    EXPECT_EQ(repo["updated_at"], "2024-05-01T08:00:00Z");
    EXPECT_EQ(repo["default_merge_style"], "rebase-merge");
    EXPECT_EQ(repo["topics"], ordered_json::parse(R"(["cli","forge"])"));
    // maintain is not a field of the nested permissions record, so it is dropped like any
    // undeclared key.
    EXPECT_EQ(repo["permissions"].dump(), R"({"admin":true,"pull":true,"push":false})");
    // Fields absent from the answer, archived_at and repo_transfer here, are filled in as null.
    EXPECT_TRUE(repo["archived_at"].is_null());
    EXPECT_TRUE(repo["repo_transfer"].is_null());

    const ordered_json& owner = repo["owner"];
    // Nested records are filled out to their own declared fields, 23 for the owner.
    EXPECT_EQ(owner.size(), 23u);
    EXPECT_EQ(owner["login"], "alice");
    EXPECT_EQ(owner["avatar_url"], "https://forge.test/avatars/1");
    EXPECT_TRUE(owner["html_url"].is_null());

    const ordered_json& parent = repo["parent"];
    EXPECT_EQ(parent.size(), 66u);
    EXPECT_EQ(parent["name"], "upstream");
    // Inside the parent, an ssh_url that cannot be rewritten becomes null instead of failing the
    // answer, unlike an html_url that does not parse.
    EXPECT_TRUE(parent["ssh_url"].is_null());
    EXPECT_TRUE(parent["parent"].is_null());
}

TEST(ForgejoShape, SshUrlThatAlreadyParsesIsKept) {
    EXPECT_EQ(repository(R"({"ssh_url": "ssh://git@forge.test:2222/a/b.git"})")["ssh_url"],
              "ssh://git@forge.test:2222/a/b.git");
    EXPECT_TRUE(repository(R"({"ssh_url": ""})")["ssh_url"].is_null());
}

// A single field that does not fit, at any depth, fails the whole answer with one generic message.
// Enumerations match exactly, case included; integers must be whole and fit in a signed 64-bit
// value; a declared key may not repeat; and a typed list may not hold null.
TEST(ForgejoShape, AnswersThatDoNotFitTheRecordFail) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"unknown enumeration word", R"({"default_merge_style": "octopus"})"},
        {"enumeration of another case", R"({"object_format_name": "SHA1"})"},
        {"URL that does not parse", R"({"html_url": "not a url"})"},
        {"URL of the wrong type", R"({"clone_url": 3})"},
        {"lenient URL of the wrong type", R"({"ssh_url": ["x"]})"},
        {"date-time that is not RFC 3339", R"({"created_at": "2024-05-01 10:20:30"})"},
        {"empty date-time", R"({"updated_at": ""})"},
        {"fraction into an integer", R"({"id": 1.5})"},
        {"text into an integer", R"({"id": "7"})"},
        {"text into a boolean", R"({"private": "true"})"},
        {"number into text", R"({"name": 5})"},
        {"list of the wrong items", R"({"topics": [1]})"},
        {"record that is a list", R"({"owner": []})"},
        {"declared field twice", R"({"name": "a", "name": "b"})"},
        {"declared field twice in a nested record", R"({"owner": {"login": "a", "login": "a"}})"},
        {"fault deep in the parent", R"({"parent": {"owner": {"html_url": "::"}}})"},
        {"not an object", R"("tools")"},
        {"signed 64-bit id at 2^63", R"({"id": 9223372036854775808})"},
        {"signed 64-bit id at 2^64-1", R"({"id": 18446744073709551615})"},
        {"null inside a typed list", R"({"topics": ["a", null]})"},
        {"null inside a list of records", R"({"parent": {"topics": [null]}})"},
    };
    for (const auto& [what, text] : cases) {
        SCOPED_TRACE(what);
        try {
            repository(text);
            ADD_FAILURE() << "accepted";
        } catch (const tarnwick::Error& e) {
            EXPECT_EQ(e.message(), "the response from forgejo was not properly structured");
        }
    }
}

TEST(ForgejoShape, ToleratedOddities) {
    EXPECT_EQ(repository(R"({"x": 1, "x": 2, "id": 3})")["id"], 3);  // repeated undeclared key is dropped
    // A null is accepted for a scalar, a record and a list field alike, and stays null.
    EXPECT_TRUE(repository(R"({"id": null, "owner": null, "topics": null})")["owner"].is_null());
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so the exact value shows that
    // integers are not read through a double.
    EXPECT_EQ(repository(R"({"size": 9007199254740993})")["size"], 9007199254740993LL);
}

// Keys as long as "allow_rebase_explicit" that share its first and last eight bytes, so that a table of keys
// cannot tell them from it or from each other without comparing them whole.
std::vector<std::string> look_alike_keys(std::size_t count) {
    std::vector<std::string> keys;
    // The twelfth byte runs from 'f' through 'y' as i goes from 0 to 19, so no key ever equals the
    // real field, whose byte there is 'e'.
    for (std::size_t i = 0; i < count; ++i) keys.push_back("allow_rebas" + std::string(1, char('f' + i % 20)) + "_explicit");
    return keys;
}

TEST(ForgejoShape, RepeatedKeysOfLargeObjectsKeepTheirFirstPlaceWithADiscardedValue) {
    // Every key of the list in order, some twice or three times: the object of the reference has each
    // key once, at its first place, with a discarded value where it repeats.
    std::vector<std::string> keys = look_alike_keys(20);
    for (const char* key : {"id", "name", "allow_rebase_explicit", "z"}) keys.push_back(key);
    // Sizes 3, 8 and 9 and the full 24 keys try small and large objects alike.
    for (std::size_t size : {std::size_t{3}, std::size_t{8}, std::size_t{9}, keys.size()}) {
        std::vector<std::string> sent(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(size));
        // Every third key is sent again at the end, and the first key once more; with size 3 the
        // keys sent are k0 k1 k2 k0 k0, so k0 keeps its first place with a discarded value.
        for (std::size_t i = 0; i < size; i += 3) sent.push_back(sent[i]);
        sent.push_back(sent.front());
        std::string text = "{";
        ordered_json expected = ordered_json::object();
        for (std::size_t i = 0; i < sent.size(); ++i) {
            text += (i ? "," : "") + ordered_json(sent[i]).dump() + ":" + std::to_string(i);
            // A repeated key turns the value at its first place into a discarded value instead of
            // taking the later one.
            if (expected.contains(sent[i])) expected[sent[i]] = ordered_json(ordered_json::value_t::discarded);
            else expected[sent[i]] = i;
        }
        // parse_json is checked here, not shape_answer, because the discarded entries are what the
        // parser itself yields.
        const auto parsed = parse_json(text + "}");
        ASSERT_TRUE(parsed) << text;
        EXPECT_EQ(parsed->dump(), expected.dump()) << "of " << size << " keys";
    }
}

// Twelve look-alike keys set to true come before the real allow_rebase_explicit; the field must
// take false from the real key, and stay null when only the look-alikes are present.
TEST(ForgejoShape, DeclaredFieldsAreFoundByTheirWholeName) {
    std::string text = R"({"id": 3, "name": "n")";
    for (const std::string& key : look_alike_keys(12)) text += ",\"" + key + "\": true";
    const ordered_json repo = repository(text + R"(, "allow_rebase_explicit": false})");
    EXPECT_EQ(repo["allow_rebase_explicit"], false);
    EXPECT_EQ(repo["id"], 3);
    EXPECT_EQ(repo["name"], "n");
    EXPECT_TRUE(repository(text + "}")["allow_rebase_explicit"].is_null());
}

// What shaping an answer gives: its text, or that it fails.
template <class Shape>
std::string outcome(const Shape& shape) {
    try {
        const auto result = shape();
        return result ? *result : "not JSON";
    } catch (const tarnwick::Error& e) {
        return "refused: " + e.message();
    }
}

// The tool's text written straight from an answer is the pretty text of the value shaping builds, for every
// answer in the fixtures against every record they could be meant for, alone and as a list, and kept as is.
TEST(ForgejoShape, TextOfAnAnswerIsThePrettyTextOfItsValue) {
    const Record* records[] = {
        &rec::Repository, &rec::Issue, &rec::PullRequest, &rec::Release, &rec::User, &rec::Organization,
        &rec::Team, &rec::Package, &rec::PackageFile, &rec::Comment, &rec::Label, &rec::WikiPage, &rec::Tag,
        &rec::Activity, &rec::ContentsResponse, &rec::Hook, &rec::DeployKey, &rec::GPGKey, &rec::PublicKey,
        &rec::Compare, &rec::IssueTemplate, &rec::IssueConfig, &rec::PullReview, &rec::PullReviewComment,
        &rec::ActionTask, &rec::ActionVariable, &rec::Secret, &rec::BranchProtection,
        &rec::RepoCollaboratorPermission, &rec::WikiPageMetaData, &rec::Attachment,
    };
    // Untyped, each record, and a list of each record are tried. The list types keep pointers into
    // elements, so elements must outlive types and must not grow once they are taken.
    std::vector<Type> types = {Type{Kind::any}};
    std::vector<Type> elements;
    elements.reserve(std::size(records));
    for (const Record* record : records) elements.push_back(Type{Kind::record, record});
    for (const Type& element : elements) {
        types.push_back(element);
        types.push_back(Type{Kind::list, nullptr, &element});
    }
    // Hand-written answers cover floats near their range ends, nesting, escapes, a surrogate pair,
    // bare scalars, a null inside a list and a repeated key; every fixture file in the directory
    // is then added.
    std::vector<std::string> answers = {
        R"({"floats": [0.1, -2.5e-300, 1e308, 3.0], "nested": [[], {}, [{}], {"a": []}], "text": "\u00e9\n\"\u0001"})",
        R"([{"id": 1, "name": "caf\u00e9 \ud83d\ude00", "created_at": "2024-02-29T23:59:59.1-05:00"}, {}])",
        "null", "[]", "{}", "7", R"("text")", "[null]", "{\"id\": 1, \"id\": 2}",
    };
    for (const auto& entry : std::filesystem::directory_iterator(TARNWICK_FIXTURES "/forgejo")) {
        std::ifstream in(entry.path());
        answers.push_back(std::string(std::istreambuf_iterator<char>(in), {}));
    }
    std::size_t shaped = 0;
    for (const std::string& answer : answers) {
        for (const Type& type : types) {
            // The text is written straight from the answer on one side, and through the shaped
            // value and pretty_json on the other; the two must agree, down to failing in the same
            // way.
            const std::string direct = outcome([&] { return shape_answer_text(type, answer); });
            const std::string built = outcome([&]() -> std::optional<std::string> {
                const auto value = shape_answer(type, answer);
                if (!value) return std::nullopt;
                return tarnwick::pretty_json(*value);
            });
            ASSERT_EQ(direct, built) << answer.substr(0, 80) << " as " << (type.record ? type.record->name : "");
            // Counts only the answer and type pairs that shaped to text, not those that were
            // refused or were not JSON.
            shaped += !direct.starts_with("refused") && direct != "not JSON";
        }
    }
    EXPECT_GT(shaped, answers.size());  // the table shapes more than the untyped reading of each
}

// Objects whose keys are data (any, and maps) come out in the byte order of their keys at every depth, in the
// value and in the text alike; records keep their declared order around them.
TEST(ForgejoShape, FreeFormObjectsComeOutWithSortedKeys) {
    static const Type any{Kind::any};
    static const Type hook{Kind::record, &rec::Hook};
    static const Type map{Kind::map, nullptr, &any};
    static const Type field{Kind::record, &rec::IssueFormField};
    const struct {
        const Type& type;
        std::string answer;
        std::string expected;  // compact
    } cases[] = {
        {any, R"({"z":1,"a":{"y":[{"q":1,"b":2}],"c":null},"\u00e9":0,"Z":2,"a\u0000":3})",
         R"({"Z":2,"a":{"c":null,"y":[{"b":2,"q":1}]},"a\u0000":3,"z":1,"é":0})"},
        {map, R"({"b":{"d":1,"c":2},"a":[]})", R"({"a":[],"b":{"c":2,"d":1}})"},
        {field, R"({"type":"input","attributes":{"value":"","label":"L","options":[{"z":1,"a":2}]},"id":"x"})",
         R"({"attributes":{"label":"L","options":[{"a":2,"z":1}],"value":""},"id":"x","type":"input","validations":null,"visible":null})"},
        {hook, R"({"id":5,"config":{"url":"u","content_type":"json"},"metadata":{"nested":{"y":1,"x":[2]}}})", ""},
        {any, R"({"k9":1,"k1":2,"k5":3,"k2":4,"k8":5,"k3":6,"k7":7,"k4":8,"k6":9,"k0":10})",
         R"({"k0":10,"k1":2,"k2":4,"k3":6,"k4":8,"k5":3,"k6":9,"k7":7,"k8":5,"k9":1})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        const auto value = shape_answer(c.type, c.answer);
        ASSERT_TRUE(value);
        // Hook has no expected text; instead its free-form config and metadata must come out
        // sorted while the record itself starts at its first declared field.
        if (c.type.record == &rec::Hook) {
            EXPECT_EQ((*value)["config"].dump(), R"({"content_type":"json","url":"u"})");
            EXPECT_EQ((*value)["metadata"].dump(), R"({"nested":{"x":[2],"y":1}})");
            EXPECT_EQ(value->begin().key(), "active");  // declared order
        } else {
            EXPECT_EQ(value->dump(), c.expected);
        }
        // For every case the text path must equal pretty_json of the value.
        EXPECT_EQ(*shape_answer_text(c.type, c.answer), tarnwick::pretty_json(*value));
    }
}

// A key written twice in an object whose keys are data keeps the value written last, in the key's sorted place,
// at every depth and however many members the object has; the value it replaces must still fit the map's type.
// A declared field written twice still fails, as it always has.
TEST(ForgejoShape, ARepeatedKeyOfAFreeFormObjectKeepsItsLastValue) {
    static const Type any{Kind::any};
    static const Type hook{Kind::record, &rec::Hook};
    std::string many = "{";  // enough members that an unstable sort would shuffle those of one key
    // Keys k0 to k6 cycle as i runs from 0 to 39, so each appears five or six times; the last
    // values are 35 for k0, 39 for k4, 33 for k5 and 34 for k6.
    for (int i = 0; i < 40; ++i) many += "\"k" + std::to_string(i % 7) + "\":" + std::to_string(i) + ",";
    many += "\"a\":0}";
    // config holds text, so an earlier 1 or null for a repeated key fails even when the last value
    // fits; a repeated declared field, id, fails too.
    const struct {
        const Type& type;
        std::string answer;
        std::string expected;  // compact; "" for a refusal
    } cases[] = {
        {any, R"({"a":1,"a":2})", R"({"a":2})"},
        {any, R"({"b":1,"a":2,"b":3,"a":4,"b":5})", R"({"a":4,"b":5})"},
        {any, R"([{"x":{"k":1,"k":[2]},"x":{"k":{"m":1,"m":3},"j":0}}])", R"([{"x":{"j":0,"k":{"m":3}}}])"},
        {any, R"({"a":{"b":1},"a":null})", R"({"a":null})"},
        {any, R"({"ké":1,"ké":2,"ké":3})", R"({"ké":3})"},  // the same key written with and without escape
        {any, many, R"({"a":0,"k0":35,"k1":36,"k2":37,"k3":38,"k4":39,"k5":33,"k6":34})"},
        {hook, R"({"id":5,"metadata":{"a":1,"a":2},"config":{"b":"1","a":"2","a":"3"}})",
         R"({"active":null,"authorization_header":null,"branch_filter":null,"config":{"a":"3","b":"1"},)"
         R"("content_type":null,"created_at":null,"events":null,"id":5,"metadata":{"a":2},"type":null,)"
         R"("updated_at":null,"url":null})"},
        // the value replaced is still read as the map's own: a number where text belongs fails
        {hook, R"({"config":{"a":1,"a":"2"}})", ""},
        {hook, R"({"config":{"a":null,"a":"2"}})", ""},
        {hook, R"({"id":5,"id":6})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        const std::string text = outcome([&] { return shape_answer_text(c.type, c.answer); });
        // An empty expected string marks a case the text path must refuse.
        if (c.expected.empty()) {
            EXPECT_EQ(text, "refused: the response from forgejo was not properly structured");
            continue;
        }
        const auto value = shape_answer(c.type, c.answer);
        ASSERT_TRUE(value);
        EXPECT_EQ(value->dump(), c.expected);
        EXPECT_EQ(text, tarnwick::pretty_json(*value));
    }
}

// The masked field reads as null or "" when it is, and as the mask whatever other text it holds, in every record
// of its type; elsewhere, and without the mask, it is shown as it came, and it must be text all the same.
TEST(ForgejoShape, AMaskedFieldShowsOnlyThatItIsSet) {
    static const Type hook{Kind::record, &rec::Hook};
    static const Type hooks{Kind::list, nullptr, &hook};
    static const Type option{Kind::record, &rec::CreateHookOption};
    // Names the record, the field within it and the text shown in place of a set value.
    const Masked masked{&rec::Hook, "authorization_header", "***"};
    const std::string answer =
        R"([{"authorization_header":"Bearer s3cret","metadata":{"authorization_header":"kept"}},)"
        R"({"authorization_header":""},{"authorization_header":null},{"id":1}])";
    const auto text = shape_answer_text(hooks, answer, &masked);
    ASSERT_TRUE(text);
    // The secret must not appear in the text at all.
    EXPECT_EQ(text->find("s3cret"), std::string::npos);
    const auto value = shape_answer(hooks, answer, &masked);
    ASSERT_TRUE(value);
    EXPECT_EQ(*text, tarnwick::pretty_json(*value));
    std::vector<ordered_json> shown;
    // Worked: the four hooks give "***" for the secret, "" for the empty string, and null both for
    // an explicit null and for a missing field.
    for (const auto& h : *value) shown.push_back(h["authorization_header"]);
    EXPECT_EQ(ordered_json(shown).dump(), R"(["***","",null,null])");
    // Only the declared field is masked, not a key of the same name inside free-form metadata.
    EXPECT_EQ((*value)[0]["metadata"]["authorization_header"], "kept");

    // Without the mask the value comes through as it was sent.
    EXPECT_EQ((*shape_answer(hooks, answer))[0]["authorization_header"], "Bearer s3cret");
    // A different record with a field of the same name is not masked.
    EXPECT_EQ((*shape_answer(option, R"({"authorization_header":"x"})", &masked))["authorization_header"], "x");
    // The masked field must still be text; a number fails even though it would be hidden.
    EXPECT_EQ(outcome([&] { return shape_answer_text(hook, R"({"authorization_header":7})", &masked); }),
              "refused: the response from forgejo was not properly structured");
}

TEST(ForgejoShape, StrictParse) {
    // An invalid UTF-8 byte in a string, content after the document and empty input all give a
    // null optional.
    EXPECT_FALSE(parse_json("{\"a\": \"\xff\"}"));
    EXPECT_FALSE(parse_json("{} {}"));
    EXPECT_FALSE(parse_json(""));
    auto ordered = parse_json(R"({"b": 1, "a": 2})");
    ASSERT_TRUE(ordered);
    // Objects keep their keys in the order they were written.
    EXPECT_EQ(ordered->dump(), R"({"b":1,"a":2})");
}

// Members whose keys and strings all carry escapes, so that every one is unescaped aside from the text.
std::string escaped_members(int count) {
    // Each key and value holds an escape, so every one of the 3000 members needs unescaping.
    std::string text = "{";
    for (int i = 0; i < count; ++i)
        text += (i ? "," : "") + std::string("\"k\\u00e9") + std::to_string(i) + "\":\"v\\n" + std::to_string(i) + "\"";
    return text + "}";
}

// Every document reads as nlohmann reads it: the same values, number types and member order.
TEST(ForgejoShape, ParseAgreesWithNlohmannOnWhatIsJsonAndWhatItHolds) {
    // Besides ordinary documents, the list covers the integer edges where nlohmann moves between
    // signed, unsigned and floating types, a byte order mark, a string of 70000 characters, an
    // escaped NUL in a key and 3000 escaped members; the rest are not JSON.
    const std::vector<std::string> texts = {
        R"({"b": 1, "a": [true, false, null], "c": {}})", "[]", "{}", "null", "0", "-0", "7", "-7", "1.5", "-0.0",
        "1e2", "1E-2", "2.5e+3", "9223372036854775807", "9223372036854775808", "18446744073709551615",
        "18446744073709551616", "-9223372036854775808", "-9223372036854775809", "0.1000000000000000055511151231257827",
        "123456789012345678901234567890", R"("esc \" \\ \/ \b \f \n \r \t \u00e9 \ud83d\ude00")",
        " \t\r\n[1 , 2]\n ", "\xEF\xBB\xBF{\"bom\": 1}", R"({"long": ")" + std::string(70000, 'x') + R"("})",
        R"({"k\u0000ey": "v"})", escaped_members(3000),
        // not JSON
        "", " ", "{", "[1,]", R"({"a":1,})", "01", "1.", ".5", "+1", "-", "1e", "tru", "nul", R"("\x")",
        "\"tab\there\"", R"("\ud800")", R"("\udc00x")", "\"\xff\"", "\"\xc0\xaf\"", "{} {}", "[] x", "/* c */ 1",
        "[1] // c", "{'a': 1}", "NaN", "Infinity", R"({"a" 1})", "[1 2]",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text.substr(0, 60));
        // No callback and exceptions turned off: text that is not JSON yields a discarded value
        // instead of throwing.
        const auto theirs = ordered_json::parse(text, nullptr, false);
        const auto ours = parse_json(text);
        // The two parsers must first agree on whether the text is JSON at all.
        ASSERT_EQ(ours.has_value(), !theirs.is_discarded());
        if (!ours) continue;
        EXPECT_EQ(ours->dump(), theirs.dump());
        // 7 read as a signed and as an unsigned integer dump the same, so the value types are
        // compared as well.
        EXPECT_EQ(ours->type(), theirs.type());
    }
}

TEST(ForgejoShape, NestingIsBoundedWhileParsing) {
    const auto nested = [](std::size_t depth, bool closed = true) {
        return std::string(depth, '[') + (closed ? std::string(depth, ']') : std::string());
    };
    // 128 levels of nesting parse.
    ASSERT_TRUE(parse_json(nested(128)));
    // The record's own object counts as one level, so 127 lists inside it make 128 and still
    // shape.
    EXPECT_EQ(repository(R"({"id": 1, "x": )" + nested(127) + "}")["id"], 1);
    std::string objects;
    for (int i = 0; i < 129; ++i) objects += R"({"a":)";
    objects += "1" + std::string(129, '}');
    for (const std::string& text : {nested(129), R"({"id": 1, "x": )" + nested(128) + "}", nested(100'000),
                                    nested(2'000'000, false), objects}) {
        SCOPED_TRACE(text.size());
        // 129 levels fail whether they are lists or objects, and so do far deeper input and two
        // million unclosed brackets.
        EXPECT_FALSE(parse_json(text));
    }
}

// Both ends of the signed 64-bit range are accepted, while one past the top fails.
TEST(ForgejoShape, RangeEndsOfSignedIntegersAreTaken) {
    EXPECT_EQ(repository(R"({"id": 9223372036854775807})")["id"], INT64_MAX);
    EXPECT_EQ(repository(R"({"id": -9223372036854775808})")["id"], INT64_MIN);
}

TEST(ForgejoShape, TagAndWikiRecords) {
    auto tag = shaped(rec::Tag, R"({"name": "v1", "tarball_url": "https://f.test/a.tar.gz", "zipball_url": "",
                                   "commit": {"created": "2024-02-29T23:59:59.120-05:00", "url": "https://f.test/c"}})");
    // The fraction .120 becomes .12, the empty zipball_url becomes null, and the nested commit is
    // filled out with sha as null.
    EXPECT_EQ(tag.dump(), R"({"archive_download_count":null,"commit":{"created":"2024-02-29T23:59:59.12-05:00",)"
                          R"("sha":null,"url":"https://f.test/c"},"id":null,"message":null,"name":"v1",)"
                          R"("tarball_url":"https://f.test/a.tar.gz","zipball_url":null})");
    auto page = shaped(rec::WikiPage, R"({"last_commit": {"commiter": {"date": "2024-01-01T00:00:00+00:00"}}})");
    // An offset of +00:00 is written as Z.
    EXPECT_EQ(page["last_commit"]["commiter"]["date"], "2024-01-01T00:00:00Z");
}

}  // namespace
}  // namespace forgejo

// Parameter records: the schema and the decoder both come from the one `fields` declaration.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <ostream>
#include <nlohmann/json.hpp>

#include "server/records/record.hpp"
#include "server/records/shared.hpp"

namespace tarnwick::server {
namespace {

using nlohmann::json;
using records::field;
using records::record;

// Three required fields and two lists marked with_default. The schema gives the lists "default":
// [] and leaves them out of "required", and decoding leaves them empty when they are absent.
struct SetIssueLabelsParams {
    std::string owner, repo;
    // Still listed as required in the schema, so an absent index is reported as missing instead of
    // left at 0.
    std::int64_t index = 0;
    std::vector<std::string> add, rm;
    // One declaration feeds both schema_of and decode: each field carries its key, its member and
    // its description. Declaration order sets the order of "required" and which missing field is
    // named first.
    static constexpr auto fields = record("SetIssueLabelsParams",
        field("owner", &SetIssueLabelsParams::owner, "Repository owner (user or organization)."),
        field("repo", &SetIssueLabelsParams::repo, "Repository name."),
        field("index", &SetIssueLabelsParams::index, "Issue (or PR) number within the repository."),
        field("add", &SetIssueLabelsParams::add, "Label names to add.").with_default(),
        field("rm", &SetIssueLabelsParams::rm, "Label names to remove.").with_default());
};

// Every kind of field at once, one of them without a description and one carrying a secret.
struct EveryKindParams {
    // A plain string is required and typed "string".
    std::string name;
    // Declared without a description, so its schema fragment has no "description" key, yet it
    // still gets a null default.
    std::optional<std::string> note;
    // A plain int64 is required and gets "format": "int64".
    std::int64_t id = 0;
    std::optional<std::int64_t> since;
    // An optional uint32 gets "format": "uint32" and "minimum": 0. Decoding refuses -1 and
    // 4294967296 (2^32), one past UINT32_MAX.
    std::optional<std::uint32_t> page;
    std::optional<bool> draft;
    // A required list: absent or null is refused, but an empty array is accepted.
    std::vector<std::string> emails;
    // An optional list: an empty array decodes to an engaged empty vector, which differs from the
    // unset result for an absent key.
    std::optional<std::vector<std::string>> labels;
    // A string-to-string map becomes an object whose "additionalProperties" are strings.
    std::optional<std::map<std::string, std::string>> inputs;
    // secret() leaves the schema fragment as for a plain optional string; it only changes decode
    // errors, which show <redacted> instead of the value found.
    std::optional<std::string> token;
    std::optional<std::int64_t> pin;
    // Eleven fields, of which only name, id and emails are neither optional nor defaulted, so
    // those three make up "required".
    static constexpr auto fields = record("EveryKindParams",
        field("name", &EveryKindParams::name, "Name."),
        field("note", &EveryKindParams::note),
        field("id", &EveryKindParams::id, "Id."),
        field("since", &EveryKindParams::since, "Since."),
        field("page", &EveryKindParams::page, "Page."),
        field("draft", &EveryKindParams::draft, "Draft."),
        field("emails", &EveryKindParams::emails, "Emails."),
        field("labels", &EveryKindParams::labels, "Labels."),
        field("inputs", &EveryKindParams::inputs, "Inputs."),
        field("token", &EveryKindParams::token, "Token.").secret(),
        field("pin", &EveryKindParams::pin, "Pin.").secret());
};

// The records shared between tools have fixed schemas. The comparison is between json values, so
// key order in the text does not matter.
TEST(RecordSchema, SharedRecordsHaveTheirExactSchemas) {
    // Every field is a plain string, so both are required, listed in declaration order.
    EXPECT_EQ(records::schema_of<RepoParams>(), json::parse(R"({
        "$schema": "https://json-schema.org/draft/2020-12/schema",
        "title": "RepoParams", "type": "object",
        "properties": {
            "owner": {"description": "Repository owner (user or organization).", "type": "string"},
            "repo": {"description": "Repository name.", "type": "string"}},
        "required": ["owner", "repo"]})"));
    EXPECT_EQ(records::schema_of<OrgNameParams>(), json::parse(R"({
        "$schema": "https://json-schema.org/draft/2020-12/schema",
        "title": "OrgNameParams", "type": "object",
        "properties": {"org": {"description": "Organization name.", "type": "string"}},
        "required": ["org"]})"));
    // no "required" member at all when every field is optional
    EXPECT_EQ(records::schema_of<PageParams>(), json::parse(R"({
        "$schema": "https://json-schema.org/draft/2020-12/schema",
        "title": "PageParams", "type": "object",
        "properties": {"page": {"default": null, "description": "Page number (1-based). Defaults to 1.",
                                "format": "uint32", "minimum": 0, "type": ["integer", "null"]}}})"));
}

// A defaulted list is typed only "array", not ["array", "null"], and sits outside "required".
TEST(RecordSchema, DefaultedListsAreNeitherRequiredNorNullable) {
    EXPECT_EQ(records::schema_of<SetIssueLabelsParams>(), json::parse(R"({
        "$schema": "https://json-schema.org/draft/2020-12/schema",
        "title": "SetIssueLabelsParams", "type": "object",
        "properties": {
            "owner": {"description": "Repository owner (user or organization).", "type": "string"},
            "repo": {"description": "Repository name.", "type": "string"},
            "index": {"description": "Issue (or PR) number within the repository.", "format": "int64",
                      "type": "integer"},
            "add": {"default": [], "description": "Label names to add.", "items": {"type": "string"},
                    "type": "array"},
            "rm": {"default": [], "description": "Label names to remove.", "items": {"type": "string"},
                   "type": "array"}},
        "required": ["owner", "repo", "index"]})"));
}

// Each field kind in EveryKindParams maps to its own fragment, compared member by member.
TEST(RecordSchema, EveryFieldKindHasItsFragment) {
    // Held by reference: schema_of returns a stored object, as GeneratedOnceAndShared checks.
    const json& schema = records::schema_of<EveryKindParams>();
    EXPECT_EQ(schema["$schema"], "https://json-schema.org/draft/2020-12/schema");
    // Every optional kind becomes a two-member type list ending in "null", with a null default.
    // "note" shows that a missing description simply drops that key.
    EXPECT_EQ(schema["properties"], json::parse(R"({
        "name": {"description": "Name.", "type": "string"},
        "note": {"default": null, "type": ["string", "null"]},
        "id": {"description": "Id.", "format": "int64", "type": "integer"},
        "since": {"default": null, "description": "Since.", "format": "int64", "type": ["integer", "null"]},
        "page": {"default": null, "description": "Page.", "format": "uint32", "minimum": 0,
                 "type": ["integer", "null"]},
        "draft": {"default": null, "description": "Draft.", "type": ["boolean", "null"]},
        "emails": {"description": "Emails.", "items": {"type": "string"}, "type": "array"},
        "labels": {"default": null, "description": "Labels.", "items": {"type": "string"},
                   "type": ["array", "null"]},
        "inputs": {"additionalProperties": {"type": "string"}, "default": null, "description": "Inputs.",
                   "type": ["object", "null"]},
        "token": {"default": null, "description": "Token.", "type": ["string", "null"]},
        "pin": {"default": null, "description": "Pin.", "format": "int64", "type": ["integer", "null"]}})"));
    // declaration order, not key order
    EXPECT_EQ(schema["required"], json::parse(R"(["name", "id", "emails"])"));
}

// schema_of must return the same stored object on each call for a type, not a fresh copy.
TEST(RecordSchema, GeneratedOnceAndShared) {
    EXPECT_EQ(&records::schema_of<RepoParams>(), &records::schema_of<RepoParams>());
}

TEST(RecordDecode, FillsEveryKind) {
    // The values sit at the edges: since is INT64_MAX (9223372036854775807) and page is UINT32_MAX
    // (4294967295), and both are accepted. An unknown key holding a nested value is ignored, and
    // pin, being absent, stays unset.
    auto p = records::decode<EveryKindParams>(json::parse(R"({
        "name": "n", "note": "x", "id": -7, "since": 9223372036854775807, "page": 4294967295, "draft": false,
        "emails": ["a@b", "c@d"], "labels": [], "inputs": {"k": "v"}, "token": "t", "unknown": {"deep": [1]}})"));
    EXPECT_EQ(p.name, "n");
    EXPECT_EQ(p.note, "x");
    EXPECT_EQ(p.id, -7);
    EXPECT_EQ(p.since, INT64_MAX);
    EXPECT_EQ(p.page, UINT32_MAX);
    EXPECT_EQ(p.draft, false);
    EXPECT_EQ(p.emails, (std::vector<std::string>{"a@b", "c@d"}));
    // An empty array gives an engaged, empty list, not an unset one.
    EXPECT_EQ(p.labels, std::vector<std::string>{});
    EXPECT_EQ(p.inputs, (std::map<std::string, std::string>{{"k", "v"}}));
    EXPECT_EQ(p.token, "t");
}

// An optional that is absent or null stays unset, and a defaulted list that is absent comes out
// empty.
TEST(RecordDecode, AbsentAndNullOptionalsAreUnsetAndDefaultsApply) {
    // An empty object is enough, because PageParams has no required field.
    auto page = records::decode<PageParams>(json::object());
    EXPECT_FALSE(page.page.has_value());
    // An explicit null means the same as leaving the key out.
    EXPECT_FALSE(records::decode<PageParams>(json::parse(R"({"page": null})")).page.has_value());
    // 0 is kept as given, although the description says the page defaults to 1; decode fills in no
    // such value.
    EXPECT_EQ(records::decode<PageParams>(json::parse(R"({"page": 0})")).page, 0u);

    // add and rm are absent here, and with_default lets them decode as empty lists instead of
    // failing.
    auto labels = records::decode<SetIssueLabelsParams>(json::parse(R"({"owner": "o", "repo": "r", "index": 3})"));
    EXPECT_TRUE(labels.add.empty());
    EXPECT_TRUE(labels.rm.empty());
}

TEST(RecordDecode, RepeatedKeyKeepsItsLastValue) {
    // json::parse keeps only the last value of a repeated key, so decode never sees the integer 5
    // and no type error is raised.
    auto p = records::decode<RepoParams>(json::parse(R"({"owner": 5, "repo": "r", "owner": "o"})"));
    EXPECT_EQ(p.owner, "o");
}

// One table row: what labels the case, arguments is the JSON text to decode, and message is the
// exact what() expected.
struct DecodeCase {
    const char* what;
    const char* arguments;
    const char* message;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.what; }

// Parses and decodes the arguments and returns the DecodeFailure text. A successful decode returns
// "<decoded>", which no expected message equals, so the row fails. A parse error is not caught and
// ends the test.
template <class R = EveryKindParams>
std::string decode_failure_of(const char* arguments) {
    try {
        records::decode<R>(json::parse(arguments));
    } catch (const records::DecodeFailure& failure) {
        return failure.what();
    }
    return "<decoded>";
}

class DecodeFailures : public testing::TestWithParam<DecodeCase> {};

// Each row decodes into EveryKindParams unless the helper is given another record type.
TEST_P(DecodeFailures, GiveTheStandardMessage) {
    EXPECT_EQ(decode_failure_of(GetParam().arguments), GetParam().message) << GetParam().what;
}

// Messages take three forms: "missing field `<key>`"; "invalid type: <kind> <value>, expected
// <type>" for a value of the wrong kind; and "invalid value: integer `<n>`, expected <type>" for
// an integer out of range. Floats are shown in positional form with ".0" when they are whole.
// Strings are quoted, with controls escaped. Keys are checked in sorted order, not written order,
// and a bad value is reported before any missing field. A secret field shows <redacted> for its
// value.
INSTANTIATE_TEST_SUITE_P(Table, DecodeFailures, testing::Values(
    DecodeCase{"no arguments names the first required field", "{}", "missing field `name`"},
    DecodeCase{"missing fields are reported in declaration order", R"({"emails": [], "name": "n"})",
               "missing field `id`"},
    DecodeCase{"a key in another letter case is unknown", R"({"Name": "n", "id": 1, "emails": []})",
               "missing field `name`"},
    DecodeCase{"integer for text", R"({"name": 5, "id": 1, "emails": []})",
               "invalid type: integer `5`, expected a string"},
    DecodeCase{"null for required text", R"({"name": null, "id": 1, "emails": []})",
               "invalid type: null, expected a string"},
    DecodeCase{"boolean for text", R"({"name": true, "id": 1, "emails": []})",
               "invalid type: boolean `true`, expected a string"},
    DecodeCase{"map for optional text", R"({"name": "n", "id": 1, "emails": [], "note": {}})",
               "invalid type: map, expected a string"},
    DecodeCase{"float for int64, with its decimal point", R"({"name": "n", "id": 1.0, "emails": []})",
               "invalid type: floating point `1.0`, expected i64"},
    DecodeCase{"large float keeps positional form", R"({"name": "n", "id": 1e21, "emails": []})",
               "invalid type: floating point `1000000000000000000000.0`, expected i64"},
    DecodeCase{"a float not held exactly shows its shortest digits", R"({"name": "n", "id": 1e23, "emails": []})",
               "invalid type: floating point `100000000000000000000000.0`, expected i64"},
    DecodeCase{"small floats keep positional form", R"({"name": "n", "id": -1.5e-7, "emails": []})",
               "invalid type: floating point `-0.00000015`, expected i64"},
    DecodeCase{"float zero", R"({"name": "n", "id": 0.0, "emails": []})",
               "invalid type: floating point `0.0`, expected i64"},
    DecodeCase{"string for int64", R"({"name": "n", "id": "2", "emails": []})",
               "invalid type: string \"2\", expected i64"},
    DecodeCase{"int64 above its range", R"({"name": "n", "id": 9223372036854775808, "emails": []})",
               "invalid value: integer `9223372036854775808`, expected i64"},
    DecodeCase{"negative page", R"({"name": "n", "id": 1, "emails": [], "page": -1})",
               "invalid value: integer `-1`, expected u32"},
    DecodeCase{"page above u32", R"({"name": "n", "id": 1, "emails": [], "page": 4294967296})",
               "invalid value: integer `4294967296`, expected u32"},
    DecodeCase{"text for page", R"({"name": "n", "id": 1, "emails": [], "page": "2"})",
               "invalid type: string \"2\", expected u32"},
    DecodeCase{"text for boolean", R"({"name": "n", "id": 1, "emails": [], "draft": "yes"})",
               "invalid type: string \"yes\", expected a boolean"},
    DecodeCase{"text for a list", R"({"name": "n", "id": 1, "emails": "a@b"})",
               "invalid type: string \"a@b\", expected a sequence"},
    DecodeCase{"null for a required list", R"({"name": "n", "id": 1, "emails": null})",
               "invalid type: null, expected a sequence"},
    DecodeCase{"a list element of the wrong type", R"({"name": "n", "id": 1, "emails": ["a", 2]})",
               "invalid type: integer `2`, expected a string"},
    DecodeCase{"sequence for a map", R"({"name": "n", "id": 1, "emails": [], "inputs": []})",
               "invalid type: sequence, expected a map"},
    DecodeCase{"a map value of the wrong type", R"({"name": "n", "id": 1, "emails": [], "inputs": {"k": 1}})",
               "invalid type: integer `1`, expected a string"},
    DecodeCase{"quotes and controls in a found string are escaped",
               "{\"name\": \"a\\\"b\\\\c\\n\\u0001\", \"id\": 1, \"emails\": [], \"page\": \"a\\\"b\\\\c\\n\\u0001\"}",
               "invalid type: string \"a\\\"b\\\\c\\n\\u{1}\", expected u32"},
    DecodeCase{"a C1 control is escaped like a C0 one, written as an escape or raw",
               "{\"name\": \"n\", \"id\": \"a\\u0085b\", \"emails\": [], \"page\": \"a\xc2\x85\xc3\xa9\"}",
               "invalid type: string \"a\\u{85}b\", expected i64"},
    DecodeCase{"other non-ASCII text in a found string stays as it is",
               "{\"name\": \"n\", \"id\": 1, \"emails\": [], \"page\": \"a\xc2\x85\xc3\xa9\"}",
               "invalid type: string \"a\\u{85}\xc3\xa9\", expected u32"},
    DecodeCase{"the key that sorts first fails first, whatever the written order",
               R"({"page": "x", "id": "y", "name": "n", "emails": []})",
               "invalid type: string \"y\", expected i64"},
    DecodeCase{"a bad value wins over a missing field", R"({"page": "x"})",
               "invalid type: string \"x\", expected u32"},
    DecodeCase{"the secret's value never shows", R"({"name": "n", "id": 1, "emails": [], "token": 12345})",
               "invalid type: integer `<redacted>`, expected a string"},
    DecodeCase{"nor its text", R"({"name": "n", "id": 1, "emails": [], "pin": "hunter2"})",
               "invalid type: string \"<redacted>\", expected i64"},
    DecodeCase{"nor its truth value", R"({"name": "n", "id": 1, "emails": [], "token": false})",
               "invalid type: boolean `<redacted>`, expected a string"}));

// with_default allows the key to be left out but does not make null acceptable.
TEST(RecordDecode, DefaultedListRefusesNull) {
    EXPECT_EQ(decode_failure_of<SetIssueLabelsParams>(R"({"owner": "o", "repo": "r", "index": 1, "add": null})"),
              "invalid type: null, expected a sequence");
}

TEST(RecordDecode, RepoParamsNamesOwnerFirst) {
    // owner is declared first, so it is the missing field named, whether repo is present or not.
    EXPECT_EQ(decode_failure_of<RepoParams>(R"({})"), "missing field `owner`");
    EXPECT_EQ(decode_failure_of<RepoParams>(R"({"repo": "r"})"), "missing field `owner`");
    // Both values are wrong, but owner sorts before repo, so owner's value is the one reported,
    // although repo is written first.
    EXPECT_EQ(decode_failure_of<RepoParams>(R"({"repo": 1, "owner": 2})"),
              "invalid type: integer `2`, expected a string");
}

}  // namespace
}  // namespace tarnwick::server

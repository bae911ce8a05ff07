// The shapes of the generated tables: records with their typed fields, and operations with their
// path, parameters, body record, success statuses, documented errors and result.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace forgejo {

struct Record;

enum class Kind : std::uint8_t {
    text,
    integer,      // signed 64-bit; JSON integers only
    number,
    boolean,
    date_time,    // RFC 3339 in and out
    url,          // null and "" read as absent; else must parse; written normalised
    lenient_url,  // like url, but scp-like text is rewritten and junk becomes null
    enumeration,
    record,
    list,
    map,          // text keys
    any,          // JSON kept as it came
};

struct Type {
    Kind kind = Kind::any;
    const Record* record = nullptr;                 // Kind::record
    const Type* element = nullptr;                  // Kind::list and Kind::map
    std::span<const std::string_view> words = {};   // Kind::enumeration
};

struct Field {
    std::string_view name;
    Type type;
};

struct Record {
    std::string_view name;
    std::span<const Field> fields;  // declared (alphabetical) order
};

// What a documented error status means; status_only is a status documented without an error body.
enum class ErrorKind : std::uint8_t {
    api_error,
    access_denied,
    not_found,
    repo_archived,
    unauthorized,
    validation_failed,
    status_only,
};

struct ErrorStatus {
    std::uint16_t status;
    ErrorKind kind;
    const Record* record = nullptr;  // the error body's record; null for status_only
};

enum class ResultKind : std::uint8_t {
    none,   // nothing to read
    json,   // a JSON body shaped onto Result::type
    text,   // the body as UTF-8 text
    bytes,  // the body as it came
};

struct Result {
    ResultKind kind = ResultKind::none;
    Type type;
};

// One documented success status with what its body holds and the integer headers it documents (the client reads
// none of them on its own: the every-page listing and the tools that need a count read theirs).
struct Success {
    std::uint16_t status;
    Result result;
    std::span<const std::string_view> integer_headers = {};
};

struct Operation {
    std::string_view id;                           // the operationId
    std::string_view method;                       // "GET", "POST", ...
    std::string_view path;                         // "/repos/{owner}/{repo}", below "api/v1"
    std::span<const std::string_view> path_params; // in template order
    std::span<const std::string_view> query_params;// in declared order
    const Record* body = nullptr;                  // the option record sent as JSON, if any
    std::span<const Success> success;              // documented 2xx statuses
    std::span<const ErrorStatus> errors;
};

}  // namespace forgejo

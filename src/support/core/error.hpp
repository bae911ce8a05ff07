// The one error type of the program: a message, the chain of causes beneath it, the source position
// where it was made, and the JSON-RPC code it carries when it reaches a tool boundary.
#pragma once

#include <source_location>
#include <string>
#include <vector>
#include <exception>

namespace tarnwick {

// JSON-RPC / MCP error codes.
namespace rpc_code {
inline constexpr int parse_error = -32700;
inline constexpr int invalid_request = -32600;  // refused tier, arguments a tool rejects
inline constexpr int method_not_found = -32601;
inline constexpr int invalid_params = -32602;   // unknown tool, arguments that do not decode
inline constexpr int internal_error = -32603;   // every other failure
}  // namespace rpc_code

class Error : public std::exception {
public:
    explicit Error(std::string message, std::source_location where = std::source_location::current());
    Error(int code, std::string message, std::source_location where = std::source_location::current());

    // Adds a cause below the existing ones (towards the root).
    Error&& caused_by(std::string cause) &&;
    Error& caused_by(std::string cause) &;

    // A new report whose message is `line`; the old message becomes the first cause. Keeps the location.
    [[nodiscard]] Error context(std::string line) const;

    const std::string& message() const noexcept { return message_; }
    const std::vector<std::string>& causes() const noexcept { return causes_; }
    const std::source_location& location() const noexcept { return where_; }
    int code() const noexcept { return code_; }

    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
    std::vector<std::string> causes_;
    std::source_location where_;
    int code_ = rpc_code::internal_error;
};

// The top-level report: "Error: ...", the "Caused by:" section, the "Location:" section, a final line feed.
std::string render_report(const Error& error);

// The message and its causes in one line, joined by ": ".
std::string one_line(const Error& error);

// Path of a source file relative to the source tree (the compiler records absolute paths).
std::string relative_source_path(const char* file);

}  // namespace tarnwick

/*
 * Builds and renders the program's error values: a message, an ordered list of causes beneath it,
 * the source location where it was made, and a JSON-RPC code. caused_by appends below the existing
 * causes. context wraps an error by pushing its old message down as the first cause. one_line and
 * render_report turn the chain into a single line, or into a report with numbered causes and a
 * location relative to the source tree.
 */
#include "support/core/error.hpp"

#include <fmt/format.h>

#include "tarnwick/build_info.hpp"

namespace tarnwick {

Error::Error(std::string message, std::source_location where) : message_(std::move(message)), where_(where) {}

Error::Error(int code, std::string message, std::source_location where)
    : message_(std::move(message)), where_(where), code_(code) {}

// The rvalue overload moves the error back out, so a temporary can be extended and returned or
// thrown in one expression.
Error&& Error::caused_by(std::string cause) && {
    causes_.push_back(std::move(cause));
    return std::move(*this);
}

Error& Error::caused_by(std::string cause) & {
    causes_.push_back(std::move(cause));
    return *this;
}

Error Error::context(std::string line) const {
    // The new error keeps the code and location. Wrapping "denied" that has the cause "EACCES"
    // gives the causes ["denied", "EACCES"] under the new line.
    Error out(code_, std::move(line), where_);
    out.causes_.reserve(causes_.size() + 1);
    out.causes_.push_back(message_);
    out.causes_.insert(out.causes_.end(), causes_.begin(), causes_.end());
    return out;
}

std::string relative_source_path(const char* file) {
    std::string_view path(file);
    std::string_view root = build::source_dir;
    // A path outside the source tree comes back unchanged.
    if (path.starts_with(root)) path.remove_prefix(root.size());
    return std::string(path);
}

namespace {
// Writes `text` line by line, the first line after `first`, the others after `rest`.
void append_indented(std::string& out, std::string_view text, std::string_view first, std::string_view rest) {
    bool first_line = true;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find('\n', start);
        // Splits on '\n' only; a text ending in a line feed yields a final empty line written
        // after `rest`.
        std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        out += first_line ? first : rest;
        out += line;
        out += '\n';
        first_line = false;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
}
}  // namespace

std::string one_line(const Error& error) {
    std::string out = error.message();
    for (const std::string& cause : error.causes()) out.append(": ").append(cause);
    return out;
}

std::string render_report(const Error& error) {
    std::string out = "Error: " + error.message() + "\n";
    const auto& causes = error.causes();
    // A single cause is indented without a number. With several, each cause gets its index
    // right-aligned in four columns ("   0: "), and its continuation lines line up under the text.
    if (causes.size() == 1) {
        out += "\nCaused by:\n";
        append_indented(out, causes.front(), "    ", "    ");
    } else if (causes.size() > 1) {
        out += "\nCaused by:\n";
        for (std::size_t i = 0; i < causes.size(); ++i)
            append_indented(out, causes[i], fmt::format("{:>4}: ", i), "      ");
    }
    const auto& where = error.location();
    // The Location section is left out when the location carries no file name.
    if (where.file_name() != nullptr && where.file_name()[0] != '\0') {
        out += fmt::format("\nLocation:\n    {}:{}:{}\n", relative_source_path(where.file_name()), where.line(),
                           where.column());
    }
    return out;
}

}  // namespace tarnwick

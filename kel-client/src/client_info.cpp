/*
 * Looks up the OAuth client id for an instance by its host key, which is host_name of the URL
 * without one trailing '/'. It checks the user's client-id file first, parsed into a host-to-id
 * map, and then a table parsed once from a build-time setting. A file that cannot be read or is
 * not well-formed UTF-8 is passed over in favour of the table. A readable file with a host key and
 * no id throws.
 */
#include "kel-client/src/client_info.hpp"

#include <vector>

#include "kel-client/src/store_file.hpp"
#include "kel-client/src/store_notices.hpp"
#include "kel-client/src/url_resolve.hpp"
#include "support/core/error.hpp"
#include "support/core/texts/credentials.hpp"
#include "support/core/utf8.hpp"
#include "support/platform/platform.hpp"
#include "tarnwick/build_info.hpp"

namespace kel_client {
namespace {

namespace txt = tarnwick::texts::credentials;

// The words of a line, split at runs of Unicode white space.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t i = 0, word_start = std::string_view::npos;
    while (i < line.size()) {
        // `at` keeps the start of each code point, so every word boundary falls between code
        // points; "a  b " gives "a" and "b".
        const std::size_t at = i;
        const bool blank = tarnwick::is_white_space(tarnwick::next_code_point(line, i));
        if (blank && word_start != std::string_view::npos) {
            out.push_back(line.substr(word_start, at - word_start));
            word_start = std::string_view::npos;
        } else if (!blank && word_start == std::string_view::npos) {
            word_start = at;
        }
    }
    if (word_start != std::string_view::npos) out.push_back(line.substr(word_start));
    return out;
}

std::optional<std::filesystem::path> default_client_ids_file() {
    // No platform config directory means no client-id file is consulted at all.
    const auto dir = tarnwick::platform::config_dir({"", "Morvane", "keltool"});
    if (!dir) return std::nullopt;
    return *dir / txt::client_ids_file;
}

}  // namespace

std::map<std::string, std::string> parse_client_info_file(std::string_view text) {
    std::map<std::string, std::string> ids;
    std::size_t number = 0;
    while (true) {
        ++number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        // Everything from '#' on is comment, even inside a word: "host id#x" reads as host and id.
        line = line.substr(0, line.find('#'));
        const auto w = words(line);
        // Blank and comment-only lines have no words and are skipped. Words after the second are
        // ignored, and a later line for the same host replaces an earlier one.
        if (w.size() == 1) throw tarnwick::Error(std::string(txt::missing_client_id) + std::to_string(number));
        if (w.size() >= 2) ids.insert_or_assign(std::string(w[0]), std::string(w[1]));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return ids;
}

std::map<std::string, std::string> parse_builtin_client_ids(std::string_view setting) {
    std::map<std::string, std::string> ids;
    while (!setting.empty()) {
        const std::size_t end = setting.find(';');
        const std::string_view entry = setting.substr(0, end);
        const std::size_t eq = entry.find('=');
        // An entry needs '=' with text on both sides and splits at the first one. emplace keeps
        // the first of duplicates, so "a=1;;b=;a=2" gives only a=1.
        if (eq != std::string_view::npos && eq > 0 && eq + 1 < entry.size())
            ids.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
        if (end == std::string_view::npos) break;
        setting.remove_prefix(end + 1);
    }
    return ids;
}

std::optional<std::string> get_client_info_for(const tarnwick::url::Url& url,
                                               const std::optional<std::filesystem::path>& client_ids_file) {
    std::string_view key = host_name(url);
    if (!key.empty() && key.back() == '/') key.remove_suffix(1);
    if (client_ids_file) {
        std::optional<std::string> text;
        try {
            text = store_file::read_whole(*client_ids_file);
        } catch (const tarnwick::Error& e) {
            // An unreadable client-id file counts as none; the built-in table still applies, and the log says so.
            warn_cannot_read_client_ids(*client_ids_file, e);
            text.reset();
        }
        // Parse errors in a readable file are thrown from here, outside the try above, rather than
        // passed over.
        if (text && tarnwick::well_formed_utf8(*text)) {
            const auto ids = parse_client_info_file(*text);
            if (auto it = ids.find(std::string(key)); it != ids.end()) return it->second;
        }
    }
    static const auto builtin = parse_builtin_client_ids(tarnwick::build::kel_builtin_client_ids);
    if (auto it = builtin.find(std::string(key)); it != builtin.end()) return it->second;
    return std::nullopt;
}

std::optional<std::string> get_client_info_for(const tarnwick::url::Url& url) {
    return get_client_info_for(url, default_client_ids_file());
}

}  // namespace kel_client

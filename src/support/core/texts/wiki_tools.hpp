// What the wiki tools say: their descriptions and their records' field descriptions.
#pragma once
#include <string_view>

namespace tarnwick::texts::wiki_tools {
inline constexpr std::string_view list_wiki_pages = "List the metadata of every wiki page in a repository.";
inline constexpr std::string_view get_wiki_page = "Fetch a single wiki page by name.";
inline constexpr std::string_view get_wiki_repo = "Fetch a repository's metadata, used to derive the wiki clone URL.";

inline constexpr std::string_view page = "Wiki page name.";
}  // namespace tarnwick::texts::wiki_tools

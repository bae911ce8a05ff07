// A repository's wiki: every page's metadata, one page with its content, and the repository record from
// which a client takes the wiki's clone URLs.
#include <string>

#include "server/tools/areas.hpp"

namespace tarnwick::server {
namespace {

using records::field;
using records::record;

// `page` is the wiki page's name, not a page number.
struct WikiPageParams {
    std::string owner, repo, page;
    static constexpr auto fields = record("WikiPageParams",
        repo_scope<WikiPageParams>(),
        field("page", &WikiPageParams::page, "Wiki page name."));
};

ToolResult list_wiki_pages(const ForgejoServer& s, const RepoParams& p) {
    return answer(pages(s.api(), forgejo::op::repoGetWikiPages, p));
}

ToolResult get_wiki_page(const ForgejoServer& s, const WikiPageParams& p) {
    return answer(s.api(), forgejo::op::repoGetWikiPage, p, {{"page", "pageName"}});
}

ToolResult get_wiki_repo(const ForgejoServer& s, const RepoParams& p) {
    return answer(s.api(), forgejo::op::repoGet, p);
}

}  // namespace

void add_wiki_tools(ToolSet& tools) {
    tools.add("list_wiki_pages", Tier::read, "List the metadata of every wiki page in a repository.",
              list_wiki_pages);
    tools.add("get_wiki_page", Tier::read, "Fetch a single wiki page by name.", get_wiki_page);
    tools.add("get_wiki_repo", Tier::read, "Fetch a repository's metadata, used to derive the wiki clone URL.",
              get_wiki_repo);
}

}  // namespace tarnwick::server

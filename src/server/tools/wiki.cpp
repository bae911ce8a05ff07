// A repository's wiki: every page's metadata, one page with its content, and the repository record from
// which a client takes the wiki's clone URLs.
#include <string>

#include "server/tools/areas.hpp"
#include "support/core/texts/wiki_tools.hpp"

namespace tarnwick::server {
namespace {

namespace txt = texts::wiki_tools;
using records::field;
using records::record;

// `page` is the wiki page's name, not a page number.
struct WikiPageParams {
    std::string owner, repo, page;
    static constexpr auto fields = record("WikiPageParams",
        field("owner", &WikiPageParams::owner, texts::records::repo_owner),
        field("repo", &WikiPageParams::repo, texts::records::repo_name),
        field("page", &WikiPageParams::page, txt::page));
};

ToolResult list_wiki_pages(const ForgejoServer& s, const RepoParams& p) {
    auto client = s.api();
    return json(client.pages(forgejo::op::repoGetWikiPages, {{"owner", p.owner}, {"repo", p.repo}}).all());
}

ToolResult get_wiki_page(const ForgejoServer& s, const WikiPageParams& p) {
    auto client = s.api();
    return json(client.call(forgejo::op::repoGetWikiPage, {{"owner", p.owner}, {"repo", p.repo}, {"page", p.page}})
                    .value);
}

ToolResult get_wiki_repo(const ForgejoServer& s, const RepoParams& p) {
    auto client = s.api();
    return json(client.call(forgejo::op::repoGet, {{"owner", p.owner}, {"repo", p.repo}}).value);
}

}  // namespace

void add_wiki_tools(ToolSet& tools) {
    tools.add("list_wiki_pages", Tier::read, txt::list_wiki_pages, list_wiki_pages);
    tools.add("get_wiki_page", Tier::read, txt::get_wiki_page, get_wiki_page);
    tools.add("get_wiki_repo", Tier::read, txt::get_wiki_repo, get_wiki_repo);
}

}  // namespace tarnwick::server

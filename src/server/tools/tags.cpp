// A repository's git tags: one page of 20, one by name, creation and deletion.
#include <string>

#include "server/tools/areas.hpp"
#include "support/core/texts/tag_tools.hpp"

namespace tarnwick::server {
namespace {

namespace txt = texts::tag_tools;
using records::field;
using records::record;

constexpr std::uint32_t tag_page_size = 20;

struct ListTagsParams {
    std::string owner, repo;
    std::optional<std::uint32_t> page;
    static constexpr auto fields = record("ListTagsParams",
        field("owner", &ListTagsParams::owner, texts::records::repo_owner),
        field("repo", &ListTagsParams::repo, texts::records::repo_name),
        field("page", &ListTagsParams::page, txt::page));
};

struct TagNameParams {
    std::string owner, repo, name;
    static constexpr auto fields = record("TagNameParams",
        field("owner", &TagNameParams::owner, texts::records::repo_owner),
        field("repo", &TagNameParams::repo, texts::records::repo_name),
        field("name", &TagNameParams::name, txt::name));

    std::vector<forgejo::PathArg> path() const { return {{"owner", owner}, {"repo", repo}, {"name", name}}; }
};

struct CreateTagParams {
    std::string owner, repo, tag_name;
    std::optional<std::string> target, message;
    static constexpr auto fields = record("CreateTagParams",
        field("owner", &CreateTagParams::owner, texts::records::repo_owner),
        field("repo", &CreateTagParams::repo, texts::records::repo_name),
        field("tag_name", &CreateTagParams::tag_name, txt::tag_name),
        field("target", &CreateTagParams::target, txt::target),
        field("message", &CreateTagParams::message, txt::message));
};

ToolResult list_tags(const ForgejoServer& s, const ListTagsParams& p) {
    auto client = s.api();
    return json(client.call(forgejo::op::repoListTags, {{"owner", p.owner}, {"repo", p.repo}}, {}, nullptr,
                            {p.page.value_or(1), tag_page_size}).value);
}

ToolResult get_tag(const ForgejoServer& s, const TagNameParams& p) {
    auto client = s.api();
    return json(client.call(forgejo::op::repoGetTag, p.path()).value);
}

ToolResult create_tag(const ForgejoServer& s, const CreateTagParams& p) {
    auto client = s.api();
    Json body{{"tag_name", p.tag_name}};
    if (p.target) body["target"] = *p.target;
    if (p.message) body["message"] = *p.message;
    return json(client.call(forgejo::op::repoCreateTag, {{"owner", p.owner}, {"repo", p.repo}}, {}, &body).value);
}

ToolResult delete_tag(const ForgejoServer& s, const TagNameParams& p) {
    s.api().call(forgejo::op::repoDeleteTag, p.path());
    return acknowledge(Outcome::deleted, {{"name", p.name}});
}

}  // namespace

void add_tags_tools(ToolSet& tools) {
    tools.add("list_tags", Tier::read, txt::list_tags, list_tags);
    tools.add("get_tag", Tier::read, txt::get_tag, get_tag);
    tools.add("create_tag", Tier::edit, txt::create_tag, create_tag);
    tools.add("delete_tag", Tier::delete_, txt::delete_tag, delete_tag);
}

}  // namespace tarnwick::server

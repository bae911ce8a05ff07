// A repository's git tags: one page of 20, one by name, creation and deletion.
#include <string>

#include "server/tools/areas.hpp"

namespace tarnwick::server {
namespace {

using records::field;
using records::record;

// The record takes owner and repo from repo_scope and then adds page, so the struct members and
// the record entries must name the same fields.
struct ListTagsParams {
    std::string owner, repo;
    std::optional<std::uint32_t> page;
    static constexpr auto fields = record("ListTagsParams",
        repo_scope<ListTagsParams>(),
        field("page", &ListTagsParams::page, "Page number (1-based); each page holds 20 tags. Defaults to 1."));
};

// Shared by get_tag and delete_tag; both hand `name` to an operation whose parameter is called
// `tag`.
struct TagNameParams {
    std::string owner, repo, name;
    static constexpr auto fields = record("TagNameParams",
        repo_scope<TagNameParams>(),
        field("name", &TagNameParams::name, "Tag name."));
};

// Only tag_name is required; the two optionals decide where the tag points and whether it carries
// an annotation.
struct CreateTagParams {
    std::string owner, repo, tag_name;
    std::optional<std::string> target, message;
    static constexpr auto fields = record("CreateTagParams",
        repo_scope<CreateTagParams>(),
        field("tag_name", &CreateTagParams::tag_name, "Tag name to create."),
        field("target", &CreateTagParams::target, "Commit-ish the tag points at; unset uses the default branch."),
        field("message", &CreateTagParams::message, "Annotation message; unset creates a lightweight tag."));
};

ToolResult list_tags(const ForgejoServer& s, const ListTagsParams& p) {
    // The 20 here must agree with the page field text and the tool description, which both promise
    // pages of 20.
    return answer(s.api(), forgejo::op::repoListTags, p, PageSize{20});
}

ToolResult get_tag(const ForgejoServer& s, const TagNameParams& p) {
    // The record member is `name` while the operation expects `tag`, and this pair maps the one
    // onto the other.
    return answer(s.api(), forgejo::op::repoGetTag, p, {{"name", "tag"}});
}

ToolResult create_tag(const ForgejoServer& s, const CreateTagParams& p) {
    return answer(s.api(), forgejo::op::repoCreateTag, p);
}

ToolResult delete_tag(const ForgejoServer& s, const TagNameParams& p) {
    // The delete reply is not read; the result echoes the name the caller asked for.
    request(s.api(), forgejo::op::repoDeleteTag, p, {{"name", "tag"}});
    return acknowledge(Outcome::deleted, {{"name", p.name}});
}

}  // namespace

// read covers the two lookups, edit covers creation and delete_ covers deletion.
void add_tags_tools(ToolSet& tools) {
    tools.add("list_tags", Tier::read, "List a repository's tags, one page of 20. `page` is 1-based (default 1).",
              list_tags);
    tools.add("get_tag", Tier::read, "Fetch a single tag by its name.", get_tag);
    tools.add("create_tag", Tier::edit,
              "Create a git tag. EDIT tier. `target` is the commit-ish (default branch if unset); a `message` makes it "
              "an annotated tag.",
              create_tag);
    tools.add("delete_tag", Tier::delete_, "Delete a tag by its name. DELETE tier.", delete_tag);
}

}  // namespace tarnwick::server

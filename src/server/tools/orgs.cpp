// Organizations: listings, one by name, creation and editing, the activity feed and repositories; members
// with their counts and yes/no questions; the organization's own issue labels.
#include <array>
#include <string>

#include "kel-core/src/prs.hpp"
#include "server/tools/areas.hpp"

namespace tarnwick::server {
namespace {

using records::field;
using records::record;
namespace txt = texts::records;

// The accepted visibility words, separated by "|". send_org passes them to parse_enum_arg for both
// create_org and edit_org, so both tools accept the same three values.
constexpr std::string_view visibilities = "public|limited|private";

// Unset means page 1; any value given, 0 included, is sent as it stands, with no page size.
struct OrgPageParams {
    std::string org;
    // Left unset, the page is page 1; this is the single paging field of list_org_members,
    // list_org_public_members and list_org_repos.
    std::optional<std::uint32_t> page;
    static constexpr auto fields = record("OrgPageParams",
        field("org", &OrgPageParams::org, txt::org_name),
        field("page", &OrgPageParams::page, txt::page));
};

// Shared by the two membership questions and by conceal_org_member. The org and username fields
// fill the operation's parameters under their own names, since no renames are given at those
// calls.
struct OrgMemberParams {
    std::string org, username;
    static constexpr auto fields = record("OrgMemberParams",
        field("org", &OrgMemberParams::org, txt::org_name),
        field("username", &OrgMemberParams::username, txt::member_username));
};

// The date field is held back from the automatic request parts and added only after parse_date_arg
// accepts it.
struct OrgActivityParams {
    std::string org;
    // Left unset, no "date" query is sent at all.
    std::optional<std::string> date;
    static constexpr auto fields = record("OrgActivityParams",
        field("org", &OrgActivityParams::org, txt::org_name),
        field("date", &OrgActivityParams::date,
              "Only activity on this date (`YYYY-MM-DD`); unset returns the recent feed."));
};

// Only username is required. Unset optionals are left to the server's defaults, and visibility is
// checked against the three accepted words before it is sent.
struct CreateOrgParams {
    std::string username;
    std::optional<std::string> full_name, description, email, location, website, visibility;
    std::optional<bool> repo_admin_change_team_access;
    static constexpr auto fields = record("CreateOrgParams",
        field("username", &CreateOrgParams::username, "Organization username (the handle); required."),
        field("full_name", &CreateOrgParams::full_name, "Display name; unset leaves it empty."),
        field("description", &CreateOrgParams::description, "Description."),
        field("email", &CreateOrgParams::email, "Contact email."),
        field("location", &CreateOrgParams::location, "Location."),
        field("website", &CreateOrgParams::website, "Website URL."),
        field("visibility", &CreateOrgParams::visibility, "Visibility: `public` (default), `limited`, or `private`."),
        field("repo_admin_change_team_access", &CreateOrgParams::repo_admin_change_team_access,
              "Allow repo admins to change team access."));
};

// Has the same optional fields as CreateOrgParams, with org naming the target instead of a new
// handle. Any field left unset is meant to stay unchanged on the server.
struct EditOrgParams {
    std::string org;
    std::optional<std::string> full_name, description, email, location, website, visibility;
    std::optional<bool> repo_admin_change_team_access;
    static constexpr auto fields = record("EditOrgParams",
        field("org", &EditOrgParams::org, "Organization name to edit."),
        field("full_name", &EditOrgParams::full_name, "New display name; unset leaves it unchanged."),
        field("description", &EditOrgParams::description, "New description; unset leaves it unchanged."),
        field("email", &EditOrgParams::email, "New contact email; unset leaves it unchanged."),
        field("location", &EditOrgParams::location, "New location; unset leaves it unchanged."),
        field("website", &EditOrgParams::website, "New website URL; unset leaves it unchanged."),
        field("visibility", &EditOrgParams::visibility,
              "New visibility (`public`, `limited`, or `private`); unset leaves it unchanged."),
        field("repo_admin_change_team_access", &EditOrgParams::repo_admin_change_team_access,
              "Allow repo admins to change team access; unset leaves it unchanged."));
};

// The arguments for a new organization label; name and color are required, while description and
// exclusive may be left unset.
struct CreateOrgLabelParams {
    std::string org, name, color;
    std::optional<std::string> description;
    std::optional<bool> exclusive;
    static constexpr auto fields = record("CreateOrgLabelParams",
        field("org", &CreateOrgLabelParams::org, txt::org_name),
        field("name", &CreateOrgLabelParams::name, txt::label_name),
        field("color", &CreateOrgLabelParams::color, txt::label_color),
        field("description", &CreateOrgLabelParams::description, txt::label_description),
        field("exclusive", &CreateOrgLabelParams::exclusive, txt::label_exclusive));
};

// The id picks the label to change; every other field is optional, so an edit may touch a single
// attribute.
struct EditOrgLabelParams {
    std::string org;
    std::int64_t id = 0;
    std::optional<std::string> name, color, description;
    std::optional<bool> exclusive;
    static constexpr auto fields = record("EditOrgLabelParams",
        field("org", &EditOrgLabelParams::org, txt::org_name),
        field("id", &EditOrgLabelParams::id, txt::label_id),
        field("name", &EditOrgLabelParams::name, txt::label_new_name),
        field("color", &EditOrgLabelParams::color, txt::label_new_color),
        field("description", &EditOrgLabelParams::description, txt::label_new_description),
        field("exclusive", &EditOrgLabelParams::exclusive, txt::label_new_exclusive));
};

// Used only by delete_org_label. The id is echoed back in the acknowledgement together with the
// org.
struct OrgLabelIdParams {
    std::string org;
    std::int64_t id = 0;
    static constexpr auto fields = record("OrgLabelIdParams",
        field("org", &OrgLabelIdParams::org, txt::org_name),
        field("id", &OrgLabelIdParams::id, txt::label_id));
};

// A membership question whose 404 is the answer "no" rather than a failure, so that only 204 and 404 decide
// and every other status stays an error.
class MembershipQuestion {
public:
    // Keeps the operation's own first success entry at index 0 and adds 404 with no result kind.
    // Then op_ is told to accept both, so a 404 no longer throws inside request.
    explicit MembershipQuestion(const forgejo::Operation& question)
        : success_{question.success[0], forgejo::Success{404, {forgejo::ResultKind::none, {}}}}, op_(question) {
        op_.success = success_;
    }
    // Copying is refused because op_.success is set from this object's own success_ array; a copy
    // would pair op_ with the wrong array.
    MembershipQuestion(const MembershipQuestion&) = delete;
    MembershipQuestion& operator=(const MembershipQuestion&) = delete;

    // Forgejo redirects a login outside the organization to the public answer; the client follows it there.
    bool ask(const ForgejoServer& s, const OrgMemberParams& p) const {
        // The answer is yes only when the status equals the operation's first success status. For
        // example, if that status is 204, a 204 reply gives true, a 404 reply gives false, and any
        // other status throws from request.
        return request(s.api(), op_, p).status == op_.success[0].status;
    }

private:
    // Index 0 holds the operation's original success entry and index 1 holds the 404 entry. ask
    // compares against index 0 only.
    std::array<forgejo::Success, 2> success_;
    forgejo::Operation op_;
};

// The "x-total-count" of a one-item first page; a successful answer without it counts 0.
std::int64_t count_of(const forgejo::Client& client, const forgejo::Operation& op, const OrgNameParams& p) {
    // A page size of 1 keeps the reply to a single item, since only the total-count header is
    // read.
    RequestParts parts = request_parts(op, p, PageSize{1});
    // Forces the first page whatever the parts held, so that the count header always comes from
    // page 1.
    parts.paging.page = 1;
    forgejo::Reply reply = send(client, op, std::move(parts));
    // A missing or unreadable header reads as 0 rather than failing the call.
    return kel_core::read_total_count(reply.headers).value_or(0);
}

ToolResult list_orgs(const ForgejoServer& s, const PageParams& p) {
    return answer(s.api(), forgejo::op::orgGetAll, p);
}

// Takes no arguments and returns the call's value unchanged as JSON, with no paging parameters
// sent.
ToolResult list_my_orgs(const ForgejoServer& s) {
    return json(s.api().call(forgejo::op::orgListCurrentUserOrgs, {}).value);
}

ToolResult get_org(const ForgejoServer& s, const OrgNameParams& p) {
    return answer(s.api(), forgejo::op::orgGet, p);
}

ToolResult list_org_activity(const ForgejoServer& s, const OrgActivityParams& p) {
    auto client = s.api();
    // The date is excluded here so that the raw string never reaches the query unchecked.
    RequestParts parts = request_parts(forgejo::op::orgListActivityFeeds, p, {unsent("date")});
    // Only a date that parse_date_arg returns is sent, in its ISO form. An unset date leaves the
    // query empty, which gives the recent feed.
    if (auto date = parse_date_arg(p.date)) parts.set_query("date", date->iso());
    return answer(client, forgejo::op::orgListActivityFeeds, std::move(parts));
}

ToolResult get_org_member_count(const ForgejoServer& s, const OrgNameParams& p) {
    auto client = s.api();
    std::int64_t count = 0;
    try {
        // First tries the full member list. If that request throws, the catch below asks for the
        // public list instead.
        count = count_of(client, forgejo::op::orgListMembers, p);
    } catch (const Error&) {
        // the full list may be closed to this login; the public members are then the count it can see
        count = count_of(client, forgejo::op::orgListPublicMembers, p);
    }
    // The fallback's own failure is not caught and propagates to the caller. The reply never says
    // which list gave the count.
    return json(Json{{"member_count", count}, {"org", p.org}});
}

ToolResult get_org_team_count(const ForgejoServer& s, const OrgNameParams& p) {
    // Unlike the member count, this has no fallback: a refused team list fails the call.
    std::int64_t count = count_of(s.api(), forgejo::op::orgListTeams, p);
    return json(Json{{"org", p.org}, {"team_count", count}});
}

ToolResult list_org_members(const ForgejoServer& s, const OrgPageParams& p) {
    return answer(s.api(), forgejo::op::orgListMembers, p);
}

ToolResult list_org_public_members(const ForgejoServer& s, const OrgPageParams& p) {
    return answer(s.api(), forgejo::op::orgListPublicMembers, p);
}

ToolResult is_org_member(const ForgejoServer& s, const OrgMemberParams& p) {
    // A function-local static, so it is built once on the first call and then shared by every
    // later call. Its initialisation is thread-safe by the language rules, and ask is const.
    static const MembershipQuestion question(forgejo::op::orgIsMember);
    bool member = question.ask(s, p);
    return json(Json{{"is_member", member}, {"org", p.org}, {"username", p.username}});
}

ToolResult is_org_public_member(const ForgejoServer& s, const OrgMemberParams& p) {
    static const MembershipQuestion question(forgejo::op::orgIsPublicMember);
    bool member = question.ask(s, p);
    return json(Json{{"is_public_member", member}, {"org", p.org}, {"username", p.username}});
}

ToolResult conceal_org_member(const ForgejoServer& s, const OrgMemberParams& p) {
    // The reply is discarded; a failure is expected to surface as an exception from request before
    // the acknowledgement is built.
    request(s.api(), forgejo::op::orgConcealMember, p);
    return acknowledge(Outcome::concealed, {{"org", p.org}, {"username", p.username}});
}

ToolResult list_org_repos(const ForgejoServer& s, const OrgPageParams& p) {
    return answer(s.api(), forgejo::op::orgListRepos, p);
}

// The visibility word goes out lower-cased, and only once the client is in hand.
template <class P>
ToolResult send_org(const ForgejoServer& s, const forgejo::Operation& op, const P& p) {
    auto client = s.api();
    // Visibility is excluded from the automatic body so that only a word accepted by
    // parse_enum_arg is written.
    RequestParts parts = request_parts(op, p, {unsent("visibility")});
    // With visibility unset, parse_enum_arg gives nothing and the body has no "visibility" key.
    // For edit_org this means the visibility stays unchanged.
    if (auto word = parse_enum_arg("visibility", p.visibility, visibilities)) parts.body["visibility"] = *word;
    return answer(client, op, std::move(parts));
}

ToolResult create_org(const ForgejoServer& s, const CreateOrgParams& p) {
    return send_org(s, forgejo::op::orgCreate, p);
}

ToolResult edit_org(const ForgejoServer& s, const EditOrgParams& p) {
    return send_org(s, forgejo::op::orgEdit, p);
}

ToolResult list_org_labels(const ForgejoServer& s, const OrgNameParams& p) {
    // Follows every page of labels and answers with all of them, unlike the single-page listings
    // above.
    return answer(pages(s.api(), forgejo::op::orgListLabels, p));
}

ToolResult create_org_label(const ForgejoServer& s, const CreateOrgLabelParams& p) {
    return answer(s.api(), forgejo::op::orgCreateLabel, p);
}

ToolResult edit_org_label(const ForgejoServer& s, const EditOrgLabelParams& p) {
    return answer(s.api(), forgejo::op::orgEditLabel, p);
}

ToolResult delete_org_label(const ForgejoServer& s, const OrgLabelIdParams& p) {
    // The acknowledgement repeats the id and org so the caller can see which label was removed.
    request(s.api(), forgejo::op::orgDeleteLabel, p);
    return acknowledge(Outcome::deleted, {{"id", p.id}, {"org", p.org}});
}

}  // namespace

// Pairs each tool name with a tier, the description callers see, and its handler. The read-tier
// tools come first, then edit-tier, then delete-tier.
void add_orgs_tools(ToolSet& tools) {
    tools.add("list_orgs", Tier::read, "List one page of all organizations. `page` is 1-based (default 1).", list_orgs);
    tools.add("list_my_orgs", Tier::read, "List the organizations the authenticated user belongs to.", list_my_orgs);
    tools.add("get_org", Tier::read, "Fetch an organization by name.", get_org);
    tools.add("list_org_activity", Tier::read,
              "Fetch an organization's activity feed. Optional `date` (`YYYY-MM-DD`) limits it to a single day.",
              list_org_activity);
    tools.add("get_org_member_count", Tier::read, "Count an organization's members (falls back to the public count).",
              get_org_member_count);
    tools.add("get_org_team_count", Tier::read, "Count an organization's teams.", get_org_team_count);
    tools.add("list_org_members", Tier::read,
              "List one page of an organization's members. `page` is 1-based (default 1).", list_org_members);
    tools.add("list_org_public_members", Tier::read,
              "List one page of an organization's public members. `page` is 1-based (default 1).",
              list_org_public_members);
    tools.add("is_org_member", Tier::read, "Whether a user is a (visible) member of an organization.", is_org_member);
    tools.add("is_org_public_member", Tier::read, "Whether a user is a public member of an organization.",
              is_org_public_member);
    tools.add("list_org_repos", Tier::read,
              "List one page of an organization's repositories. `page` is 1-based (default 1).", list_org_repos);
    tools.add("list_org_labels", Tier::read, "List an organization's issue labels.", list_org_labels);
    tools.add("create_org", Tier::edit,
              "Create an organization. EDIT tier. `visibility` is public|limited|private (default public).",
              create_org);
    tools.add("edit_org", Tier::edit, "Edit an organization. EDIT tier. Only the fields you set change.", edit_org);
    tools.add("conceal_org_member", Tier::edit, "Conceal a user's membership in an organization. EDIT tier.",
              conceal_org_member);
    tools.add("create_org_label", Tier::edit, "Create an organization issue label. EDIT tier. `color` is a hex string.",
              create_org_label);
    tools.add("edit_org_label", Tier::edit,
              "Edit an organization issue label by id. EDIT tier. Only the fields you set change.", edit_org_label);
    tools.add("delete_org_label", Tier::delete_, "Delete an organization issue label by id. DELETE tier.",
              delete_org_label);
}

}  // namespace tarnwick::server

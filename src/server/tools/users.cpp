// Users and the authenticated account: who we are, user search and profiles, a user's organizations,
// repositories, stars and activity; following, followers and blocks; the account's settings and e-mail addresses.
#include <string>
#include <vector>

#include "server/tools/areas.hpp"

namespace tarnwick::server {
namespace {

using records::field;
using records::record;

// Used by list_user_starred and list_user_repos; the 50 must match texts::records::page_of_50 and
// both tool descriptions.
constexpr PageSize user_page_size{50};

// The words accepted for `sort`, separated by '|', checked by parse_enum_arg in search_users and
// repeated in the field text and tool description.
constexpr std::string_view search_orders = "oldest|newest|alphabetically|reversealphabetically|recentupdate|leastupdate";

// Sent as one path segment and echoed exactly as given.
struct UserNameParams {
    // Used by every tool that names one user: lookup, following and followers, organizations,
    // follow and block.
    std::string username;
    static constexpr auto fields =
        record("UserNameParams", field("username", &UserNameParams::username, "Username."));
};

// Every field is optional, so a call with none of them set still makes a search request.
struct SearchUsersParams {
    std::optional<std::string> q;
    std::optional<std::int64_t> uid;
    std::optional<std::string> sort;
    static constexpr auto fields = record("SearchUsersParams",
        field("q", &SearchUsersParams::q, "Keyword to search for."),
        field("uid", &SearchUsersParams::uid, "Restrict to the user with this id."),
        field("sort", &SearchUsersParams::sort,
              "Sort order: `oldest`, `newest`, `alphabetically`, `reversealphabetically`,\n"
              "`recentupdate`, or `leastupdate`."));
};

// Shared by the starred and repository listings, which return one page each.
struct UserPageParams {
    std::string username;
    std::optional<std::uint32_t> page;
    static constexpr auto fields = record("UserPageParams",
        field("username", &UserPageParams::username, "Username."),
        field("page", &UserPageParams::page, texts::records::page_of_50));
};

// date stays a string here; list_user_activity checks it with parse_date_arg before it reaches the
// query.
struct UserActivityParams {
    std::string username;
    std::optional<std::string> date;
    std::optional<bool> only_performed_by;
    static constexpr auto fields = record("UserActivityParams",
        field("username", &UserActivityParams::username, "Username."),
        field("date", &UserActivityParams::date,
              "Only activity on this date (`YYYY-MM-DD`); unset returns the recent feed."),
        field("only_performed_by", &UserActivityParams::only_performed_by,
              "`true` shows only actions the user performed (not actions on the user)."));
};

// Every member is optional, so only fields the caller sets are meant to change; the record must
// list each of the thirteen members.
struct UpdateUserSettingsParams {
    std::optional<std::string> full_name, description, website, location, language, theme, diff_view_style;
    std::optional<bool> hide_email, hide_activity, hide_pronouns;
    std::optional<std::string> pronouns;
    std::optional<bool> enable_repo_unit_hints;
    static constexpr auto fields = record("UpdateUserSettingsParams",
        field("full_name", &UpdateUserSettingsParams::full_name, "New display name; unset leaves it unchanged."),
        field("description", &UpdateUserSettingsParams::description,
              "New bio/description; unset leaves it unchanged."),
        field("website", &UpdateUserSettingsParams::website, "New website URL; unset leaves it unchanged."),
        field("location", &UpdateUserSettingsParams::location, "New location; unset leaves it unchanged."),
        field("language", &UpdateUserSettingsParams::language, "New interface language; unset leaves it unchanged."),
        field("theme", &UpdateUserSettingsParams::theme, "New theme; unset leaves it unchanged."),
        field("diff_view_style", &UpdateUserSettingsParams::diff_view_style,
              "New diff view style; unset leaves it unchanged."),
        field("hide_email", &UpdateUserSettingsParams::hide_email,
              "Hide the email address; unset leaves it unchanged."),
        field("hide_activity", &UpdateUserSettingsParams::hide_activity,
              "Hide the activity feed; unset leaves it unchanged."),
        field("hide_pronouns", &UpdateUserSettingsParams::hide_pronouns, "Hide pronouns; unset leaves it unchanged."),
        field("pronouns", &UpdateUserSettingsParams::pronouns, "New pronouns; unset leaves it unchanged."),
        field("enable_repo_unit_hints", &UpdateUserSettingsParams::enable_repo_unit_hints,
              "Enable repo unit hints; unset leaves it unchanged."));
};

// One list serves both adding and deleting addresses.
struct EmailsParams {
    std::vector<std::string> emails;
    static constexpr auto fields = record("EmailsParams", field("emails", &EmailsParams::emails, "Email addresses."));
};

ToolResult whoami(const ForgejoServer& s) {
    // whoami takes no arguments, so an empty RequestParts stands in for a parameter record.
    return answer(s.api(), forgejo::op::userGetCurrent, RequestParts{});
}

ToolResult search_users(const ForgejoServer& s, const SearchUsersParams& p) {
    // The parts are built from p first, and the sort value is then set on them.
    auto client = s.api();
    RequestParts parts = request_parts(forgejo::op::userSearch, p);
    // parse_enum_arg checks sort against search_orders, and the result goes into the query through
    // set_query.
    parts.set_query("sort", parse_enum_arg("sort", p.sort, search_orders));
    return answer(client, forgejo::op::userSearch, std::move(parts));
}

ToolResult get_user(const ForgejoServer& s, const UserNameParams& p) {
    // The username is sent as the only path value.
    return answer(s.api(), forgejo::op::userGet, p);
}

ToolResult list_user_following(const ForgejoServer& s, const UserNameParams& p) {
    // Follows every page through pages; list_user_followers makes a single request instead.
    return answer(pages(s.api(), forgejo::op::userListFollowing, p));
}

ToolResult list_my_following(const ForgejoServer& s) {
    // Same paging as list_user_following, for the authenticated user.
    return answer(pages(s.api(), forgejo::op::userCurrentListFollowing, RequestParts{}));
}

ToolResult list_user_followers(const ForgejoServer& s, const UserNameParams& p) {
    // A single request: the reply is returned as the server sends it, with no paging followed.
    return answer(s.api(), forgejo::op::userListFollowers, p);
}

ToolResult list_my_followers(const ForgejoServer& s) {
    // Single request with empty parts, as for list_user_followers.
    return answer(s.api(), forgejo::op::userCurrentListFollowers, RequestParts{});
}

ToolResult list_user_starred(const ForgejoServer& s, const UserPageParams& p) {
    // One page of 50; the caller moves on by raising `page`.
    return answer(s.api(), forgejo::op::userListStarred, p, user_page_size);
}

ToolResult list_user_repos(const ForgejoServer& s, const UserPageParams& p) {
    // Same page size and paging as list_user_starred.
    return answer(s.api(), forgejo::op::userListRepos, p, user_page_size);
}

ToolResult list_user_orgs(const ForgejoServer& s, const UserNameParams& p) {
    // Single request keyed only by username.
    return answer(s.api(), forgejo::op::orgListUserOrgs, p);
}

ToolResult list_my_orgs_for_user(const ForgejoServer& s) {
    // Takes no arguments; the result concerns the authenticated user.
    return answer(s.api(), forgejo::op::orgListCurrentUserOrgs, RequestParts{});
}

ToolResult list_user_activity(const ForgejoServer& s, const UserActivityParams& p) {
    auto client = s.api();
    // date is left out so the checked value below can be set, and only_performed_by goes out under
    // the hyphenated name only-performed-by.
    RequestParts parts = request_parts(forgejo::op::userListActivityFeeds, p,
                                       {unsent("date"), {"only_performed_by", "only-performed-by"}});
    // parse_date_arg checks the text; when it yields a date, its iso form becomes the query value,
    // and otherwise no date is sent.
    if (auto date = parse_date_arg(p.date)) parts.set_query("date", date->iso());
    return answer(client, forgejo::op::userListActivityFeeds, std::move(parts));
}

ToolResult follow_user(const ForgejoServer& s, const UserNameParams& p) {
    request(s.api(), forgejo::op::userCurrentPutFollow, p);
    // follow and unfollow share Outcome::followed and differ only in the true or false state they
    // report.
    return acknowledge(Outcome::followed, true, {{"username", p.username}});
}

ToolResult unfollow_user(const ForgejoServer& s, const UserNameParams& p) {
    request(s.api(), forgejo::op::userCurrentDeleteFollow, p);
    // Reports followed as false with the same username echo as follow_user.
    return acknowledge(Outcome::followed, false, {{"username", p.username}});
}

ToolResult block_user(const ForgejoServer& s, const UserNameParams& p) {
    request(s.api(), forgejo::op::userBlockUser, p);
    // block and unblock share Outcome::blocked, with true here and false in unblock_user.
    return acknowledge(Outcome::blocked, true, {{"username", p.username}});
}

// Forgejo lifts a block with PUT on a path of its own, not DELETE on the block path.
ToolResult unblock_user(const ForgejoServer& s, const UserNameParams& p) {
    // The operation's own path is chosen here, and the result reports blocked as false.
    request(s.api(), forgejo::op::userUnblockUser, p);
    return acknowledge(Outcome::blocked, false, {{"username", p.username}});
}

ToolResult update_user_settings(const ForgejoServer& s, const UpdateUserSettingsParams& p) {
    // Every field comes from the record, so unset optionals are left to the request layer.
    return answer(s.api(), forgejo::op::updateUserSettings, p);
}

ToolResult add_email(const ForgejoServer& s, const EmailsParams& p) {
    // The server's reply is returned to the caller.
    return answer(s.api(), forgejo::op::userAddEmail, p);
}

ToolResult delete_email(const ForgejoServer& s, const EmailsParams& p) {
    request(s.api(), forgejo::op::userDeleteEmail, p);
    // The delete reply is not read; the result echoes the whole list that was asked for.
    return acknowledge(Outcome::deleted, {{"emails", p.emails}});
}

}  // namespace

// Tiers: read for lookups and listings, edit for following, blocking, settings and adding email,
// delete_ only for removing email addresses.
void add_users_tools(ToolSet& tools) {
    tools.add("whoami", Tier::read, "Return the authenticated user for the configured Forgejo host.", whoami);
    tools.add("search_users", Tier::read,
              "Search for users. Optional `q` (keyword), `uid`, and `sort` "
              "(oldest|newest|alphabetically|reversealphabetically|recentupdate|leastupdate).",
              search_users);
    tools.add("get_user", Tier::read, "Fetch a user by username.", get_user);
    tools.add("list_user_following", Tier::read, "List everyone a user follows, following pagination.",
              list_user_following);
    tools.add("list_my_following", Tier::read, "List everyone the authenticated user follows.", list_my_following);
    tools.add("list_user_followers", Tier::read, "List a user's followers.", list_user_followers);
    tools.add("list_my_followers", Tier::read, "List the authenticated user's followers.", list_my_followers);
    tools.add("list_user_starred", Tier::read,
              "List one page (50) of the repos a user has starred. `page` is 1-based.", list_user_starred);
    tools.add("list_user_repos", Tier::read, "List one page (50) of a user's repositories. `page` is 1-based.",
              list_user_repos);
    tools.add("list_user_orgs", Tier::read, "List the organizations a user belongs to.", list_user_orgs);
    tools.add("list_my_orgs_for_user", Tier::read,
              "List the authenticated user's organizations (user-module variant of list_my_orgs; same result).",
              list_my_orgs_for_user);
    tools.add("list_user_activity", Tier::read,
              "Fetch a user's activity feed. Optional `date` (`YYYY-MM-DD`) limits it to a single day; "
              "`only_performed_by` shows only the user's own actions.",
              list_user_activity);
    tools.add("follow_user", Tier::edit, "Follow a user. EDIT tier.", follow_user);
    tools.add("unfollow_user", Tier::edit, "Unfollow a user. EDIT tier.", unfollow_user);
    tools.add("block_user", Tier::edit, "Block a user. EDIT tier.", block_user);
    tools.add("unblock_user", Tier::edit, "Unblock a user. EDIT tier.", unblock_user);
    tools.add("update_user_settings", Tier::edit,
              "Update the authenticated user's settings. EDIT tier. Only set fields change.", update_user_settings);
    tools.add("add_email", Tier::edit, "Add email addresses to the authenticated user's account. EDIT tier.",
              add_email);
    tools.add("delete_email", Tier::delete_,
              "Remove email addresses from the authenticated user's account. DELETE tier.", delete_email);
}

}  // namespace tarnwick::server

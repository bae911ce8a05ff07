// The parameter records that tools of several areas take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "server/records/record.hpp"
#include "support/core/texts/records.hpp"

namespace tarnwick::server {

// The leading `owner` and `repo` fields of a repository-scoped record, with the shared descriptions.
template <class P>
constexpr auto repo_scope() {
    return std::tuple(records::field("owner", &P::owner, texts::records::repo_owner),
                      records::field("repo", &P::repo, texts::records::repo_name));
}

struct RepoParams {
    std::string owner, repo;
    static constexpr auto fields = records::record("RepoParams", repo_scope<RepoParams>());
};

// One issue (or pull request) of a repository.
struct IssueParams {
    std::string owner, repo;
    std::int64_t index = 0;
    static constexpr auto fields = records::record("IssueParams", repo_scope<IssueParams>(),
                                                   records::field("index", &IssueParams::index,
                                                                  texts::records::issue_index));
};

struct OrgNameParams {
    std::string org;
    static constexpr auto fields =
        records::record("OrgNameParams", records::field("org", &OrgNameParams::org, texts::records::org_name));
};

// Unset means page 1; any value given, 0 included, is sent as it stands.
struct PageParams {
    std::optional<std::uint32_t> page;
    static constexpr auto fields =
        records::record("PageParams", records::field("page", &PageParams::page, texts::records::page));
};

}  // namespace tarnwick::server

// The parameter records that tools of several areas take.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "server/records/record.hpp"
#include "support/core/texts/records.hpp"

namespace tarnwick::server {

struct RepoParams {
    std::string owner, repo;
    static constexpr auto fields = records::record("RepoParams",
        records::field("owner", &RepoParams::owner, texts::records::repo_owner),
        records::field("repo", &RepoParams::repo, texts::records::repo_name));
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

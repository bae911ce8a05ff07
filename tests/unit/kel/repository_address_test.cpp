// Which host settings are taken for a repository's web address, and the base URL named for them.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kel-client/src/repository_address.hpp"

namespace {

TEST(RepositoryAddress, BaseOfWhatLooksLikeARepository) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"https://forgejo.example.com/owner/repo", "https://forgejo.example.com"},
        {"https://forgejo.example.com/owner/repo/?tab=x#y", "https://forgejo.example.com"},
        {"http://u:secret@forgejo.example.com:3000/owner/repo.git", "http://forgejo.example.com:3000"},
        {"https://forgejo.example.com/owner/repo/issues/3", "https://forgejo.example.com"},
        {"https://example.com/forgejo/owner/repo/src/branch/main", "https://example.com/forgejo"},
        {"https://example.com/forgejo/owner/repo.git", "https://example.com/forgejo"},
        // Forgejo served below a path, or a path that is no repository's by any sign.
        {"https://forgejo.example.com", std::nullopt},
        {"https://example.com/forgejo", std::nullopt},
        {"https://example.com/forgejo/", std::nullopt},
        {"https://example.com/a/b/c", std::nullopt},
        {"https://example.com/.git", std::nullopt},
        {"https://forgejo.example.com/api/v1", std::nullopt},  // warned of as /api/v1
        {"localhost:3000", std::nullopt},
        {"ftp://example.com/owner/repo", std::nullopt},
    };
    for (const auto& [host, base] : cases)
        EXPECT_EQ(kel_client::repository_base(tarnwick::url::Url::parse(host)), base) << host;
}

}  // namespace

// An owner's package registry: package versions listed by type and name, one version read, its files, removal.
#include <string>

#include "server/tools/areas.hpp"

namespace tarnwick::server {
namespace {

using records::field;
using records::record;

// Shared by both parameter records, so the owner is described the same way in every package tool.
constexpr std::string_view owner_description = "Package owner (user or organization).";

// The values of the registry's package-type filter, in the order the refusal names them.
constexpr std::string_view package_types =
    "alpine|cargo|chef|composer|conan|conda|container|cran|debian|generic|go|helm|maven|npm|nuget|pub|pypi|rpm|"
    "rubygems|swift|vagrant";

// Both type and q are optional. Type is checked against package_types before it is sent, while q
// goes out through the automatic request parts.
struct ListPackagesParams {
    std::string owner;
    std::optional<std::string> type, q;
    static constexpr auto fields = record("ListPackagesParams",
        field("owner", &ListPackagesParams::owner, owner_description),
        field("type", &ListPackagesParams::type,
              "Package type filter, e.g. `cargo`, `generic`, `container`, `npm`; unset lists all types."),
        field("q", &ListPackagesParams::q, "Name query to filter packages by; unset lists all."));
};

struct PackageParams {
    std::string owner, type, name, version;
    static constexpr auto fields = record("PackageParams",
        field("owner", &PackageParams::owner, owner_description),
        field("type", &PackageParams::type, "Package type, e.g. `cargo`, `generic`, `container`, `npm`."),
        field("name", &PackageParams::name, "Package name."),
        field("version", &PackageParams::version, "Package version."));
};

ToolResult list_packages(const ForgejoServer& s, const ListPackagesParams& p) {
    // The type is validated before the client is obtained, so an unknown type is refused without
    // contacting the server.
    std::optional<std::string> type = parse_enum_arg("package type", p.type, package_types);
    auto client = s.api();
    RequestParts parts = request_parts(forgejo::op::listPackages, p);
    // An unset type is passed on as an empty optional, so all package types are listed.
    parts.set_query("type", std::move(type));
    // Follows every page and answers with the combined entries, one per package version.
    return answer(pages(client, forgejo::op::listPackages, std::move(parts)));
}

ToolResult get_package(const ForgejoServer& s, const PackageParams& p) {
    return answer(s.api(), forgejo::op::getPackage, p);
}

ToolResult list_package_files(const ForgejoServer& s, const PackageParams& p) {
    return answer(s.api(), forgejo::op::listPackageFiles, p);
}

ToolResult delete_package(const ForgejoServer& s, const PackageParams& p) {
    request(s.api(), forgejo::op::deletePackage, p);
    // The acknowledgement names the deleted version but not its owner.
    return acknowledge(Outcome::deleted, {{"name", p.name}, {"type", p.type}, {"version", p.version}});
}

}  // namespace

void add_packages_tools(ToolSet& tools) {
    tools.add("list_packages", Tier::read,
              "List an owner's packages, one entry per version. Optional `type` filters by package type "
              "(cargo|generic|container|npm|...); `q` filters by name.",
              list_packages);
    tools.add("get_package", Tier::read, "Fetch one package version's metadata by owner, `type`, name, and version.",
              get_package);
    tools.add("list_package_files", Tier::read, "List the files of one package version (name, size, checksums).",
              list_package_files);
    tools.add("delete_package", Tier::delete_,
              "Delete one package version by owner, `type`, name, and version. DELETE tier.", delete_package);
}

}  // namespace tarnwick::server

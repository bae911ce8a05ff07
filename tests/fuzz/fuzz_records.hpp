// Records of every field shape, shared by the fuzz targets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "server/records/record.hpp"
#include "server/records/shared.hpp"

namespace fuzzing {

using namespace tarnwick::server::records;

// Required strings and an integer, plus two string lists marked with_default.
struct LabelsParams {
    std::string owner, repo;
    std::int64_t index = 0;
    std::vector<std::string> add, rm;
    static constexpr auto fields = record("LabelsParams", field("owner", &LabelsParams::owner, "o"),
                                          field("repo", &LabelsParams::repo, "r"),
                                          field("index", &LabelsParams::index, "i"),
                                          field("add", &LabelsParams::add, "a").with_default(),
                                          field("rm", &LabelsParams::rm, "m").with_default());
};

// Covers a required list and optional signed 64-bit and unsigned 32-bit integers, a bool, a
// string, a list and a map. data is marked secret: with data alone in the arguments, fuzz_decoder
// aborts when its value appears in a failure message that the empty object's message does not also
// contain.
struct MixedParams {
    std::vector<std::string> emails;
    std::optional<std::int64_t> id;
    std::optional<std::uint32_t> page;
    std::optional<bool> flag;
    std::optional<std::string> data;
    std::optional<std::vector<std::string>> names;
    std::optional<std::map<std::string, std::string>> inputs;
    static constexpr auto fields = record("MixedParams", field("emails", &MixedParams::emails, "e"),
                                          field("id", &MixedParams::id, "i"), field("page", &MixedParams::page, "p"),
                                          field("flag", &MixedParams::flag, "f"),
                                          field("data", &MixedParams::data, "d").secret(),
                                          field("names", &MixedParams::names, "n"),
                                          field("inputs", &MixedParams::inputs, "m"));
};

}  // namespace fuzzing

// Arbitrary JSON into every kind of parameter record: a record or a DecodeFailure, never anything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_records.hpp"
#include "support/core/json_depth.hpp"

namespace {
// The decoder's message for `arguments`, or empty when they decode.
template <class P>
std::string failure_of(const nlohmann::json& arguments) {
    try {
        (void)tarnwick::server::records::decode<P>(arguments);
        return {};
    } catch (const tarnwick::server::records::DecodeFailure& failure) {
        return failure.what();
    }
}

template <class P>
void decode_one(const nlohmann::json& arguments) {
    const std::string message = failure_of<P>(arguments);
    // With the secret field alone in the arguments, nothing of its value may come back in a message: a value the
    // message holds without it too (a letter of a field name, say) says nothing of the secret.
    if (message.empty() || arguments.size() != 1 || !arguments.contains("data")) return;
    const std::string shown = arguments["data"].dump();
    if (shown.size() <= 2) return;
    const std::string value = shown.substr(1, shown.size() - 2);
    if (message.find(value) != std::string::npos &&
        failure_of<P>(nlohmann::json::object()).find(value) == std::string::npos)
        std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Arguments reach the decoder only through the transports' bounded parse.
    const auto arguments = tarnwick::parse_json_bounded(std::string_view(reinterpret_cast<const char*>(data), size));
    if (arguments.is_discarded() || !arguments.is_object()) return 0;
    decode_one<tarnwick::server::RepoParams>(arguments);
    decode_one<tarnwick::server::PageParams>(arguments);
    decode_one<fuzzing::LabelsParams>(arguments);
    decode_one<fuzzing::MixedParams>(arguments);
    return 0;
}

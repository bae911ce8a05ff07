// Arbitrary JSON into every kind of parameter record: a record or a DecodeFailure, never anything else.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_records.hpp"
#include "support/core/json_depth.hpp"

namespace {
template <class P>
void decode_one(const nlohmann::json& arguments) {
    try {
        (void)tarnwick::server::records::decode<P>(arguments);
    } catch (const tarnwick::server::records::DecodeFailure& failure) {
        // With the secret field alone in the arguments, nothing of its value may come back in a message.
        if (arguments.size() == 1 && arguments.contains("data")) {
            const std::string shown = arguments["data"].dump();
            if (shown.size() > 2 && std::string_view(failure.what()).find(shown.substr(1, shown.size() - 2)) !=
                                        std::string_view::npos)
                std::abort();
        }
    }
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

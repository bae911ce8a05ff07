/*
 * Collects tools and serves them by name. ToolSet::add wraps each handler in a ToolEntry whose run
 * applies the tier gate before calling it, and push refuses a second tool with the same name.
 * Registry takes the collected entries, reorders them when given an order, and then index() builds
 * the name lookup and caches the list text. by_name_ holds positions in entries_, so entries_ must
 * not change after index().
 */
#include "server/registry.hpp"

#include <algorithm>

#include "server/forgejo_server.hpp"
#include "support/core/error.hpp"
#include "support/core/json_text.hpp"
#include "support/core/texts/dispatch.hpp"

namespace tarnwick::server {

using nlohmann::json;

json ToolEntry::tool_object() const {
    // The schema is dereferenced and copied on every call. The pointer always refers to a static
    // schema that outlives the registry.
    return json{{"name", name}, {"description", description}, {"inputSchema", *input_schema}};
}

const json& empty_schema() {
    // Built once on first use; every parameterless tool points at this same object.
    static const json schema = {{"properties", json::object()}, {"type", "object"}};
    return schema;
}

void apply_gate(const ForgejoServer& server, Tier tier) {
    switch (tier) {
        // A read tool calls nothing. Edit and delete leave the decision to the server's require_
        // calls.
        case Tier::read: return;
        case Tier::edit: return server.require_edit();
        case Tier::delete_: return server.require_delete();
    }
}

void ToolSet::add(std::string_view name, Tier tier, std::string_view description,
                  ToolResult (*handler)(const ForgejoServer&)) {
    ToolEntry entry;
    entry.name = name;
    entry.description = description;
    entry.tier = tier;
    entry.input_schema = &empty_schema();
    // Unlike the record overload, nothing is decoded here, so the gate is the first thing that can
    // refuse the call.
    entry.run = [handler, tier](const ForgejoServer& server, json&) {
        apply_gate(server, tier);
        return handler(server);
    };
    push(std::move(entry));
}

void ToolSet::throw_undecodable(const records::DecodeFailure& failure) {
    // The JSON-RPC invalid-params code, with the dispatch prefix in front of the decoder's
    // message.
    throw Error(rpc_code::invalid_params, std::string(texts::dispatch::deserialize_prefix) + failure.what());
}

void ToolSet::push(ToolEntry entry) {
    // A linear scan per add. A duplicate name throws while tools are being collected, before any
    // registry exists.
    const bool taken = std::any_of(entries_.begin(), entries_.end(),
                                   [&](const ToolEntry& e) { return e.name == entry.name; });
    if (taken) throw Error("tool `" + entry.name + "` is added twice");
    entries_.push_back(std::move(entry));
}

Registry::Registry(ToolSet tools) : entries_(std::move(tools).take()) { index(); }

Registry::Registry(ToolSet tools, std::span<const std::string_view> order) {
    std::vector<ToolEntry> added = std::move(tools).take();
    // Every added tool must appear in `order`. A name in `order` with no tool is simply skipped by
    // the loop below.
    for (const ToolEntry& entry : added)
        if (std::find(order.begin(), order.end(), entry.name) == order.end())
            throw Error("tool `" + entry.name + "` is not in the registration order");
    for (std::string_view name : order) {
        auto it = std::find_if(added.begin(), added.end(), [&](const ToolEntry& e) { return e.name == name; });
        if (it != added.end()) entries_.push_back(std::move(*it));
    }
    index();
}

void Registry::index() {
    // Names are unique because push refuses duplicates, so emplace never meets an existing key.
    for (std::size_t i = 0; i < entries_.size(); ++i) by_name_.emplace(entries_[i].name, i);
    append_json(list_text_, list_tools());
}

const ToolEntry* Registry::find(std::string_view name) const {
    auto it = by_name_.find(name);
    return it == by_name_.end() ? nullptr : &entries_[it->second];
}

std::optional<json> Registry::get_tool(std::string_view name) const {
    const ToolEntry* entry = find(name);
    if (!entry) return std::nullopt;
    return entry->tool_object();
}

json Registry::list_tools() const {
    json tools = json::array();
    // Walking the map gives byte order by name, whatever order entries_ holds.
    for (const auto& [name, i] : by_name_) tools.push_back(entries_[i].tool_object());  // the map sorts by name
    return json{{"tools", std::move(tools)}};
}

}  // namespace tarnwick::server

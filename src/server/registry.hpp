// The tool registry: entries in registration order, lookup by exact name, the "tools/list" answer, and the
// builder (ToolSet) through which each area adds its tools.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/records/record.hpp"

namespace tarnwick::server {

class ForgejoServer;

enum class Tier { read, edit, delete_ };

// A handler's answer: the text of the one text item of the tool result.
using ToolResult = std::string;

struct ToolEntry {
    std::string name;
    std::string description;
    Tier tier = Tier::read;
    std::string record;                            // the parameter record's name; empty without parameters
    const nlohmann::json* input_schema = nullptr;  // shared by every tool of the same record
    // Decodes the arguments (DecodeFailure becomes -32602), applies the tier gate, runs the handler.
    // Strings the record takes are moved out of `arguments`.
    std::function<ToolResult(const ForgejoServer&, nlohmann::json& arguments)> run;

    // {"name", "description", "inputSchema"}
    nlohmann::json tool_object() const;
};

// The schema of a tool without parameters: {"properties": {}, "type": "object"}.
const nlohmann::json& empty_schema();

// Refuses with the tier's own message unless the server grants that tier; READ always passes.
void apply_gate(const ForgejoServer& server, Tier tier);

// Collects tools; the registry then puts them in registration order.
class ToolSet {
public:
    template <records::ParamRecord P>
    void add(std::string_view name, Tier tier, std::string_view description,
             ToolResult (*handler)(const ForgejoServer&, const P&)) {
        ToolEntry entry;
        entry.name = name;
        entry.description = description;
        entry.tier = tier;
        entry.record = P::fields.name;
        entry.input_schema = &records::schema_of<P>();
        entry.run = [handler, tier](const ForgejoServer& server, nlohmann::json& arguments) {
            const P params = decode_arguments<P>(arguments);
            apply_gate(server, tier);
            return handler(server, params);
        };
        push(std::move(entry));
    }

    // A tool without parameters: whatever arguments the call carries are ignored.
    void add(std::string_view name, Tier tier, std::string_view description,
             ToolResult (*handler)(const ForgejoServer&));

    std::vector<ToolEntry> take() && { return std::move(entries_); }

private:
    template <records::ParamRecord P>
    static P decode_arguments(nlohmann::json& arguments) {
        try {
            return records::decode<P>(arguments);
        } catch (const records::DecodeFailure& failure) {
            throw_undecodable(failure);
        }
    }
    [[noreturn]] static void throw_undecodable(const records::DecodeFailure& failure);
    void push(ToolEntry entry);  // throws Error when the name is taken

    std::vector<ToolEntry> entries_;
};

class Registry {
public:
    // Entries in the order they were added.
    explicit Registry(ToolSet tools);
    // Entries in the order of `order`; throws Error for a tool whose name is not in it.
    Registry(ToolSet tools, std::span<const std::string_view> order);

    const std::vector<ToolEntry>& entries() const noexcept { return entries_; }
    const ToolEntry* find(std::string_view name) const;
    // A copy of the named tool's tool object, or nothing.
    std::optional<nlohmann::json> get_tool(std::string_view name) const;
    // {"tools": [...]} sorted by name in byte order.
    nlohmann::json list_tools() const;
    // The same as compact JSON text, written once: the list never changes while the process runs.
    const std::string& list_tools_text() const noexcept { return list_text_; }

private:
    void index();

    std::vector<ToolEntry> entries_;
    std::map<std::string, std::size_t, std::less<>> by_name_;
    std::string list_text_;
};

}  // namespace tarnwick::server

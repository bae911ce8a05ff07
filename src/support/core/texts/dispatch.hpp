// What "tools/call" answers before a tool's handler runs.
#pragma once
#include <string_view>

namespace tarnwick::texts::dispatch {
// An unknown tool name, then two answers for task-based invocation: the tool does not support it,
// or task processing is not implemented.
inline constexpr std::string_view tool_not_found = "tool not found";
inline constexpr std::string_view task_unsupported = "Tool does not support task-based invocation";
inline constexpr std::string_view task_not_implemented = "Task processing not implemented";
inline constexpr std::string_view deserialize_prefix = "failed to deserialize parameters: ";  // + decoder message

// Three shape checks of the params share one prefix: the whole must be an object, `name` a string
// and `arguments` an object.
inline constexpr std::string_view params_not_object = "invalid tools/call params: expected an object";
inline constexpr std::string_view name_not_string = "invalid tools/call params: `name` must be a string";
inline constexpr std::string_view arguments_not_object =
    "invalid tools/call params: `arguments` must be an object";
}  // namespace tarnwick::texts::dispatch

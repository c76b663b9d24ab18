#pragma once
// Positional (or named) parameters of a control-socket call and the error a method raises to answer with a
// JSON-RPC error object instead of a result. Every parser here is strict: a missing parameter or one of the
// wrong type throws TRpcError with kRpcBadParams and a message naming the parameter.
// Thread safety: pure functions.
#include <cstddef>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace tolvane {

// JSON-RPC "Invalid params".
inline constexpr int kRpcBadParams = -32602;
// A method that cannot do its work right now (its subsystem is not loaded).
inline constexpr int kRpcUnavailable = -32002;

// Thrown by a method to answer with a JSON-RPC error object.
struct TRpcError : std::runtime_error {
  TRpcError(int c, const std::string& msg) : std::runtime_error(msg), code(c) {}
  int code;
};

// The parameter at `index` of an array, or the member `name` of an object; throws when missing.
const nlohmann::json& ArgAt(const nlohmann::json& params, size_t index, const char* name);
// Whether the parameter exists (for optional in/out parameters).
bool HasArg(const nlohmann::json& params, size_t index, const char* name);
// A 32-bit integer: a JSON integer, or a text of decimal digits (an optional "-" in front).
int IntArg(const nlohmann::json& params, size_t index, const char* name);
// A text: a JSON string; a number is taken as its decimal text.
std::string TextArg(const nlohmann::json& params, size_t index, const char* name);
// A truth value: true/false, an integer (0 false, anything else true) or "true"/"false"/"0"/"1"/"-1".
bool BoolArg(const nlohmann::json& params, size_t index, const char* name);

}  // namespace tolvane

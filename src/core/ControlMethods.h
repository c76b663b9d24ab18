#pragma once
// The vocabulary of control-socket methods (JSON-RPC 2.0), for every layer that offers methods: a handler
// takes the call's parameters and returns its result, or throws TControlError for an error answer. A layer
// hands its methods over as a table of names and handlers; the wiring registers them with the control server.
// Thread safety: handlers run in the main thread, one at a time.
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tolvane {

// Thrown by a method handler to answer with a JSON-RPC error object.
struct TControlError : std::runtime_error {
  TControlError(int c, const std::string& msg) : std::runtime_error(msg), code(c) {}
  int code;
};

inline constexpr int kRpcParseError = -32700;
inline constexpr int kRpcInvalidRequest = -32600;
inline constexpr int kRpcMethodNotFound = -32601;
inline constexpr int kRpcInvalidParams = -32602;
inline constexpr int kRpcInternalError = -32603;

using TControlHandler = std::function<nlohmann::json(const nlohmann::json& params)>;
using TControlMethods = std::vector<std::pair<std::string, TControlHandler>>;

// Parameters of a call: positional (array) or by name (object); `At` throws kRpcInvalidParams when missing.
const nlohmann::json& RpcParam(const nlohmann::json& params, size_t index, const char* name);
int RpcIntParam(const nlohmann::json& params, size_t index, const char* name);
std::string RpcTextParam(const nlohmann::json& params, size_t index, const char* name);
// Whether the parameter is given (for optional and in/out parameters).
bool RpcHasParam(const nlohmann::json& params, size_t index, const char* name);
// An optional text parameter: "" when it is not given.
std::string RpcOptionalTextParam(const nlohmann::json& params, size_t index, const char* name);

}  // namespace tolvane

/*
 * Reads the parameters of a JSON-RPC call for method handlers. RpcParam finds the value by
 * position or name, and the typed readers build on it and throw kRpcInvalidParams for a value of
 * the wrong kind.
 */
#include "core/ControlMethods.h"

#include <cstdint>

namespace tolvane {

using nlohmann::json;

// Returns a reference into params, so it must not outlive them.
const json& RpcParam(const json& params, size_t index, const char* name) {
  if (params.is_array() && index < params.size()) return params[index];
  if (params.is_object() && params.contains(name)) return params[name];
  throw TControlError(kRpcInvalidParams, std::string("missing parameter ") + name);
}

int RpcIntParam(const json& params, size_t index, const char* name) {
  const json& v = RpcParam(params, index, name);
  if (v.is_number_integer()) {
    const int64_t x = v.get<int64_t>();
    if (x >= INT32_MIN && x <= INT32_MAX) return static_cast<int>(x);
  }
  if (v.is_string()) {
    try {
      size_t used = 0;
      const std::string s = v.get<std::string>();
      const long long x = std::stoll(s, &used, 10);
      // The whole text must be used, which refuses "12abc". Texts that stoll cannot convert throw,
      // and end in the same error below.
      if (used == s.size() && x >= INT32_MIN && x <= INT32_MAX) return static_cast<int>(x);
    } catch (...) {
    }
  }
  throw TControlError(kRpcInvalidParams, std::string("parameter ") + name + " must be an integer");
}

std::string RpcTextParam(const json& params, size_t index, const char* name) {
  const json& v = RpcParam(params, index, name);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return v.dump();
  throw TControlError(kRpcInvalidParams, std::string("parameter ") + name + " must be a text");
}

bool RpcHasParam(const json& params, size_t index, const char* name) {
  return (params.is_array() && index < params.size()) || (params.is_object() && params.contains(name));
}

// A parameter given as JSON null counts as given, so it raises an error instead of yielding "".
std::string RpcOptionalTextParam(const json& params, size_t index, const char* name) {
  return RpcHasParam(params, index, name) ? RpcTextParam(params, index, name) : std::string();
}

}  // namespace tolvane

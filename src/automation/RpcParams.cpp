#include "automation/RpcParams.h"

#include <charconv>
#include <cstdint>

namespace tolvane {

using nlohmann::json;

namespace {
[[noreturn]] void WrongType(const char* name, const char* what) {
  throw TRpcError(kRpcBadParams, std::string("parameter ") + name + " must be " + what);
}
}  // namespace

bool HasArg(const json& params, size_t index, const char* name) {
  return (params.is_array() && index < params.size()) || (params.is_object() && params.contains(name));
}

const json& ArgAt(const json& params, size_t index, const char* name) {
  if (params.is_array() && index < params.size()) return params[index];
  if (params.is_object() && params.contains(name)) return params[name];
  throw TRpcError(kRpcBadParams, std::string("missing parameter ") + name);
}

int IntArg(const json& params, size_t index, const char* name) {
  const json& v = ArgAt(params, index, name);
  if (v.is_number_integer()) {
    // Unsigned values above INT64_MAX would wrap in get<int64_t>().
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)) WrongType(name, "a 32-bit integer");
    const int64_t x = v.get<int64_t>();
    if (x >= INT32_MIN && x <= INT32_MAX) return static_cast<int>(x);
  } else if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    int32_t x = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), x);
    if (!s.empty() && ec == std::errc() && end == s.data() + s.size()) return x;
  }
  WrongType(name, "a 32-bit integer");
}

std::string TextArg(const json& params, size_t index, const char* name) {
  const json& v = ArgAt(params, index, name);
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number_integer()) return v.dump();
  WrongType(name, "a text");
}

bool BoolArg(const json& params, size_t index, const char* name) {
  const json& v = ArgAt(params, index, name);
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s == "true" || s == "1" || s == "-1") return true;
    if (s == "false" || s == "0") return false;
  }
  WrongType(name, "true or false");
}

}  // namespace tolvane

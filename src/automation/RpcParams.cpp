/*
 * Reads a truth value by trying boolean, integer and string in turn.
 */
#include "automation/RpcParams.h"

#include <string>

namespace tolvane {

using nlohmann::json;

bool RpcBoolParam(const json& params, size_t index, const char* name) {
  const json& v = RpcParam(params, index, name);
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number_integer()) return v.get<int64_t>() != 0;
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    if (s == "true" || s == "1" || s == "-1") return true;
    if (s == "false" || s == "0") return false;
  }
  // Fractional numbers and other spellings such as "True" or "yes" are refused here; the string
  // comparison is case-sensitive.
  throw TControlError(kRpcInvalidParams, std::string("parameter ") + name + " must be true or false");
}

}  // namespace tolvane

#pragma once
// The parameter parser the automation methods need beyond the control-method vocabulary of core/ControlMethods.h:
// truth values. A wrong type throws TControlError with kRpcInvalidParams.
// Thread safety: pure functions.
#include <cstddef>

#include "core/ControlMethods.h"

namespace tolvane {

// A method that cannot do its work right now (its subsystem is not loaded).
inline constexpr int kRpcUnavailable = -32002;

// A truth value: true/false, an integer (0 false, anything else true) or "true"/"false"/"0"/"1"/"-1".
bool RpcBoolParam(const nlohmann::json& params, size_t index, const char* name);

}  // namespace tolvane

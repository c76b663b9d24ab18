/*
 * Stores the code before calling the engine, so ErrorCode() is already current there.
 */
#include "script/TscObject.h"

#include "script/TscEngine.h"

namespace tolvane {

void TTscObject::Report(int code, const std::string& message) {
  error_ = code;
  if (engine_ != nullptr) engine_->ReportError(code, message, className_);
}

}  // namespace tolvane

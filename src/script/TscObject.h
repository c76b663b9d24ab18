#pragma once
// The base of every engine object (lines, expressions, lists, variables, the scheduler, the engine itself):
// a reference to its engine and the object's own error code. An object reports an error through its engine,
// which records it and decides whether the script ends; an object without an engine only keeps the code.
// Not thread-safe: an engine and all its objects belong to the one thread that runs the script.
#include <string>

namespace tolvane {

class TTscEngine;

class TTscObject {
 public:
  TTscObject(TTscEngine* engine, const char* className) : engine_(engine), className_(className) {}
  virtual ~TTscObject() = default;

  TTscEngine* Engine() const { return engine_; }
  int ErrorCode() const { return error_; }
  const char* ClassName() const { return className_; }
  // Keeps the code and passes the report to the engine (see TTscEngine::ReportError).
  void Report(int code, const std::string& message);
  void ClearError() { error_ = 0; }
  // Takes over a code without reporting it again (an error already reported by an inner object).
  void TakeError(int code) { error_ = code; }

 protected:
  TTscEngine* engine_;

 private:
  const char* className_;
  int error_ = 0;
};

// Error codes of the engine.
inline constexpr int kTscErrStopped = 1;
inline constexpr int kTscErrException = 3;
inline constexpr int kTscErrExpression = 4;
inline constexpr int kTscErrEvaluation = 5;
inline constexpr int kTscErrSyntax = 7;
inline constexpr int kTscErrNotFound = 8;
inline constexpr int kTscErrLoop = 9;
inline constexpr int kTscErrBlockEnd = 11;
inline constexpr int kTscErrTooManyLists = 12;
inline constexpr int kTscErrUnknownVariable = 13;
inline constexpr int kTscErrHandle = 14;
inline constexpr int kTscErrModule = 15;
inline constexpr int kTscErrUser = 1000;

}  // namespace tolvane

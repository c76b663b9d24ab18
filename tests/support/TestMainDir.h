#pragma once
// A temporary MainDir for one test: resolves and creates the ten directories below it, resets the settings and
// log masks to their built-in defaults, and writes an optional "Tolvane.ini" first. Making the directories
// enters MainDir (as the program does at start); the destructor returns to the directory the test was in, so no
// later test runs in a removed directory.
#include <string>

#include "support/TempDir.h"

namespace tolvane::test {

class TTestMainDir {
 public:
  explicit TTestMainDir(const std::string& tolvaneIni = "");
  ~TTestMainDir();
  TTestMainDir(const TTestMainDir&) = delete;
  TTestMainDir& operator=(const TTestMainDir&) = delete;
  const std::string& path() const;
  // Replaces "Tolvane.ini" (CR LF line ends are the caller's choice).
  void WriteIni(const std::string& text) const;
  std::string ReadLog() const;  // "0.log", "" when missing

 private:
  const std::string previousDirectory_;
  TTempDir dir_;
};

}  // namespace tolvane::test

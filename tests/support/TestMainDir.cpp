#include "support/TestMainDir.h"

#include <stdexcept>

#include "app/ProcessObjects.h"
#include "core/Directories.h"
#include "core/Globals.h"
#include "core/Log.h"
#include "core/Settings.h"
#include "platform/FileSystem.h"

namespace tolvane::test {

TTestMainDir::TTestMainDir(const std::string& tolvaneIni) : previousDirectory_(platform::CurrentDirectory()) {
  if (!tolvaneIni.empty()) WriteIni(tolvaneIni);
  std::string error;
  if (!InitDirectories(dir_.path(), &error)) throw std::runtime_error(error);
  ResetSettingsForTests();
  MarkLogRotationDue();
  // The on-screen log and the warning list start empty, whatever earlier tests left there.
  ClearLogDisplay();
  ClearLogWarnings();
}

TTestMainDir::~TTestMainDir() {
  ReleaseProcessObjects();  // objects a LoadSettings of the test created must not outlive its MainDir
  ResetSettingsForTests();
  MainDir = ScriptsDir = ModulesDir = LogsDir = ServerDir = GroupsDir = MailsDir = NewsOutDir = MailOutDir =
      NewsErrDir = "";
  if (previousDirectory_.empty() || !platform::SetCurrentDirectory(previousDirectory_))
    (void)platform::SetCurrentDirectory("/");
}

const std::string& TTestMainDir::path() const { return dir_.path(); }

void TTestMainDir::WriteIni(const std::string& text) const {
  if (!platform::WriteFileAtomic(dir_.path() + "Tolvane.ini", text)) throw std::runtime_error("cannot write ini");
}

std::string TTestMainDir::ReadLog() const {
  std::string text;
  (void)platform::ReadFileText(LogsDir + "0.log", &text);
  return text;
}

}  // namespace tolvane::test

/*
 * Checks the answers callers get when nobody can be asked, and how a replacement prompter is put
 * in and taken out. Without one, inputs are cancelled and leave their variables alone, message
 * boxes return the answer passed as the last argument, and the outcome is logged.
 */
#include "core/Prompt.h"

#include <gtest/gtest.h>

#include "core/Log.h"
#include "support/TestMainDir.h"

namespace tolvane {
namespace {

TEST(Prompt, WithoutAUserInterfaceInputsAreCancelledAndBoxesAnswerAsAsked) {
  test::TTestMainDir dir;
  LogFileMask = 0xFFFF;
  std::string text = "unchanged";
  int32_t number = 5, index = 1;
  EXPECT_FALSE(InputText("Caption", "Username:", &text));
  EXPECT_FALSE(InputPassword("Caption", "Password:", &text));
  EXPECT_FALSE(InputNumber("Caption", "Number:", &number, 1, 9));
  EXPECT_FALSE(InputChoice("Caption", "Pick:", &index, {"a", "b"}));
  EXPECT_EQ(text, "unchanged");
  EXPECT_EQ(number, 5);
  EXPECT_EQ(index, 1);
  EXPECT_EQ(MessageBox("Tolvane-Script", "hello from a script", kMbOk, kIdOk), kIdOk);
  EXPECT_EQ(MessageBox("Tolvane", "Hangup?", kMbYesNo, kIdNo), kIdNo);
  const std::string log = dir.ReadLog();
  EXPECT_NE(log.find("InputPassword \"Caption\" / \"Password:\" answered Cancel"), std::string::npos);
  EXPECT_NE(log.find("hello from a script -> OK"), std::string::npos);
  EXPECT_NE(log.find("Hangup? -> No"), std::string::npos);
}

TEST(Prompt, AnInstalledPrompterAnswersUntilRemoved) {
  class TYes : public THeadlessPrompter {
   public:
    bool InputText(const std::string&, const std::string&, std::string* text) override {
      *text = "typed";
      return true;
    }
  } yes;
  // The replacement lives on the stack, so the old prompter has to be put back before the test
  // returns. EXPECT goes on after a failure, so the line that does it is still reached.
  TPrompter* before = SetPrompter(&yes);
  std::string text;
  EXPECT_TRUE(InputText("c", "p", &text));
  EXPECT_EQ(text, "typed");
  EXPECT_EQ(SetPrompter(before), &yes);
  EXPECT_FALSE(InputText("c", "p", &text));
}

}  // namespace
}  // namespace tolvane

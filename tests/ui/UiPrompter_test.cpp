/*
 * Checks how questions put to a user through a page are held, answered and released. The asking
 * calls block their thread until an answer, the timeout or a close, so most tests ask from a
 * second thread, wait until the question is pending and answer from the main one. The two
 * callbacks given to the constructor tell whether a page is open and how many seconds a question
 * may wait.
 */
#include "ui/UiPrompter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/Process.h"

namespace tolvane {
namespace {

// Waits (bounded) until the prompter holds `n` questions.
bool WaitPending(TUiPrompter& p, size_t n) {
  // At 2000 polls of 5 ms the wait ends after roughly ten seconds, so a question that never
  // arrives fails the test instead of hanging it.
  for (int i = 0; i < 2000; ++i) {
    if (p.Pending().size() == n) return true;
    platform::SleepMs(5);
  }
  return false;
}

TEST(UiPrompter, WithoutAnOpenPageEveryQuestionGetsTheHeadlessAnswerAtOnce) {
  TUiPrompter p([] { return false; }, [] { return 120; });
  std::string text = "preset";
  EXPECT_FALSE(p.InputText("c", "p", &text));
  EXPECT_EQ(text, "preset");
  // The last argument is the answer used when nobody can be asked.
  EXPECT_EQ(p.MessageBox("Tolvane", "Hangup?", kMbYesNo, kIdNo), kIdNo);
  EXPECT_TRUE(p.Pending().empty());
}

TEST(UiPrompter, TheFirstAnswerWinsAndBadAnswersLeaveTheQuestionWaiting) {
  TUiPrompter p([] { return true; }, [] { return 120; });
  int32_t number = 5;
  bool ok = false;
  std::thread asker([&] { ok = p.InputNumber("Count", "How many?", &number, 1, 10); });
  ASSERT_TRUE(WaitPending(p, 1));
  // Keeps a copy, so the id is still at hand for the late answer after the question has been
  // settled.
  const TUiQuestion q = p.Pending()[0];
  EXPECT_EQ(q.kind, TUiQuestionKind::Number);
  EXPECT_EQ(q.number, 5);
  std::string reason;
  // 11 and 0 fall just outside the range 1 to 10, and the others are not whole numbers. Each
  // refusal leaves the question pending, so the valid answer below still reaches it.
  for (const char* bad : {"11", "0", "x", "", "3.5"})
    EXPECT_EQ(p.Answer(q.id, "ok", bad, &reason), TUiPrompter::TAnswer::Invalid) << bad;
  EXPECT_EQ(p.Answer(q.id, "yes", "3", &reason), TUiPrompter::TAnswer::Invalid);  // not a button of an input
  // Spaces around the number are accepted, so this yields 7.
  EXPECT_EQ(p.Answer(q.id, "ok", " 7 ", &reason), TUiPrompter::TAnswer::Accepted);
  EXPECT_EQ(p.Answer(q.id, "cancel", "", &reason), TUiPrompter::TAnswer::Gone);
  // The asking thread writes the result variables, so they are read only after the join.
  asker.join();
  EXPECT_TRUE(ok);
  EXPECT_EQ(number, 7);
}

TEST(UiPrompter, AnswersOfEachKind) {
  TUiPrompter p([] { return true; }, [] { return 120; });
  struct TCase {
    const char* button;
    const char* value;
  };
  std::string reason;
  // A message box answers with the button's code; its buttons follow its flags.
  int answer = 0;
  std::thread box([&] { answer = p.MessageBox("Tolvane", "Hangup?", kMbYesNo, kIdNo); });
  ASSERT_TRUE(WaitPending(p, 1));
  EXPECT_EQ(QuestionButtons(p.Pending()[0]), (std::vector<std::string>{"yes", "no"}));
  EXPECT_EQ(p.Answer(p.Pending()[0].id, "ok", "", &reason), TUiPrompter::TAnswer::Invalid);
  EXPECT_EQ(p.Answer(p.Pending()[0].id, "yes", "", &reason), TUiPrompter::TAnswer::Accepted);
  box.join();
  EXPECT_EQ(answer, kIdYes);
  // A choice answers with the index; one out of range is refused.
  int32_t index = 9;
  bool chosen = false;
  std::thread choice([&] { chosen = p.InputChoice("c", "which?", &index, {"a", "b"}); });
  ASSERT_TRUE(WaitPending(p, 1));
  EXPECT_EQ(p.Pending()[0].index, 0);  // an index out of range preselects the first
  // Two choices allow the indexes 0 and 1, so 2 is the first one refused.
  EXPECT_EQ(p.Answer(p.Pending()[0].id, "ok", "2", &reason), TUiPrompter::TAnswer::Invalid);
  EXPECT_EQ(p.Answer(p.Pending()[0].id, "ok", "1", &reason), TUiPrompter::TAnswer::Accepted);
  choice.join();
  EXPECT_TRUE(chosen);
  EXPECT_EQ(index, 1);
  // A password is never shown as a preset; Cancel keeps the caller's value.
  std::string password = "old";
  // Starts as true so that the false checked below must come from the cancelled call.
  bool entered = true;
  std::thread pw([&] { entered = p.InputPassword("news.example", "Password:", &password); });
  ASSERT_TRUE(WaitPending(p, 1));
  EXPECT_EQ(p.Pending()[0].text, "");
  EXPECT_EQ(p.Answer(p.Pending()[0].id, "ok", "two\nlines", &reason), TUiPrompter::TAnswer::Invalid);
  EXPECT_EQ(p.Answer(p.Pending()[0].id, "cancel", "typed", &reason), TUiPrompter::TAnswer::Accepted);
  pw.join();
  EXPECT_FALSE(entered);
  EXPECT_EQ(password, "old");
}

TEST(UiPrompter, UnansweredQuestionsTimeOutAndCloseReleasesWaiters) {
  TUiPrompter p([] { return true; }, [] { return 1; });
  std::string text = "x";
  EXPECT_FALSE(p.InputText("c", "nobody answers", &text));  // after the one second: the headless Cancel
  EXPECT_TRUE(p.Pending().empty());

  // The 600 second limit is far longer than the test should take, so it is the close that releases
  // the waiting thread, with its headless answer.
  TUiPrompter q([] { return true; }, [] { return 600; });
  std::atomic<int> answer{0};
  std::thread asker([&] { answer = q.MessageBox("Tolvane", "quit?", kMbYesNo, kIdNo); });
  ASSERT_TRUE(WaitPending(q, 1));
  q.Close();
  asker.join();
  EXPECT_EQ(answer, kIdNo);
  EXPECT_EQ(q.MessageBox("Tolvane", "again?", kMbOkCancel, kIdCancel), kIdCancel);  // closed: at once
}

}  // namespace
}  // namespace tolvane

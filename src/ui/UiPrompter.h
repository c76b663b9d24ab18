#pragma once
// The prompt service's questions answered from the dashboard: while at least one page of a logged-in
// administrator is open, a question waits (in the asking thread) until a page answers it or the configured
// seconds pass; the first answer wins. A question nobody answers in time, and every question while no page is
// open or after Close, gets the headless answer (THeadlessPrompter). Answers are never logged here; a password
// answer never leaves the asking thread's result.
//
// Thread safety: every method may be called from any thread; the asking threads block, the answering ones
// (the HTTP server's) do not.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/Prompt.h"

namespace tolvane {

enum class TUiQuestionKind { Text, Password, Number, Choice, Message };

struct TUiQuestion {
  uint64_t id = 0;
  TUiQuestionKind kind = TUiQuestionKind::Text;
  std::string caption, prompt;
  std::string text;                // preset text (never for a password), or the message
  std::vector<std::string> items;  // Choice
  int32_t number = 0, minimum = 0, maximum = 0, index = 0;
  unsigned flags = 0;              // Message: the message box flags
};

// The buttons of a question: "ok"/"cancel" for inputs; for a message box those of its flags.
std::vector<std::string> QuestionButtons(const TUiQuestion& q);

class TUiPrompter : public TPrompter {
 public:
  // `pageOpen`: whether a page that can answer is open; `seconds`: how long a question waits.
  TUiPrompter(std::function<bool()> pageOpen, std::function<int()> seconds);

  bool InputText(const std::string& caption, const std::string& prompt, std::string* text) override;
  bool InputPassword(const std::string& caption, const std::string& prompt, std::string* text) override;
  bool InputNumber(const std::string& caption, const std::string& prompt, int32_t* number, int32_t minimum,
                   int32_t maximum) override;
  bool InputChoice(const std::string& caption, const std::string& prompt, int32_t* index,
                   const std::vector<std::string>& items) override;
  int MessageBox(const std::string& caption, const std::string& text, unsigned flags, int unattended) override;

  std::vector<TUiQuestion> Pending();
  // Bumped by every new, answered or dropped question.
  uint64_t Version();
  // Called (outside the lock) after each change.
  void OnChange(std::function<void()> handler);

  enum class TAnswer { Accepted, Gone, Invalid };
  // `button` one of QuestionButtons; `value` the text, number or item index. Invalid (with the reason) leaves
  // the question waiting; Gone: answered or dropped already.
  TAnswer Answer(uint64_t id, const std::string& button, const std::string& value, std::string* reason);

  // Every waiting and later question gets the headless answer at once.
  void Close();

 private:
  struct TWaiting {
    TUiQuestion q;
    bool done = false, confirmed = false;
    std::string text;
    int32_t number = 0;
    int button = 0;
  };
  // Waits for an answer; null when the question is to get the headless answer.
  std::shared_ptr<TWaiting> Ask(TUiQuestion q);
  void Changed();

  std::function<bool()> pageOpen_;
  std::function<int()> seconds_;
  std::function<void()> onChange_;
  THeadlessPrompter headless_;
  std::mutex mutex_;
  std::condition_variable answered_;
  std::vector<std::shared_ptr<TWaiting>> waiting_;  // guarded by mutex_
  uint64_t nextId_ = 1, version_ = 0;                // guarded by mutex_
  bool closed_ = false;                              // guarded by mutex_
};

}  // namespace tolvane

#pragma once
// The prompt service: every question to the user (the input dialogs for a text, a password, a number or a
// choice, and message boxes) goes through the one installed TPrompter, from any thread.
//
// Without an attached user interface the built-in prompter answers at once: input questions are cancelled,
// a message box answers with the answer its caller names for that case (the script "msgbox" OK, the close
// question about a non-empty outbox Yes, "Hangup?" No); each such answer is logged, a password never.
// A user interface (or a test) installs its own prompter with SetPrompter.
//
// Thread safety: the free functions may be called from any thread; they call the prompter installed at that
// moment. A prompter must itself be callable from any thread and must outlive its installation.
// Never ask from a worker while the main thread waits for that worker: an interactive prompter answers in the
// main thread, so both would wait for each other.
#include <cstdint>
#include <string>
#include <vector>

namespace tolvane {

// Windows-compatible message box codes, as scripts pass and receive them.
inline constexpr unsigned kMbOk = 0x00, kMbOkCancel = 0x01, kMbYesNoCancel = 0x03, kMbYesNo = 0x04;
inline constexpr int kIdOk = 1, kIdCancel = 2, kIdYes = 6, kIdNo = 7;

class TPrompter {
 public:
  virtual ~TPrompter() = default;
  // Each returns true when the user confirmed (OK) and false on Cancel or closing; only then is the in/out
  // value changed.
  virtual bool InputText(const std::string& caption, const std::string& prompt, std::string* text) = 0;
  virtual bool InputPassword(const std::string& caption, const std::string& prompt, std::string* text) = 0;
  virtual bool InputNumber(const std::string& caption, const std::string& prompt, int32_t* number, int32_t minimum,
                           int32_t maximum) = 0;
  virtual bool InputChoice(const std::string& caption, const std::string& prompt, int32_t* index,
                           const std::vector<std::string>& items) = 0;
  // `flags` are the Windows message box flags; the result is the button code pressed. `unattended` is the
  // answer wanted when nobody can be asked.
  virtual int MessageBox(const std::string& caption, const std::string& text, unsigned flags, int unattended) = 0;
};

// The prompter used when no user interface is attached: cancels every input, answers message boxes with
// their `unattended` code, logs each answer at Info.
class THeadlessPrompter : public TPrompter {
 public:
  bool InputText(const std::string& caption, const std::string& prompt, std::string* text) override;
  bool InputPassword(const std::string& caption, const std::string& prompt, std::string* text) override;
  bool InputNumber(const std::string& caption, const std::string& prompt, int32_t* number, int32_t minimum,
                   int32_t maximum) override;
  bool InputChoice(const std::string& caption, const std::string& prompt, int32_t* index,
                   const std::vector<std::string>& items) override;
  int MessageBox(const std::string& caption, const std::string& text, unsigned flags, int unattended) override;
};

// Installs `prompter` (nullptr restores the headless one); returns the one installed before. The caller keeps
// ownership.
TPrompter* SetPrompter(TPrompter* prompter);

bool InputText(const std::string& caption, const std::string& prompt, std::string* text);
bool InputPassword(const std::string& caption, const std::string& prompt, std::string* text);
// Defaults: the whole 32-bit range.
bool InputNumber(const std::string& caption, const std::string& prompt, int32_t* number, int32_t minimum = INT32_MIN,
                 int32_t maximum = INT32_MAX);
// An index out of range preselects item 0.
bool InputChoice(const std::string& caption, const std::string& prompt, int32_t* index,
                 const std::vector<std::string>& items);
int MessageBox(const std::string& caption, const std::string& text, unsigned flags, int unattended);

}  // namespace tolvane

/*
 * Routes each question to the one installed prompter and holds the built-in one that answers when
 * nobody can be asked. The free functions fetch the prompter through Current and pass their
 * arguments on unchanged. Until SetPrompter installs another, that is the static gHeadless, which
 * logs the question and then cancels it or returns the caller's unattended code.
 */
#include "core/Prompt.h"

#include <atomic>

#include "core/Log.h"

namespace tolvane {

namespace {

THeadlessPrompter gHeadless;
// Never null: it starts at gHeadless and SetPrompter turns nullptr back into that address, so
// Current dereferences it unchecked.
std::atomic<TPrompter*> gPrompter{&gHeadless};  // publishes the installed prompter

TPrompter& Current() { return *gPrompter.load(); }

// Has no parameter for the value, so what the caller preset cannot reach the log.
void LogCancelled(const char* kind, const std::string& caption, const std::string& prompt) {
  Log(kLogInfo,
      std::string("Prompt (no user interface): ") + kind + " \"" + caption + "\" / \"" + prompt + "\" answered Cancel");
}

// Serves the log text only; a code outside these four shows as "?" but is still returned to the
// caller.
const char* ButtonName(int id) {
  switch (id) {
    case kIdOk:
      return "OK";
    case kIdCancel:
      return "Cancel";
    case kIdYes:
      return "Yes";
    case kIdNo:
      return "No";
    default:
      return "?";
  }
}

}  // namespace

bool THeadlessPrompter::InputText(const std::string& caption, const std::string& prompt, std::string*) {
  LogCancelled("InputText", caption, prompt);
  return false;
}

bool THeadlessPrompter::InputPassword(const std::string& caption, const std::string& prompt, std::string*) {
  LogCancelled("InputPassword", caption, prompt);
  return false;
}

bool THeadlessPrompter::InputNumber(const std::string& caption, const std::string& prompt, int32_t*, int32_t, int32_t) {
  LogCancelled("InputNumber", caption, prompt);
  return false;
}

bool THeadlessPrompter::InputChoice(const std::string& caption, const std::string& prompt, int32_t*,
                                    const std::vector<std::string>&) {
  LogCancelled("InputChoice", caption, prompt);
  return false;
}

int THeadlessPrompter::MessageBox(const std::string& caption, const std::string& text, unsigned, int unattended) {
  Log(kLogInfo, "Prompt (no user interface): \"" + caption + "\": " + text + " -> " + ButtonName(unattended));
  return unattended;
}

// The exchange swaps and returns the old pointer in one step, so a caller can hand it back later
// to restore it. A question begun before the swap still runs in the old prompter.
TPrompter* SetPrompter(TPrompter* prompter) { return gPrompter.exchange(prompter ? prompter : &gHeadless); }

bool InputText(const std::string& caption, const std::string& prompt, std::string* text) {
  return Current().InputText(caption, prompt, text);
}

bool InputPassword(const std::string& caption, const std::string& prompt, std::string* text) {
  return Current().InputPassword(caption, prompt, text);
}

bool InputNumber(const std::string& caption, const std::string& prompt, int32_t* number, int32_t minimum,
                 int32_t maximum) {
  return Current().InputNumber(caption, prompt, number, minimum, maximum);
}

bool InputChoice(const std::string& caption, const std::string& prompt, int32_t* index,
                 const std::vector<std::string>& items) {
  return Current().InputChoice(caption, prompt, index, items);
}

int MessageBox(const std::string& caption, const std::string& text, unsigned flags, int unattended) {
  return Current().MessageBox(caption, text, flags, unattended);
}

}  // namespace tolvane

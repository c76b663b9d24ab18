/*
 * Lets a blocked thread get its answer from another thread: the asker queues a shared record and
 * sleeps on a condition variable, and the answering side checks the reply, fills in the record,
 * removes it from the queue and wakes the sleepers. One mutex guards the queue, the version
 * counter and the closed flag, while the callbacks run outside it. Whoever takes a record out of
 * the queue decides its outcome, so an answer and a timeout cannot both win. When no answer comes,
 * the input methods fall back to the headless prompter with the caller's own arguments.
 */
#include "ui/UiPrompter.h"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "core/Log.h"

namespace tolvane {

namespace {

// Accepts a whole decimal number with optional spaces around it: " 42 " gives 42, while "", "4x",
// "+4" and values beyond 64 bits fail.
bool ParseInt(const std::string& s, int64_t* v) {
  const char* b = s.data();
  const char* e = b + s.size();
  while (b < e && *b == ' ') ++b;
  while (e > b && e[-1] == ' ') --e;
  auto [end, ec] = std::from_chars(b, e, *v);
  return b != e && ec == std::errc() && end == e;
}

// Answer checks the name against QuestionButtons first, so the 0 for an unknown name is never
// stored from there.
int ButtonCode(const std::string& b) {
  if (b == "ok") return kIdOk;
  if (b == "cancel") return kIdCancel;
  if (b == "yes") return kIdYes;
  if (b == "no") return kIdNo;
  return 0;
}

}  // namespace

std::vector<std::string> QuestionButtons(const TUiQuestion& q) {
  if (q.kind != TUiQuestionKind::Message) return {"ok", "cancel"};
  // Only the low four bits select the button set; the other flag bits do not affect it. A set not
  // listed here gets a single "ok".
  switch (q.flags & 0x0F) {
    case kMbOkCancel:
      return {"ok", "cancel"};
    case kMbYesNoCancel:
      return {"yes", "no", "cancel"};
    case kMbYesNo:
      return {"yes", "no"};
    default:
      return {"ok"};
  }
}

TUiPrompter::TUiPrompter(std::function<bool()> pageOpen, std::function<int()> seconds)
    : pageOpen_(std::move(pageOpen)), seconds_(std::move(seconds)) {}

void TUiPrompter::OnChange(std::function<void()> handler) {
  std::lock_guard<std::mutex> guard(mutex_);
  onChange_ = std::move(handler);
}

void TUiPrompter::Changed() {
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Copied under the lock and called after it is released, because the handler may take locks of
    // its own and may call back into this object.
    handler = onChange_;
  }
  if (handler) handler();
}

std::shared_ptr<TUiPrompter::TWaiting> TUiPrompter::Ask(TUiQuestion q) {
  // Both callbacks run before the lock is taken. Without an open page the caller falls back at
  // once instead of waiting.
  if (!pageOpen_()) return nullptr;
  // Read anew for each question; a setting of 0 or less still waits one second.
  const int seconds = std::max(1, seconds_());
  auto w = std::make_shared<TWaiting>();
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (closed_) return nullptr;
    // Ids start at 1 and are not reused, so 0 never matches a question.
    q.id = nextId_++;
    w->q = std::move(q);
    waiting_.push_back(w);
    ++version_;
  }
  Changed();
  bool answered = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // Every waiter is woken by any answer, so each tests its own record. The predicate is tested
    // once more at the timeout, so an answer that arrived just then still counts. Waking through
    // closed_ alone leaves done false and counts as unanswered.
    answered = answered_.wait_for(lock, std::chrono::seconds(seconds), [&] { return w->done || closed_; }) &&
               w->done;
    if (!answered) {
      w->done = true;
      // Removed under the same lock that found it unanswered, so a late Answer gets Gone. After
      // Close the list is already empty and this does nothing.
      waiting_.erase(std::remove(waiting_.begin(), waiting_.end(), w), waiting_.end());
      ++version_;
    }
  }
  // The record has left the list by now, so the caller can read it without the lock.
  if (answered) return w;
  Changed();
  Log(kLogInfo, "Prompt \"" + w->q.caption + "\": no answer from the dashboard within " + std::to_string(seconds) +
                    " s");
  return nullptr;
}

bool TUiPrompter::InputText(const std::string& caption, const std::string& prompt, std::string* text) {
  TUiQuestion q;
  q.kind = TUiQuestionKind::Text;
  q.caption = caption;
  q.prompt = prompt;
  q.text = *text;
  auto w = Ask(std::move(q));
  if (!w) return headless_.InputText(caption, prompt, text);
  // Cancel leaves the caller's text as it was.
  if (w->confirmed) *text = w->text;
  return w->confirmed;
}

bool TUiPrompter::InputPassword(const std::string& caption, const std::string& prompt, std::string* text) {
  TUiQuestion q;
  q.kind = TUiQuestionKind::Password;
  q.caption = caption;
  q.prompt = prompt;
  // The preset in *text is not copied into the question, so Pending cannot hand it to a page.
  auto w = Ask(std::move(q));
  if (!w) return headless_.InputPassword(caption, prompt, text);
  if (w->confirmed) *text = w->text;
  return w->confirmed;
}

bool TUiPrompter::InputNumber(const std::string& caption, const std::string& prompt, int32_t* number,
                              int32_t minimum, int32_t maximum) {
  TUiQuestion q;
  q.kind = TUiQuestionKind::Number;
  q.caption = caption;
  q.prompt = prompt;
  q.number = *number;
  q.minimum = minimum;
  q.maximum = maximum;
  auto w = Ask(std::move(q));
  if (!w) return headless_.InputNumber(caption, prompt, number, minimum, maximum);
  if (w->confirmed) *number = w->number;
  return w->confirmed;
}

bool TUiPrompter::InputChoice(const std::string& caption, const std::string& prompt, int32_t* index,
                              const std::vector<std::string>& items) {
  TUiQuestion q;
  q.kind = TUiQuestionKind::Choice;
  q.caption = caption;
  q.prompt = prompt;
  q.items = items;
  // A preset outside the list selects the first entry: -1 with three items becomes 0.
  q.index = *index >= 0 && static_cast<size_t>(*index) < items.size() ? *index : 0;
  auto w = Ask(std::move(q));
  if (!w) return headless_.InputChoice(caption, prompt, index, items);
  // The chosen index comes back in number; q.index is only the preset.
  if (w->confirmed) *index = w->number;
  return w->confirmed;
}

int TUiPrompter::MessageBox(const std::string& caption, const std::string& text, unsigned flags, int unattended) {
  TUiQuestion q;
  q.kind = TUiQuestionKind::Message;
  q.caption = caption;
  q.text = text;
  q.flags = flags;
  auto w = Ask(std::move(q));
  if (!w) return headless_.MessageBox(caption, text, flags, unattended);
  // Here the button code is the result; confirmed is true for "ok" only, so it would not tell
  // "yes" from "no".
  return w->button;
}

std::vector<TUiQuestion> TUiPrompter::Pending() {
  std::lock_guard<std::mutex> guard(mutex_);
  std::vector<TUiQuestion> out;
  for (const auto& w : waiting_) out.push_back(w->q);
  return out;
}

uint64_t TUiPrompter::Version() {
  std::lock_guard<std::mutex> guard(mutex_);
  return version_;
}

TUiPrompter::TAnswer TUiPrompter::Answer(uint64_t id, const std::string& button, const std::string& value,
                                         std::string* reason) {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Only unanswered questions are in the list, so the first valid answer makes later ones Gone.
    auto it = std::find_if(waiting_.begin(), waiting_.end(), [id](const auto& w) { return w->q.id == id; });
    if (it == waiting_.end()) {
      *reason = "This question has been answered already or is no longer asked.";
      return TAnswer::Gone;
    }
    TWaiting& w = **it;
    const std::vector<std::string> buttons = QuestionButtons(w.q);
    if (std::find(buttons.begin(), buttons.end(), button) == buttons.end()) {
      *reason = "Unknown button.";
      return TAnswer::Invalid;
    }
    // These may be set although the value is then refused. That is harmless, since the asker reads
    // them only once done is set, and the next attempt overwrites them.
    w.button = ButtonCode(button);
    w.confirmed = button == "ok";
    if (w.confirmed) {
      int64_t v = 0;
      switch (w.q.kind) {
        case TUiQuestionKind::Text:
        case TUiQuestionKind::Password:
          // The explicit length 3 makes the NUL part of the searched set; without it the literal
          // would end before it.
          if (value.size() > 4096 || value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
            *reason = "The text must be a single line of at most 4096 characters.";
            return TAnswer::Invalid;
          }
          w.text = value;
          break;
        case TUiQuestionKind::Number:
          // Compared as 64-bit before narrowing, so 3000000000 is refused as too large instead of
          // wrapping into the range.
          if (!ParseInt(value, &v) || v < w.q.minimum || v > w.q.maximum) {
            *reason = "Enter a whole number from " + std::to_string(w.q.minimum) + " to " +
                      std::to_string(w.q.maximum) + ".";
            return TAnswer::Invalid;
          }
          w.number = static_cast<int32_t>(v);
          break;
        case TUiQuestionKind::Choice:
          if (!ParseInt(value, &v) || v < 0 || static_cast<size_t>(v) >= w.q.items.size()) {
            *reason = "Choose one of the entries.";
            return TAnswer::Invalid;
          }
          w.number = static_cast<int32_t>(v);
          break;
        case TUiQuestionKind::Message:
          break;
      }
    }
    // Set last, after the value has passed its check, because this is what releases the asker.
    w.done = true;
    waiting_.erase(it);
    ++version_;
  }
  answered_.notify_all();
  Changed();
  return TAnswer::Accepted;
}

void TUiPrompter::Close() {
  {
    std::lock_guard<std::mutex> guard(mutex_);
    // Stays set, so later questions return from Ask at once. Each released asker reports its own
    // change through Changed.
    closed_ = true;
    waiting_.clear();
    ++version_;
  }
  answered_.notify_all();
}

}  // namespace tolvane

#include "script/TscLists.h"

#include <algorithm>
#include <stdexcept>

#include "core/Settings.h"
#include "core/TextLines.h"
#include "core/Utils.h"
#include "script/TscScript.h"
#include "script/TscValue.h"

namespace tolvane {

namespace {

// Ordering ignoring ASCII case: <0, 0, >0.
int CompareNoCase(std::string_view a, std::string_view b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    // Folding goes to lower case, which places "_" (95) before the letters. Bytes are compared
    // unsigned, so those above 127 come after ASCII.
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return x < y ? -1 : 1;
  }
  // With an equal common part the shorter string comes first: "ab" before "ABC".
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

[[noreturn]] void IndexError(int index) {
  throw std::runtime_error("List index out of bounds (" + std::to_string(index) + ")");
}

void RequireUnsorted(const TTscList& l) {
  if (l.sorted) throw std::runtime_error("Operation not allowed on sorted list");
}

// A script cannot make the daemon take more than the bound of "script.list.maxitems" entries for one list.
void RequireRoom(size_t count) {
  const int32_t max = Settings.scriptListMaxItems;
  if (count > static_cast<size_t>(max < 0 ? 0 : max))
    throw std::length_error("List too large (more than " + std::to_string(max) + " entries, script.list.maxitems)");
}

}  // namespace

int TTscList::Add(std::string s) {
  RequireRoom(entries.size() + 1);
  if (!sorted) {
    entries.emplace_back(std::move(s), 0);
    return Count() - 1;
  }
  auto it = std::lower_bound(entries.begin(), entries.end(), s,
                             [](const auto& e, const std::string& v) { return CompareNoCase(e.first, v) < 0; });
  if (!duplicates && it != entries.end() && CompareNoCase(it->first, s) == 0)
    return static_cast<int>(it - entries.begin());
  if (duplicates)  // after the equal ones, so equal entries keep their order of addition
    while (it != entries.end() && CompareNoCase(it->first, s) == 0) ++it;
  it = entries.insert(it, {std::move(s), 0});
  return static_cast<int>(it - entries.begin());
}

void TTscList::Set(int index, std::string s) {
  RequireUnsorted(*this);
  if (index < 0 || index >= Count()) IndexError(index);
  entries[index].first = std::move(s);
}

void TTscList::Insert(int index, std::string s) {
  RequireUnsorted(*this);
  if (index < 0 || index > Count()) IndexError(index);
  RequireRoom(entries.size() + 1);
  entries.insert(entries.begin() + index, {std::move(s), 0});
}

void TTscList::Delete(int index) {
  // No sorted check: removing an entry cannot break the order.
  if (index < 0 || index >= Count()) IndexError(index);
  entries.erase(entries.begin() + index);
}

void TTscList::Grow(int count) {
  if (count <= Count()) return;
  RequireUnsorted(*this);
  RequireRoom(static_cast<size_t>(count));
  entries.resize(static_cast<size_t>(count));
}

void TTscList::Sort() {
  // Tags move with their strings. The sorted flag is not set, so later additions to an unsorted
  // list still append.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return CompareNoCase(a.first, b.first) < 0; });
}

int TTscList::IndexOf(std::string_view s) const {
  for (int i = 0; i < Count(); ++i)
    if (CompareNoCase(entries[i].first, s) == 0) return i;
  return -1;
}

namespace {
int KeyIndex(const TTscList& l, std::string_view name) {
  for (int i = 0; i < l.Count(); ++i) {
    const std::string& e = l.entries[i].first;
    // The name ends at the first "=": a=b=c has the name a and the value b=c. Entries without "="
    // are passed over.
    const size_t eq = e.find('=');
    if (eq != std::string::npos && SameText(std::string_view(e).substr(0, eq), name)) return i;
  }
  return -1;
}
}  // namespace

std::string TTscList::GetKey(std::string_view name) const {
  const int i = KeyIndex(*this, name);
  return i < 0 ? std::string() : entries[i].first.substr(entries[i].first.find('=') + 1);
}

void TTscList::SetKey(std::string_view name, std::string_view value) {
  std::string entry = std::string(name) + "=" + std::string(value);
  const int i = KeyIndex(*this, name);
  if (i < 0) {
    Add(std::move(entry));
  } else if (!sorted) {
    // Only the string is replaced, so the tag survives.
    entries[i].first = std::move(entry);
  } else {
    // The new value may belong elsewhere in the order, so the entry is removed and added again,
    // which resets its tag to 0.
    entries.erase(entries.begin() + i);
    Add(std::move(entry));
  }
}

void TTscList::SetText(std::string_view text) {
  entries.clear();
  for (std::string& line : SplitAnyEndLines(text)) Add(std::move(line));
}

std::string TTscList::GetText() const {
  size_t size = 0;
  for (const auto& e : entries) size += e.first.size() + 2;
  if (size > kTscMaxText) TscTextTooLong();
  std::string out;
  out.reserve(size);
  for (const auto& e : entries) out.append(e.first).append("\r\n");
  return out;
}

std::vector<std::string> TTscList::Strings() const {
  std::vector<std::string> out;
  out.reserve(entries.size());
  for (const auto& e : entries) out.push_back(e.first);
  return out;
}

void TTscLists::Clear() {
  for (auto& s : slots_) s.reset();
  // The old handle must not survive, since a later allocation may reuse its slot.
  paramHandle = -1;
}

int TTscLists::Alloc(bool sorted, bool duplicates) {
  for (int h = 0; h < kMaxLists; ++h) {
    if (slots_[h]) continue;
    slots_[h] = std::make_unique<TTscList>();
    slots_[h]->sorted = sorted;
    slots_[h]->duplicates = duplicates;
    return h;
  }
  Report(kTscErrTooManyLists, "Too many lists (max. 99)!");
  return -1;
}

bool TTscLists::Free(int handle) {
  // Also covers a handle out of range or already freed; false is returned without a report.
  if (!Get(handle)) return false;
  slots_[handle].reset();
  return true;
}

// The range test must come first, as the slot array itself does not check its index.
TTscList* TTscLists::Get(int handle) { return handle >= 0 && handle < kMaxLists ? slots_[handle].get() : nullptr; }

TTscList* TTscLists::Checked(int handle) {
  TTscList* l = Get(handle);
  if (!l) Report(kTscErrHandle, "Invalid list-handle: " + std::to_string(handle));
  return l;
}

std::vector<int> TTscLists::Handles() const {
  std::vector<int> out;
  for (int h = 0; h < kMaxLists; ++h)
    if (slots_[h]) out.push_back(h);
  return out;
}

int TTscLists::AllocatedCount() const { return static_cast<int>(Handles().size()); }

}  // namespace tolvane

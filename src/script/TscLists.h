#pragma once
// The string lists of a script run: a table of at most 100 lists indexed by handle (0 to 99). A freed handle
// leaves an empty slot that the next allocation reuses, lowest first. Each entry is a string with an attached
// integer (the tag); a sorted list keeps its entries in order and either accepts or ignores duplicates.
// Entries compare ignoring ASCII case.
// Operations that are runtime failures (an index out of range, changing an entry of a sorted list) raise
// std::runtime_error; the engine turns that into its "Exception: " error.
// Not thread-safe: belongs to one engine.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "script/TscObject.h"

namespace tolvane {

struct TTscList {
  std::vector<std::pair<std::string, int32_t>> entries;
  bool sorted = false;
  bool duplicates = true;

  int Count() const { return static_cast<int>(entries.size()); }
  // Appends, or inserts in order in a sorted list; the new entry's index (a duplicate ignored by a sorted
  // list gives the index of the entry already there).
  int Add(std::string s);
  // REQUIRES for these: the list is not sorted (raises otherwise); the index is checked and raises.
  void Set(int index, std::string s);
  void Insert(int index, std::string s);
  void Delete(int index);
  // Appends empty entries until the list has `count` entries (raises on a sorted list when it must grow).
  void Grow(int count);
  void Sort();
  int IndexOf(std::string_view s) const;
  // The value of the entry "name=value" (names compared ignoring case); "" when absent.
  std::string GetKey(std::string_view name) const;
  void SetKey(std::string_view name, std::string_view value);
  void SetText(std::string_view text);
  std::string GetText() const;
  std::vector<std::string> Strings() const;
};

class TTscLists : public TTscObject {
 public:
  static constexpr int kMaxLists = 100;

  explicit TTscLists(TTscEngine* engine) : TTscObject(engine, "TTscLists") {}

  void Clear();
  // The new handle, or -1 (and error 12) when all slots are taken.
  int Alloc(bool sorted, bool duplicates);
  bool Free(int handle);
  // Null when the handle is not an allocated list.
  TTscList* Get(int handle);
  // As Get, but reports "Invalid list-handle: " + handle (error 14) when it is none.
  TTscList* Checked(int handle);
  // The allocated handles, lowest first.
  std::vector<int> Handles() const;
  int AllocatedCount() const;

  int paramHandle = -1;   // the parameter list of the run
  std::string paramText;  // the text loaded into it

 private:
  std::array<std::unique_ptr<TTscList>, kMaxLists> slots_;
};

}  // namespace tolvane

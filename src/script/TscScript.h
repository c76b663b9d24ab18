#pragma once
// The text store of a script run: the lines of the script and of every loaded module in load order, each
// with its 1-based line number in its own file and the index of its module. Module 0 is the main script
// (its file name without directory); every further module is named by its full path.
// Not thread-safe: belongs to one engine.
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

class TTscScript {
 public:
  void Clear();
  // Starts a module: the following AddLine calls belong to it, numbered from 1.
  void AddModule(const std::string& name);
  void AddLine(std::string text);
  void AddLines(const std::vector<std::string>& lines);

  int Count() const { return static_cast<int>(lines_.size()); }
  // "" for an index out of range.
  const std::string& Text(int index) const;
  // 0 for an index out of range.
  int LineNumber(int index) const;
  // "" for an index out of range.
  std::string ModuleName(int index) const;
  // Compared ignoring case.
  bool IsModuleLoaded(std::string_view name) const;

 private:
  struct TLine {
    std::string text;
    int number;
    int module;
  };
  struct TModule {
    std::string name;
    int firstLine;
    int lineCounter;
  };
  std::vector<TLine> lines_;
  std::vector<TModule> modules_;
};

}  // namespace tolvane

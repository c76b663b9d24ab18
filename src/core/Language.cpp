#include "core/Language.h"

#include <map>
#include <memory>
#include <mutex>

#include "core/Globals.h"
#include "core/IniFile.h"
#include "core/TextLines.h"
#include "core/Utils.h"
#include "platform/FileSystem.h"

namespace tolvane {

namespace {

struct TLanguageState {
  std::string code = "en";
  bool cached = true;
  bool updateEnglish = false;
  std::string helpFile = "Tolvane.hlp";
  bool loaded = false;                       // cache filled for `code`
  std::map<std::string, std::string> texts;  // lower-case "section\nkey" -> value
  std::unique_ptr<TIniFile> file, english;   // uncached mode
};

std::mutex gLangMutex;
TLanguageState gLang;  // guarded by gLangMutex

void LoadCacheLocked() {
  gLang.texts.clear();
  gLang.loaded = true;
  std::string text;
  if (!platform::ReadFileText(LanguageFileName(gLang.code), &text)) return;
  std::string section;
  bool inSection = false;
  ForEachLfLine(text, [&](std::string_view line) {
    line = TrimView(line);
    if (line.empty() || line.front() == ';') return true;
    if (line.front() == '[' && line.back() == ']') {
      section = LowerCase(TrimView(line.substr(1, line.size() - 2)));
      inSection = true;
      return true;
    }
    const size_t eq = line.find('=');
    if (inSection && eq != std::string_view::npos)
      gLang.texts.emplace(section + "\n" + LowerCase(TrimView(line.substr(0, eq))),
                          std::string(TrimView(line.substr(eq + 1))));
    return true;
  });
}

std::string ReplaceLineBreaks(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // "^m" or "^M" becomes CR LF; a "^" before another character or at the end stays.
    if (s[i] == '^' && i + 1 < s.size() && (s[i + 1] == 'm' || s[i + 1] == 'M')) {
      out += "\r\n";
      ++i;
    } else {
      out += s[i];
    }
  }
  return out;
}

}  // namespace

std::string LanguageFileName(const std::string& code) { return MainDir + "tolvane_" + code + ".dat"; }

void SetLanguage(const std::string& code, bool cached, bool updateEnglish) {
  std::lock_guard<std::mutex> guard(gLangMutex);
  gLang.code = code.empty() ? "en" : code;
  gLang.cached = cached;
  gLang.updateEnglish = updateEnglish;
  gLang.loaded = false;
  gLang.texts.clear();
  gLang.file.reset();
  gLang.english.reset();
  gLang.helpFile = TIniFile(LanguageFileName(gLang.code)).ReadString("Init", "Helpfile", "Tolvane.hlp");
}

void SetupLanguage() {
  TIniFile ini(MainDir + "Tolvane.ini");
  std::string code = ini.ReadString("Setup", "Language", "");
  // Compared as text: just "1" turns the option on, any other value turns it off.
  const bool cached = ini.ReadString("Setup", "Language.cached", "1") == "1";
  const bool updateEnglish = ini.ReadString("Setup", "Language.Update.en.dat", "0") == "1";
  if (code.empty() || !platform::FileExists(LanguageFileName(code))) {
    code = "en";
    if (!platform::FileExists(LanguageFileName("en"))) {
      TIniFile(LanguageFileName("en")).WriteString("Init", "Language", "English");
    }
    // Without a user interface the language chooser is not shown; "en" stays.
  }
  SetLanguage(code, cached, updateEnglish);
}

std::string LanguageCode() {
  std::lock_guard<std::mutex> guard(gLangMutex);
  return gLang.code;
}

std::string HelpFile() {
  std::lock_guard<std::mutex> guard(gLangMutex);
  return gLang.helpFile;
}

// A run of other characters becomes one separator, chosen by the first of them, and none is left
// at either end: "Error: no file!" gives "Error.no_file". Bytes above 127 count as separators too.
std::string DeriveTextKey(std::string_view def) {
  std::string key;
  for (char c : def) {
    const unsigned char u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z')) {
      key += c;
    } else if (!key.empty() && key.back() != '_' && key.back() != '.') {
      key += c == ' ' ? '_' : '.';
    }
  }
  while (!key.empty() && (key.back() == '_' || key.back() == '.')) key.pop_back();
  return key;
}

std::string GetText(std::string_view section, std::string_view key, std::string_view def) {
  try {
    const std::string sec = std::string(section.empty() ? std::string_view("Global") : section) + "/Texte";
    const std::string k = key.empty() ? DeriveTextKey(def) : std::string(key);
    std::lock_guard<std::mutex> guard(gLangMutex);
    if (gLang.cached) {
      if (!gLang.loaded) LoadCacheLocked();
      auto it = gLang.texts.find(LowerCase(sec) + "\n" + LowerCase(k));
      return ReplaceLineBreaks(it == gLang.texts.end() ? std::string(def) : it->second);
    }
    // Without a main directory the code below would create the language file in the current
    // directory.
    if (MainDir.empty()) return ReplaceLineBreaks(std::string(def));
    if (!gLang.file) gLang.file = std::make_unique<TIniFile>(LanguageFileName(gLang.code));
    // Brings the English file into line with the texts in the code, writing only where they
    // differ.
    if (gLang.updateEnglish && gLang.code != "en") {
      if (!gLang.english) gLang.english = std::make_unique<TIniFile>(LanguageFileName("en"));
      if (gLang.english->ReadString(sec, k, "") != def) gLang.english->WriteString(sec, k, def);
    }
    // A text not yet in the file is added with its default, ready to be translated; the default is
    // returned whether or not the write succeeds.
    if (!gLang.file->ValueExists(sec, k)) {
      gLang.file->WriteString(sec, k, def);
      return ReplaceLineBreaks(std::string(def));
    }
    return ReplaceLineBreaks(gLang.file->ReadString(sec, k, def));
  } catch (...) {
    // An exception ends here: the caller gets the default, with any "^m" left in it.
    return std::string(def);
  }
}

}  // namespace tolvane

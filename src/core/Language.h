#pragma once
// Language texts: every message of the system is looked up by section and key in the active language file
// ("tolvane_" + code + ".dat" in MainDir), with the built-in English text as the default.
// Thread safety: GetText may be called from any thread; SetupLanguage and SetLanguage run in the main thread.
#include <string>
#include <string_view>

namespace tolvane {

// Reads "Language", "Language.cached" and "Language.Update.en.dat" from "Tolvane.ini", falls back to "en"
// (creating the English file when missing) and reads the help file name. Run once at start.
void SetupLanguage();
// Makes `code` the active language and drops the cached texts.
void SetLanguage(const std::string& code, bool cached, bool updateEnglish);
std::string LanguageCode();
std::string LanguageFileName(const std::string& code);  // MainDir + "tolvane_" + code + ".dat"
std::string HelpFile();

// The key derived from a default text when the caller passes an empty key ("Connection lost" -> "Connection_lost").
std::string DeriveTextKey(std::string_view def);

// The text of the active language for section + "/Texte" and key, else the default; "^m" becomes CR LF.
// An empty section is "Global"; an empty key is derived from the default.
std::string GetText(std::string_view section, std::string_view key, std::string_view def);

}  // namespace tolvane

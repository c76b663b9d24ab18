// Prints the manual page tolvane.ini(5): the template given as the first argument with its line
// ".\" SETTINGS TABLE"
// replaced by every row of the settings table, so the page lists exactly the keys the program reads.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "core/Settings.h"

namespace {

using tolvane::TSettingKey;
using tolvane::TSettingsPart;
using tolvane::TSettingType;
using tolvane::TSettingUse;

// Text for roff: backslashes escaped, a leading "." or "'" kept from being a request.
std::string Roff(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\')
      out += "\\e";
    else if (c == '-')
      out += "\\-";
    else
      out += c;
  }
  if (!out.empty() && (out[0] == '.' || out[0] == '\'')) out.insert(0, "\\&");
  return out;
}

const char* TypeName(TSettingType t) {
  switch (t) {
    case TSettingType::Integer:
      return "integer";
    case TSettingType::Boolean:
      return "boolean";
    case TSettingType::Text:
      return "text";
    case TSettingType::Mask:
      return "hexadecimal mask";
  }
  return "?";
}

const char* PartName(TSettingsPart p) {
  switch (p) {
    case TSettingsPart::General:
      return "General";
    case TSettingsPart::News:
      return "News";
    case TSettingsPart::Mail:
      return "Mail";
    case TSettingsPart::Local:
      return "Local";
    default:
      return "All";
  }
}

void PrintKeys() {
  TSettingsPart part = TSettingsPart::All;
  for (const TSettingKey& row : tolvane::SettingKeys()) {
    if (row.part != part) {
      part = row.part;
      std::printf(".SS %s\n", PartName(part));
    }
    std::string line = std::string(TypeName(row.type)) + ", default ";
    const std::string def = row.DefaultText();
    line += def.empty() ? "empty" : row.type == TSettingType::Text && row.text == nullptr ? def : "\"" + def + "\"";
    if (row.type == TSettingType::Integer && row.Bounded())
      line += ", " + (row.min == INT32_MIN ? std::string("any") : std::to_string(row.min)) + " to " +
              (row.max == INT32_MAX ? std::string("any") : std::to_string(row.max));
    if (row.use == TSettingUse::FirstLoad) line += "; read at start only";
    if (row.use == TSettingUse::AtUse) line += "; read whenever it is used";
    std::printf(".TP\n.B %s\n%s.\n.br\n%s.\n", Roff(row.key).c_str(), Roff(line).c_str(), Roff(row.meaning).c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tolvane-ini-man TEMPLATE\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "tolvane-ini-man: cannot read %s\n", argv[1]);
    return 1;
  }
  for (std::string line; std::getline(in, line);) {
    if (line == ".\\\" SETTINGS TABLE")
      PrintKeys();
    else
      std::printf("%s\n", line.c_str());
  }
  return std::ferror(stdout) ? 1 : 0;
}

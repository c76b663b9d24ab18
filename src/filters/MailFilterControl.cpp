/*
 * Answers the control socket's mail filter check. The method table's lambda unpacks the
 * parameters, passes them to CheckMailFilters and turns the result into a JSON object. Each call
 * builds its own filter object from the filter file.
 */
#include "filters/MailFilterControl.h"

#include "core/Encodings.h"
#include "core/Globals.h"

namespace tolvane {

using nlohmann::json;

TMailFilterResult CheckMailFilters(std::string_view section, std::string_view mailText, std::string_view account,
                                   std::string* activeLines, bool* needsTop) {
  TFiltersMail filters(MainDir + std::string(kMailFilterFileName));
  filters.SelectSections(section.empty() ? std::string_view("*") : section);
  *activeLines = filters.ActiveLinesText();
  *needsTop = filters.NeedsTop();
  TMailFilterResult result;
  // The full mail length is passed along with the text, for the size the filters see.
  filters.FilterMail(FilterHeaderText(mailText, static_cast<int64_t>(mailText.size())), account, &result);
  return result;
}

TControlMethods MailFilterControlMethods() {
  return {
      {"MailFilterTest",
       [](const json& p) {
         const std::string section = RpcTextParam(p, 0, "section");
         std::string mail = RpcTextParam(p, 1, "mail");
         // Parameters may come by position or by name, so presence is tested both ways before an
         // optional one is read.
         const bool hasAccount = (p.is_array() && p.size() > 2) || (p.is_object() && p.contains("account"));
         const std::string account = hasAccount ? RpcTextParam(p, 2, "account") : "";
         const bool hasBase64 = (p.is_array() && p.size() > 3) || (p.is_object() && p.contains("base64"));
         // Decoding comes before the check, so the size counts the decoded mail.
         if (hasBase64 && RpcIntParam(p, 3, "base64") != 0) mail = DecodeB64(mail);
         std::string lines;
         bool needsTop = false;
         const TMailFilterResult r = CheckMailFilters(section, mail, account, &lines, &needsTop);
         return json{{"accounts", r.accounts}, {"groups", r.groups},   {"notify", r.notify},   {"kill", r.kill},
                     {"ignore", r.ignore},     {"reasons", r.reasons}, {"needsTop", needsTop}, {"lines", lines}};
       }},
  };
}

}  // namespace tolvane

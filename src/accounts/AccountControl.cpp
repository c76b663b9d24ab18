/*
 * Turns the operator's account commands into calls on the process-wide accounts, and works out
 * whether the IP rules admit other computers. Each handler finds the accounts, takes their lock,
 * resolves the account parameter, and then makes the change. A refusal text from the accounts is
 * thrown as a control error, so a handler that returns has succeeded. The IP rule check stands
 * apart from this and uses neither the accounts nor their lock.
 */
#include "accounts/AccountControl.h"

#include <charconv>
#include <cstdint>
#include <memory>
#include <vector>

#include "accounts/Accounts.h"
#include "accounts/IPAccessCheck.h"

namespace tolvane {

using nlohmann::json;

namespace {

// The accounts pointer can be null, so every handler goes through here and answers with an error
// instead of dereferencing it.
TAccounts& Require() {
  if (!Accounts) throw TControlError(kRpcInternalError, "accounts not loaded");
  return *Accounts;
}

[[noreturn]] void Refuse(const std::string& text) { throw TControlError(kRpcAccountRefused, text); }

// An account by user name, else by decimal ID.
int32_t AccountParam(TAccounts& accounts, const json& params, size_t index, const char* name) {
  // A JSON integer can only be an ID, while a string is tried as a user name first. If an account
  // is named "12", the string "12" finds that account and the number 12 finds the one with ID 12.
  const json& v = RpcParam(params, index, name);
  std::string text;
  if (v.is_number_integer()) {
    text = v.dump();
  } else if (v.is_string()) {
    text = v.get<std::string>();
    const int32_t byName = accounts.UserIDOf(text);
    if (byName != -1) return byName;
  } else {
    throw TControlError(kRpcInvalidParams, std::string("parameter ") + name + " must name an account");
  }
  int32_t id = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  // The whole text must be a number that fits, so "12x" is refused rather than read as 12.
  if (ec == std::errc() && end == text.data() + text.size() && accounts.Exists(id)) return id;
  Refuse("No account " + text);
}

// Tells only the state, never the password. The cases match those of LoginID: a single space or
// the marker admits nobody, an empty password admits any.
std::string PasswordState(TAccounts& accounts, int32_t id) {
  const std::string stored = accounts.GetValue(id, "!Password");
  if (stored.empty()) return "none";
  if (stored == " " || stored == NoPasswordMarker()) return "locked";
  return "set";
}

}  // namespace

bool IPAccessAdmitsNonLoopback() {
  // The rules are ranges, so the answer is the same for every address between two range boundaries: testing
  // the first address of each such stretch (with 127.x.x.x made a stretch of its own) covers all addresses.
  const std::shared_ptr<const TIPAccessCheck> check = IPAccessCheck();
  const std::vector<TIPAccessCheck::TRule>& rules = check->Rules();
  std::vector<uint64_t> starts = {0, 0x7F000000u, 0x80000000u};
  for (const TIPAccessCheck::TRule& r : rules) {
    starts.push_back(r.from);
    starts.push_back(static_cast<uint64_t>(r.to) + 1);
  }
  for (uint64_t start : starts) {
    if (start > 0xFFFFFFFFu || (start >> 24) == 127) continue;
    const uint32_t a = static_cast<uint32_t>(start);
    // The first rule covering both service and address decides. If it denies, the search ends for
    // this service only, and an address that no rule covers counts as not admitted.
    for (uint16_t service : {kServiceNntp, kServicePop3, kServiceSmtp})
      for (const TIPAccessCheck::TRule& r : rules)
        if ((r.service & service) == service && r.from <= a && a <= r.to) {
          if (r.access != kAccessNone) return true;
          break;
        }
  }
  return false;
}

// The handlers hold the accounts lock from the lookup to the change, so the account found cannot
// disappear in between. The account methods lock it again, which works because the mutex is
// recursive.
TControlMethods AccountControlMethods() {
  TControlMethods methods;
  methods.emplace_back("AccountList", [](const json&) {
    TAccounts& accounts = Require();
    std::lock_guard<std::recursive_mutex> guard(AccountsLock);
    TAccounts::TIdList ids;
    accounts.SnapshotOfIDs(&ids);
    json list = json::array();
    for (const auto& [section, id] : ids) {
      json entry = {{"id", id}, {"Password", PasswordState(accounts, id)}};
      for (const char* key : {"Username", "Fullname", "NewsRead", "NewsPost", "Mailbox", "MailSend", "MailAddr"})
        entry[key] = accounts.GetValue(id, key);
      list.push_back(std::move(entry));
    }
    return list;
  });
  methods.emplace_back("AccountAdd", [](const json& p) {
    TAccounts& accounts = Require();
    std::lock_guard<std::recursive_mutex> guard(AccountsLock);
    const std::string name = RpcTextParam(p, 0, "name");
    int32_t model = 0;
    // Parameters may come as a list or by name, so the optional model is looked for in both forms.
    // Model 0 means that no rights are copied.
    if ((p.is_array() && p.size() > 1) || (p.is_object() && p.contains("model")))
      model = AccountParam(accounts, p, 1, "model");
    std::string refusal;
    const int32_t id = accounts.AddAccount(name, model, &refusal);
    if (id < 0) Refuse(refusal);
    return json(id);
  });
  methods.emplace_back("AccountSetPassword", [](const json& p) {
    TAccounts& accounts = Require();
    std::lock_guard<std::recursive_mutex> guard(AccountsLock);
    const int32_t id = AccountParam(accounts, p, 0, "account");
    // The "!" in the key makes SetValue scramble the text before it is written.
    if (!accounts.SetValue(id, "!Password", RpcTextParam(p, 1, "password")))
      Refuse("The accounts file could not be written");
    return json(true);
  });
  methods.emplace_back("AccountSetRight", [](const json& p) {
    TAccounts& accounts = Require();
    std::lock_guard<std::recursive_mutex> guard(AccountsLock);
    const int32_t id = AccountParam(accounts, p, 0, "account");
    std::string refusal;
    if (!accounts.SetRight(id, RpcTextParam(p, 1, "key"), RpcTextParam(p, 2, "value"), &refusal)) Refuse(refusal);
    return json(true);
  });
  methods.emplace_back("AccountDelete", [](const json& p) {
    TAccounts& accounts = Require();
    std::lock_guard<std::recursive_mutex> guard(AccountsLock);
    const int32_t id = AccountParam(accounts, p, 0, "account");
    std::string refusal;
    if (!accounts.RemoveAccount(id, &refusal)) Refuse(refusal);
    return json(true);
  });
  return methods;
}

}  // namespace tolvane

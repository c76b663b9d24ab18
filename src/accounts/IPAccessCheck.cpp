#include "accounts/IPAccessCheck.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "core/Globals.h"
#include "core/Log.h"
#include "core/TextLines.h"
#include "core/Utils.h"
#include "platform/FileSystem.h"
#include "platform/NetNames.h"

namespace tolvane {

namespace {

constexpr std::string_view kFileName = "IPAccess.hst";

// Order matters because the first match decides: the catch-all refusal has to stay last.
constexpr std::string_view kDefaultRules[] = {
    "ALL,NA,LOCAL,127.0.0.1",
    "ALL,RW,127.0.0.1",
    "ALL,RW,192.168.0.0,192.168.255.255",
    "ALL,NA,0.0.0.0,255.255.255.255",
};

constexpr uint32_t kLoopback = 0x7F000001;

// A decimal number with an optional sign; false for anything else (also on overflow).
bool ParseInt(std::string_view s, int64_t* out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // At most ten digits are accepted, so the sum below cannot overflow int64_t.
  if (s.empty() || s.size() > 10) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  // The negative side reaches one further: -2147483648 passes, 2147483648 does not.
  if (v > 2147483647 + static_cast<int64_t>(negative)) return false;
  *out = negative ? -v : v;
  return true;
}

bool ServiceMask(std::string_view word, uint16_t* mask) {
  struct TRow {
    std::string_view word;
    uint16_t mask;
  };
  static constexpr TRow kRows[] = {{"NNTP", kServiceNntp},
                                   {"POP3", kServicePop3},
                                   {"SMTP", kServiceSmtp},
                                   {"MAIL", kServiceMail},
                                   {"ALL", kServiceAll}};
  for (const TRow& row : kRows) {
    if (SameText(word, row.word)) {
      *mask = row.mask;
      return true;
    }
  }
  return false;
}

bool AccessLevel(std::string_view word, uint32_t* level) {
  static constexpr std::string_view kWords[] = {"NA", "RO", "WO", "RW"};
  // The index is the level itself, so the word order must match kAccessNone to kAccessReadWrite.
  for (uint32_t i = 0; i < 4; ++i) {
    if (SameText(word, kWords[i])) {
      *level = i;
      return true;
    }
  }
  return false;
}

uint32_t HostOrder(uint32_t addressNet) {
  unsigned char o[4];
  std::memcpy(o, &addressNet, sizeof o);
  return static_cast<uint32_t>(o[0]) << 24 | static_cast<uint32_t>(o[1]) << 16 | static_cast<uint32_t>(o[2]) << 8 |
         o[3];
}

std::mutex gInstanceMutex;
std::shared_ptr<const TIPAccessCheck> gInstance;  // guarded by gInstanceMutex

}  // namespace

uint32_t TIPAccessCheck::ParseDotted(std::string_view text) {
  uint32_t result = 0;
  for (int part = 0; part < 4; ++part) {
    const size_t dot = text.find('.');
    const std::string_view piece = text.substr(0, dot);
    // Once the dots run out the rest is empty and counts 0, so "10.1" gives 0x0A010000; a fifth
    // part is ignored.
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
    int64_t v = 0;
    if (!ParseInt(piece, &v)) v = 0;
    // Only the low eight bits of a part count: 256 becomes 0 and -1 becomes 255.
    result |= (static_cast<uint32_t>(v) & 0xFFu) << (8 * (3 - part));
  }
  return result;
}

std::string TIPAccessCheck::Dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
         "." + std::to_string(a & 0xFF);
}

TIPAccessCheck::TIPAccessCheck(const std::string& path, TIsLocalAddress isLocal) : isLocal_(std::move(isLocal)) {
  if (!isLocal_) isLocal_ = [](uint32_t addressNet) { return platform::IsLocalAddress(addressNet); };
  std::string text;
  if (platform::ReadFileText(path, &text)) {
    ForEachLfLine(text, [this](std::string_view line) {
      if (!ParseLine(line)) Log(kLogWarning, "Invalid line in IPAccess.hst: " + std::string(line));
      return true;
    });
  }
  if (rules_.empty()) {
    localSubstitute_ = 0;
    for (std::string_view line : kDefaultRules) (void)ParseLine(line);
  }
}

bool TIPAccessCheck::ParseLine(std::string_view line) {
  line = line.substr(0, line.find(';'));
  line = line.substr(0, line.find('#'));
  line = TrimView(line);
  if (line.empty()) return true;
  std::vector<std::string_view> fields;
  for (;;) {
    const size_t comma = line.find(',');
    fields.push_back(TrimView(line.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    line.remove_prefix(comma + 1);
  }
  TRule rule{};
  if (fields.size() < 3 || !ServiceMask(fields[0], &rule.service) || !AccessLevel(fields[1], &rule.access)) {
    return false;
  }
  const std::string_view from = fields[2];
  const bool hasTo = fields.size() >= 4;
  const std::string_view to = hasTo ? fields[3] : from;
  if (from.empty() || to.empty()) return false;
  if (SameText(from, "LOCAL")) {
    localSubstitute_ = hasTo ? ParseDotted(to) : 0;
    return true;
  }
  if (from.find(':') != std::string_view::npos || to.find(':') != std::string_view::npos) {
    rule.ipv6 = true;
    if (!platform::ParseIPv6(from, &rule.from6) || !platform::ParseIPv6(to, &rule.to6) || rule.to6 < rule.from6)
      return false;
    rules_.push_back(rule);
    return true;
  }
  rule.from = ParseDotted(from);
  rule.to = ParseDotted(to);
  if (rule.from > rule.to) return false;
  rules_.push_back(rule);
  return true;
}

uint32_t TIPAccessCheck::GetAccess(uint32_t addressNet, uint16_t service) const {
  uint32_t a = HostOrder(addressNet);
  if (localSubstitute_ != 0 && a != kLoopback && isLocal_(addressNet)) {
    Log(kLogInfo, "IP-Access: Treat local IP " + Dotted(a) + " like " + Dotted(localSubstitute_));
    a = localSubstitute_;
  }
  for (const TRule& rule : rules_) {
    if (!rule.ipv6 && (rule.service & service) == service && rule.from <= a && a <= rule.to) return rule.access;
  }
  return kAccessNone;
}

uint32_t TIPAccessCheck::GetAccess6(const std::array<uint8_t, 16>& address, uint16_t service) const {
  static constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  static constexpr std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), address.begin())) {
    uint32_t addressNet = 0;
    std::memcpy(&addressNet, address.data() + 12, sizeof addressNet);
    return GetAccess(addressNet, service);
  }
  const bool loopback = address == kLoopback6;
  for (const TRule& rule : rules_) {
    if ((rule.service & service) != service) continue;
    const bool covers = rule.ipv6 ? rule.from6 <= address && address <= rule.to6
                                  : loopback && rule.from <= kLoopback && kLoopback <= rule.to;
    if (covers) return rule.access;
  }
  return kAccessNone;
}

void CreateIPAccessCheck() {
  // The file is read before the lock is taken, so callers are not held up; holders of the previous
  // instance keep it alive.
  auto check = std::make_shared<const TIPAccessCheck>(MainDir + std::string(kFileName));
  std::lock_guard<std::mutex> guard(gInstanceMutex);
  gInstance = std::move(check);
}

std::shared_ptr<const TIPAccessCheck> IPAccessCheck() {
  std::lock_guard<std::mutex> guard(gInstanceMutex);
  // Built under the lock, so simultaneous first callers share one instance.
  if (!gInstance) gInstance = std::make_shared<const TIPAccessCheck>(MainDir + std::string(kFileName));
  return gInstance;
}

}  // namespace tolvane

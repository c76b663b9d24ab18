#pragma once
// Admission of local clients by IPv4 or IPv6 address: an ordered rule list from "IPAccess.hst" in MainDir decides what an
// address may do with a service (nothing, read, write, or both). The first rule covering the service and the
// address decides. A "LOCAL" line maps all of the machine's own addresses to one address, so that the rules need
// not list the machine's changing addresses.
//
// File format, one rule per line ("ALL,RW,192.168.0.0,192.168.255.255"):
//   everything from the first ";", then from the first "#", is a comment; empty lines do nothing;
//   fields separated by ",", each trimmed: service (NNTP, POP3, SMTP, MAIL, ALL), access (NA, RO, WO, RW),
//   from address (dotted, IPv6 text such as "2001:db8::1", or LOCAL), to address (of the same kind; when
//   missing, the from address).
// An IPv6 client is judged by the IPv6 rules, except that "::1" is the loopback address (every rule covering
// 127.0.0.1 covers it too) and an IPv4-mapped address ("::ffff:a.b.c.d") is its IPv4 address; IPv4 rules
// never cover other IPv6 addresses. Scoped addresses ("fe80::1%eth0") are not valid in a rule.
// A file that is missing or yields no rule gives the default rules (the machine itself and 192.168.x.x get every
// service, everybody else nothing).
//
// Thread safety: the rules are fixed when the object is made; GetAccess may be called from any thread at once.
// The process-wide instance is made once at start and read by every client thread.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

inline constexpr uint16_t kServiceNntp = 0x0001;
inline constexpr uint16_t kServicePop3 = 0x0010;
inline constexpr uint16_t kServiceSmtp = 0x0100;
inline constexpr uint16_t kServiceMail = 0x0110;
inline constexpr uint16_t kServiceAll = 0xFFFF;

inline constexpr uint32_t kAccessNone = 0, kAccessRead = 1, kAccessWrite = 2, kAccessReadWrite = 3;

class TIPAccessCheck {
 public:
  // Answers whether an address (network byte order) is one of the machine's own.
  using TIsLocalAddress = std::function<bool(uint32_t addressNet)>;

  // Reads the rule file at `path`. `isLocal` defaults to the resolver's answer for the local host name.
  explicit TIPAccessCheck(const std::string& path, TIsLocalAddress isLocal = {});
  TIPAccessCheck(const TIPAccessCheck&) = delete;
  TIPAccessCheck& operator=(const TIPAccessCheck&) = delete;

  // The access level (0..3; bit 0 read, bit 1 write) of the address (network byte order) for the service mask.
  uint32_t GetAccess(uint32_t addressNet, uint16_t service) const;
  // The same for an IPv6 address (16 bytes, network order).
  uint32_t GetAccess6(const std::array<uint8_t, 16>& address, uint16_t service) const;

  struct TRule {
    uint32_t from, to;  // first octet highest, compared unsigned
    uint16_t service;
    uint32_t access;
    bool ipv6 = false;  // an IPv6 rule: from6..to6 (byte-wise), from and to unused
    std::array<uint8_t, 16> from6{}, to6{};
  };
  const std::vector<TRule>& Rules() const { return rules_; }
  // The address all local addresses are treated like (first octet highest); 0 = none.
  uint32_t LocalSubstitute() const { return localSubstitute_; }

  // "a.b.c.d" as a number with the first part highest; parts that are missing or not numbers count 0.
  static uint32_t ParseDotted(std::string_view text);
  static std::string Dotted(uint32_t address);

 private:
  // Adds the rule of one line; false when the line is invalid. Empty and comment lines are valid.
  bool ParseLine(std::string_view line);

  std::vector<TRule> rules_;
  uint32_t localSubstitute_ = 0;
  TIsLocalAddress isLocal_;
};

// Makes (or makes anew) the process-wide access check from MainDir + "IPAccess.hst". Called once at start;
// tests call it again after changing the file.
void CreateIPAccessCheck();
// The process-wide access check; made from the file on first use when the start has not made it yet.
std::shared_ptr<const TIPAccessCheck> IPAccessCheck();

}  // namespace tolvane

/*
 * Converts IPv4 and IPv6 addresses to and from text and asks the system resolver about the local
 * machine and its peers. The local lookups read the host name, pass it to Resolve and walk the
 * returned list, which TAddrInfoPtr frees on every return path. A failed step yields an empty name
 * or a null pointer, which the callers turn into their fall-back value. IPv4 addresses stay in
 * network byte order throughout, so they are compared and copied without conversion.
 */
#include "platform/NetNames.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace tolvane::platform {

bool ParseIPv6(std::string_view text, std::array<uint8_t, 16>* out) {
  // INET6_ADDRSTRLEN counts the closing NUL, so the longest text let through has one character
  // less.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return false;
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  const std::string copy(text);
  struct in6_addr addr {};
  if (::inet_pton(AF_INET6, copy.c_str(), &addr) != 1) return false;
  std::memcpy(out->data(), addr.s6_addr, out->size());
  return true;
}

namespace {

std::string LocalHostName() {
  // The buffer is zeroed and its last byte withheld from gethostname, because a name cut to fit
  // may come back without a terminator.
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf, ::strnlen(buf, 255));
}

struct TAddrInfoFree {
  void operator()(addrinfo* ai) const { ::freeaddrinfo(ai); }
};
using TAddrInfoPtr = std::unique_ptr<addrinfo, TAddrInfoFree>;

// The resolver's answer for a name; null when it does not resolve.
TAddrInfoPtr Resolve(const std::string& name, int family, int flags) {
  if (name.empty()) return nullptr;
  addrinfo hints{};
  hints.ai_family = family;
  // Asking for one socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags;
  addrinfo* res = nullptr;
  if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0) return nullptr;
  return TAddrInfoPtr(res);
}

// The caller must have checked that the entry is AF_INET and at least sizeof(sockaddr_in) long.
// The copy avoids reading the address through a pointer of another type.
uint32_t AddressOf(const addrinfo* ai) {
  sockaddr_in sin{};
  std::memcpy(&sin, ai->ai_addr, sizeof sin);
  return sin.sin_addr.s_addr;
}

}  // namespace

uint32_t LoopbackAddress() { return htonl(INADDR_LOOPBACK); }

std::string AddressToDotted(uint32_t address) {
  // Network order puts the most significant byte first in memory, so reading bytes by position
  // gives the same text on little-endian and big-endian machines.
  const auto* b = reinterpret_cast<const unsigned char*>(&address);
  return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." + std::to_string(b[3]);
}

bool DottedToAddress(std::string_view dotted, uint32_t* out) {
  unsigned char bytes[4];
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= dotted.size() || dotted[i] != '.') return false;
      ++i;
    }
    unsigned value = 0;
    size_t digits = 0;
    // Up to four digits are read so that "1234" is seen as too long; the limit also keeps value
    // far from overflow. Leading zeros are decimal: "010" is 10.
    while (i < dotted.size() && dotted[i] >= '0' && dotted[i] <= '9' && digits < 4) {
      value = value * 10 + static_cast<unsigned>(dotted[i] - '0');
      ++i;
      ++digits;
    }
    if (digits == 0 || digits > 3 || value > 255) return false;
    bytes[part] = static_cast<unsigned char>(value);
  }
  if (i != dotted.size()) return false;
  std::memcpy(out, bytes, 4);
  return true;
}

std::string LocalFQDN() {
  TAddrInfoPtr ai = Resolve(LocalHostName(), AF_UNSPEC, AI_CANONNAME);
  if (!ai || ai->ai_canonname == nullptr || ai->ai_canonname[0] == '\0') return "localhost";
  return ai->ai_canonname;
}

uint32_t LocalIPAddress() {
  TAddrInfoPtr ai = Resolve(LocalHostName(), AF_INET, 0);
  for (const addrinfo* p = ai.get(); p != nullptr; p = p->ai_next)
    if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(sockaddr_in)) return AddressOf(p);
  return LoopbackAddress();
}

bool IsLocalAddress(uint32_t address) {
  // The loopback test comes first because it needs no resolver call, which may block on the
  // network.
  if (address == LoopbackAddress()) return true;
  TAddrInfoPtr ai = Resolve(LocalHostName(), AF_INET, 0);
  for (const addrinfo* p = ai.get(); p != nullptr; p = p->ai_next)
    if (p->ai_family == AF_INET && p->ai_addrlen >= sizeof(sockaddr_in) && AddressOf(p) == address) return true;
  // The machine's own interface addresses count as well: a client on this machine may connect from any of
  // them, and the host name often resolves to a loopback alias only.
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  for (const ifaddrs* p = list; p != nullptr && !found; p = p->ifa_next) {
    // An interface without an address has a null ifa_addr, and the list mixes address families, so
    // both are checked before the copy.
    if (p->ifa_addr == nullptr || p->ifa_addr->sa_family != AF_INET) continue;
    sockaddr_in sin{};
    std::memcpy(&sin, p->ifa_addr, sizeof sin);
    found = sin.sin_addr.s_addr == address;
  }
  ::freeifaddrs(list);
  return found;
}

std::string AddressToName(uint32_t address) {
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = address;
  char host[NI_MAXHOST] = {};
  // NI_NAMEREQD makes a missing name an error; without it getnameinfo would return the numeric
  // address as if it were a name.
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&sin), sizeof sin, host, sizeof host, nullptr, 0, NI_NAMEREQD) !=
          0 ||
      host[0] == '\0')
    return "[" + AddressToDotted(address) + "]";
  return host;
}

std::string AddressToName(const std::array<uint8_t, 16>& address) {
  sockaddr_in6 sin6{};
  sin6.sin6_family = AF_INET6;
  std::memcpy(&sin6.sin6_addr, address.data(), address.size());
  char host[NI_MAXHOST] = {};
  // As in the IPv4 form, only a real name is accepted here, and the address text is built just for
  // the fall-back.
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&sin6), sizeof sin6, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) == 0 &&
      host[0] != '\0')
    return host;
  char text[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET6, address.data(), text, sizeof text);
  return std::string("[IPv6:") + text + "]";
}

}  // namespace tolvane::platform

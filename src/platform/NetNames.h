#pragma once
// Names and addresses of the local machine and of peers, from the operating system's resolver. Each call asks
// afresh; nothing is cached. No function logs or raises; failures give the documented fall-backs.
// An IPv4 address is a 32-bit value in network byte order, as the socket layer delivers it; its dotted form
// is the four bytes, most significant first, in decimal joined by ".".
// Thread safety: every function may be called from any thread at once.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tolvane::platform {

// 127.0.0.1 in network byte order.
uint32_t LoopbackAddress();
// The dotted form of an address ("127.0.0.1").
std::string AddressToDotted(uint32_t address);
// Parses exactly four decimal bytes joined by "."; false (and *out untouched) otherwise.
[[nodiscard]] bool DottedToAddress(std::string_view dotted, uint32_t* out);

// Parses an IPv6 address in its text form ("::1", "2001:db8::5", "::ffff:10.0.0.1"); false (and *out
// untouched) otherwise, also for a scoped address ("fe80::1%eth0").
[[nodiscard]] bool ParseIPv6(std::string_view text, std::array<uint8_t, 16>* out);

// The local host name resolved to its official name; "localhost" when the name cannot be read, is empty or
// does not resolve.
std::string LocalFQDN();
// The first IPv4 address the local host name resolves to; the loopback address when the name cannot be read,
// is empty or does not resolve.
uint32_t LocalIPAddress();
// True for the loopback address, for any address the local host name resolves to, and for any IPv4 address
// of the machine's own interfaces (as the resolver of the original platform lists them for the host name).
bool IsLocalAddress(uint32_t address);
// The official name from a reverse lookup of the address; "[" + dotted form + "]" when the lookup fails.
std::string AddressToName(uint32_t address);
// The same for an IPv6 address; "[IPv6:" + its text + "]" (the mail address literal) when the lookup fails.
std::string AddressToName(const std::array<uint8_t, 16>& address);

}  // namespace tolvane::platform

namespace tolvane {
using platform::AddressToName;
using platform::IsLocalAddress;
using platform::LocalFQDN;
using platform::LocalIPAddress;
}  // namespace tolvane

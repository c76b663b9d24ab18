#include "platform/NetNames.h"

#include <gtest/gtest.h>

namespace tolvane::platform {
namespace {

TEST(NetNames, DottedForms) {
  EXPECT_EQ(AddressToDotted(LoopbackAddress()), "127.0.0.1");
  struct Row {
    std::string_view text;
    bool ok;
  };
  const Row rows[] = {{"10.1.2.3", true},  {"255.255.255.255", true}, {"0.0.0.0", true}, {"256.1.1.1", false},
                      {"1.2.3", false},    {"1.2.3.4.5", false},      {"1..2.3", false}, {" 1.2.3.4", false},
                      {"1.2.3.4 ", false}, {"0001.2.3.4", false},     {"", false},       {"a.b.c.d", false}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.text));
    uint32_t a = 0xDEADBEEF;
    EXPECT_EQ(DottedToAddress(r.text, &a), r.ok);
    EXPECT_EQ(AddressToDotted(a), r.ok ? std::string(r.text) : "239.190.173.222");
  }
}

TEST(NetNames, LocalMachine) {
  EXPECT_TRUE(IsLocalAddress(LoopbackAddress()));
  EXPECT_TRUE(IsLocalAddress(LocalIPAddress()));
  uint32_t remote = 0;
  ASSERT_TRUE(DottedToAddress("192.0.2.77", &remote));  // documentation range, never assigned here
  EXPECT_FALSE(IsLocalAddress(remote));
  const std::string fqdn = LocalFQDN();
  EXPECT_FALSE(fqdn.empty());
  EXPECT_LE(fqdn.size(), 255u);
}

TEST(NetNames, ReverseLookup) {
  EXPECT_EQ(AddressToName(LoopbackAddress()).empty(), false);
  uint32_t a = 0;
  ASSERT_TRUE(DottedToAddress("192.0.2.77", &a));
  const std::string name = AddressToName(a);
  // Without a reverse entry the dotted form in brackets; with one (unusual for this range) a name.
  if (name.front() == '[') {
    EXPECT_EQ(name, "[192.0.2.77]");
  }
  // IPv6: the mail address literal without a reverse entry (2001:db8::/32 is for documentation).
  const std::array<uint8_t, 16> doc = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x77};
  const std::string name6 = AddressToName(doc);
  if (name6.front() == '[') {
    EXPECT_EQ(name6, "[IPv6:2001:db8::77]");
  }
  EXPECT_FALSE(AddressToName(std::array<uint8_t, 16>{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}).empty());
}

}  // namespace
}  // namespace tolvane::platform

/*
 * Checks two tables: system errno values turned into Winsock codes, and Winsock codes turned into
 * their names. Both have a fallback for values they do not list.
 */
#include "platform/SocketErrors.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tolvane::platform {
namespace {

TEST(SocketErrors, ErrnoToWinsockCode) {
  struct Row {
    int sysErrno;
    int code;
  };
  // The symbolic errno names matter, as their numbers vary between systems. An errno without a
  // counterpart is added to 10000, so ENOENT, 2 on Linux, becomes 10002.
  const Row rows[] = {{ECONNREFUSED, 10061},    {ETIMEDOUT, 10060},   {ECONNRESET, 10054}, {EADDRINUSE, 10048},
                      {EHOSTUNREACH, 10065},    {ENETUNREACH, 10051}, {EACCES, 10013},     {EINTR, 10004},
                      {ENOENT, 10000 + ENOENT}, {EIO, 10000 + EIO}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.sysErrno);
    EXPECT_EQ(WinsockErrorCode(r.sysErrno), r.code);
  }
}

TEST(SocketErrors, Names) {
  struct Row {
    int code;
    const char* name;
  };
  // Codes without a name give an empty text, also when they lie between known ones, as 10066 does.
  const Row rows[] = {{10004, "WSAEINTR"},
                      {10013, "WSEACCES"},
                      {10048, "WSAEADDRINUSE"},
                      {10054, "WSAECONNRESET"},
                      {10060, "WSAETIMEDOUT"},
                      {10061, "WSAECONNREFUSED"},
                      {10101, "WSAEDISCON"},
                      {11001, "WSAHOST_NOT_FOUND"},
                      {11004, "WSANO_DATA"},
                      {10000, ""},
                      {10066, ""},
                      {0, ""}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.code);
    EXPECT_EQ(WinsockErrorName(r.code), r.name);
  }
}

}  // namespace
}  // namespace tolvane::platform

#pragma once
// Certificates for TLS tests, made once per test program with the openssl program in a temporary directory:
// a CA ("ca.pem"), a server certificate it signed for localhost and 127.0.0.1 ("srv.pem", "srv.key"), one it
// signed for news.example only ("wrongname.pem", "wrongname.key"), one for localhost and 127.0.0.1 whose end
// date has passed ("expired.pem", "expired.key"), and a second CA that signed nothing ("other.pem").
#include <string>

namespace tolvane::test {

// The directory (with a trailing "/") holding the files, or "" when openssl is missing or failed.
const std::string& TestCertDir();

}  // namespace tolvane::test

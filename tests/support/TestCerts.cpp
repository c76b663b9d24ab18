/*
 * Builds a set of test certificates by running one shell command in a temporary directory. The
 * first call decides the outcome for the whole program, and a static object owns the directory
 * until exit.
 */
#include "support/TestCerts.h"

#include <cstdlib>
#include <memory>

#include "support/TempDir.h"

namespace tolvane::test {

const std::string& TestCertDir() {
  static std::unique_ptr<TTempDir> dir;
  static std::string path;
  // A failed run is remembered too: dir is set before the command runs, so later calls return the
  // empty path without trying again.
  if (dir) return path;
  dir = std::make_unique<TTempDir>();
  const std::string d = dir->path();
  // The steps are joined with &&, so one failure fails the whole command. The negative day count
  // puts the end date of expired.pem in the past.
  const std::string cmd =
      "cd '" + d +
      "' && "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj /CN=TestCA && "
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other.pem -days 2 -subj /CN=OtherCA && "
      "openssl req -newkey rsa:2048 -nodes -keyout srv.key -out srv.csr -subj /CN=localhost && "
      "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf && "
      "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out srv.pem -days 2 "
      "-extfile ext.cnf && "
      "openssl req -newkey rsa:2048 -nodes -keyout wrongname.key -out wrongname.csr -subj /CN=news.example && "
      "printf 'subjectAltName=DNS:news.example\\n' > ext2.cnf && "
      "openssl x509 -req -in wrongname.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out wrongname.pem -days 2 "
      "-extfile ext2.cnf && "
      "openssl req -newkey rsa:2048 -nodes -keyout expired.key -out expired.csr -subj /CN=localhost && "
      "openssl x509 -req -in expired.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out expired.pem -days -1 "
      "-extfile ext.cnf";
  if (std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0) path = d;
  return path;
}

}  // namespace tolvane::test

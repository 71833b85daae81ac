/*
 * Makes a certificate authority and a server certificate by running the openssl command three
 * times. The order matters: the authority's key and certificate come first, then the server's key
 * and request, and the last step signs that request with the first pair.
 */
#include "net_support/test_ca.h"

#include <gtest/gtest.h>

#include <fstream>

#include "test_support/process.h"

namespace net_support {

namespace {
bool openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = test_support::run(argv);
  if (r.exit_code != 0) ADD_FAILURE() << "openssl failed: " << r.err;
  return r.exit_code == 0;
}
}  // namespace

TestCa make_test_ca(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  TestCa ca{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  const auto ca_key = (dir / "ca.key").string();
  const auto csr = (dir / "server.csr").string();
  const auto ext = (dir / "server.ext").string();
  {
    std::ofstream out(ext);
    out << "basicConstraints=CA:FALSE\n"
           "keyUsage=digitalSignature,keyEncipherment\n"
           "extendedKeyUsage=serverAuth\n"
           "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  }
  // "-nodes" leaves the key unencrypted, so nothing asks for a passphrase.
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key,
           "-out", ca.ca_cert.string(), "-days", "2", "-subj", "/CN=velmora test CA"});
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           ca.server_key.string(), "-out", csr, "-subj", "/CN=127.0.0.1"});
  openssl({"x509", "-req", "-in", csr, "-CA", ca.ca_cert.string(), "-CAkey", ca_key, "-CAcreateserial", "-out",
           ca.server_cert.string(), "-days", "2", "-extfile", ext});
  return ca;
}

}  // namespace net_support

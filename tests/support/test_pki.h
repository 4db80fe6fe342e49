// Certificates for the TLS tests, made with the `openssl` command in a
// private temporary folder (removed with the object): a test CA and, signed
// by it, a certificate for "localhost" and 127.0.0.1 and one for another
// host name; and a second CA, trusted by nobody, with its own certificate
// for "localhost". Keys are P-256, valid for two days.
//
//   testsupport::TestPki pki;
//   if (!pki.Error().empty()) GTEST_SKIP() << pki.Error();
//   setenv("SSL_CERT_FILE", pki.CaFile().c_str(), 1);
//   NodePeer broker("broker.js", {"--tls", pki.Cert("localhost"), pki.Key("localhost")});
#pragma once

#include <string>

namespace testsupport {

class TestPki {
 public:
  TestPki();
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  // Empty when every file was made, else what failed.
  const std::string& Error() const { return error_; }

  // The trusted test CA's certificate (PEM).
  std::string CaFile() const { return dir_ + "/ca.pem"; }
  // Certificate and key of a server: "localhost" (signed by the test CA),
  // "other" (the test CA, for broker.other.test only) or "rogue" (for
  // localhost, signed by the untrusted CA).
  std::string Cert(const std::string& which) const { return dir_ + "/" + which + ".pem"; }
  std::string Key(const std::string& which) const { return dir_ + "/" + which + ".key"; }

 private:
  bool Run(const std::string& command);

  std::string dir_;
  std::string error_;
};

}  // namespace testsupport

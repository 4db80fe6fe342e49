/*
 * Builds a small certificate tree by running openssl through the shell in a fresh temporary
 * folder. The constructor makes the two authorities first, because signing a server certificate
 * reads the authority's .pem and .key files. The first command that fails stops the rest and
 * leaves its output in error_.
 */
#include "support/test_pki.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace testsupport {
namespace {

constexpr const char* kKey = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";

}  // namespace

TestPki::TestPki() {
  char pattern[] = "/tmp/qrn-pki-XXXXXX";
  if (!::mkdtemp(pattern)) {
    error_ = "cannot make a folder for the test certificates";
    return;
  }
  dir_ = pattern;
  const auto ca = [&](const std::string& name) {
    return Run(std::string("openssl req -x509 ") + kKey + " -keyout " + name + ".key -out " + name +
               ".pem -days 2 -subj '/CN=QuarnKit " + name + "'");
  };
  // For "localhost" signed by "ca", this writes localhost.ext with the host names, then makes
  // localhost.key and localhost.csr, and finally signs the request with ca.key into localhost.pem.
  const auto leaf = [&](const std::string& name, const std::string& signer, const std::string& names) {
    std::ofstream(dir_ + "/" + name + ".ext") << "subjectAltName=" << names << "\n";
    return Run(std::string("openssl req ") + kKey + " -keyout " + name + ".key -out " + name +
               ".csr -subj '/CN=" + name + "'") &&
           Run("openssl x509 -req -in " + name + ".csr -CA " + signer + ".pem -CAkey " + signer +
               ".key -CAcreateserial -days 2 -out " + name + ".pem -extfile " + name + ".ext");
  };
  if (ca("ca") && ca("untrusted") && leaf("localhost", "ca", "DNS:localhost,IP:127.0.0.1") &&
      leaf("other", "ca", "DNS:broker.other.test") && leaf("rogue", "untrusted", "DNS:localhost,IP:127.0.0.1"))
    return;
  if (error_.empty()) error_ = "openssl failed";
}

TestPki::~TestPki() {
  // Taking an error code keeps remove_all from throwing out of the destructor over a filesystem
  // error.
  std::error_code ignored;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

bool TestPki::Run(const std::string& command) {
  // File names in the commands are relative, hence the cd. Each run overwrites the log, so it is
  // read right after a failure.
  const std::string full = "cd '" + dir_ + "' && " + command + " >openssl.log 2>&1";
  if (std::system(full.c_str()) == 0) return true;
  std::ifstream log(dir_ + "/openssl.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  error_ = "openssl failed (" + command + "): " + text;
  return false;
}

}  // namespace testsupport

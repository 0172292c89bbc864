#pragma once

#include <string>

namespace vigla::testing {

// A throw-away self-signed certificate (RSA 2048, like the printers'), made
// once per process.
struct TestCertificate {
  std::string cert_pem;
  std::string key_pem;
};
const TestCertificate& ThrowAwayCertificate();

}  // namespace vigla::testing

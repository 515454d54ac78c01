#pragma once

#include "core/net/transport.hpp"
#include "support/test_ca.hpp"

namespace kestro::test {

// While it lives, every HTTP client of the launcher (the shared policy, the backend client, the
// connectivity check) trusts the test CA that signs the HTTPS loopback servers' certificates.
class TrustTestCa {
 public:
  TrustTestCa() { net::set_test_ca_bundle(test_certificates().ca_pem); }
  TrustTestCa(const TrustTestCa&) = delete;
  TrustTestCa& operator=(const TrustTestCa&) = delete;
  ~TrustTestCa() { net::set_test_ca_bundle(std::nullopt); }
};

}  // namespace kestro::test

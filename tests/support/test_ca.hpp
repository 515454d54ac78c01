#pragma once

#include <string>

namespace kestro::test {

// A certificate authority and a server certificate made when a test process first asks for
// them (EC P-256, valid from an hour ago for two days). The server certificate names
// 127.0.0.1, ::1 and localhost. Nothing is read from or written to disk.
struct TestCertificates {
  std::string ca_pem;
  std::string server_cert_pem;
  std::string server_key_pem;
};

// The process's certificates; generated once, on first use.
const TestCertificates& test_certificates();

}  // namespace kestro::test

// The application configuration of kestro-launcher-test-key: the shipped one, with the update
// feed's signatures checked against the test key of support/update_test_key.hpp. Linked before
// the core library, this copy is the one the program takes.

#include "support/update_test_key.hpp"

#define KESTRO_UPDATE_PUBKEY ::kestro::test::kUpdateTestPublicKey
#include "core/app/configuration.cpp"

/*
 * Emits the single shared definition of each JSON instance declared extern elsewhere.
 */
#include "support/json_instances/json_instances.hpp"

KESTRO_TEST_JSON_INSTANCES()

// The two values a build may set (CMake: KESTRO_FLASH_KEY_CONSTANT, KESTRO_IDENTITY_FILE_LABEL).
// This file is compiled on its own so that changing them rebuilds only it.

#include <string_view>

#include "core/launch/flash_identity.hpp"

#ifndef KESTRO_FLASH_KEY_CONSTANT
#error "KESTRO_FLASH_KEY_CONSTANT must be set by the build"
#endif
#ifndef KESTRO_IDENTITY_FILE_LABEL
#error "KESTRO_IDENTITY_FILE_LABEL must be set by the build"
#endif

namespace kestro::launch {

namespace {

constexpr std::string_view kFlashKeyConstant = KESTRO_FLASH_KEY_CONSTANT;
constexpr std::string_view kIdentityFileLabel = KESTRO_IDENTITY_FILE_LABEL;

constexpr bool lower_hex(std::string_view s) {
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

static_assert(kFlashKeyConstant.size() == 32 && lower_hex(kFlashKeyConstant),
              "the flash-key constant is 32 lower-case hexadecimal characters");
static_assert(kIdentityFileLabel.size() == 33, "the identity-file label is 33 characters");

}  // namespace

std::string_view flash_key_constant() noexcept { return kFlashKeyConstant; }
std::string_view identity_file_label() noexcept { return kIdentityFileLabel; }

}  // namespace kestro::launch

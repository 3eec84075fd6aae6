// Column type codes and flags of the MySQL protocol that decide how a result
// cell becomes text, and the flag set a result column may carry.
#pragma once

#include <cstdint>

namespace veltrane::mysql {

namespace field_type {
inline constexpr uint32_t kBit = 16;
inline constexpr uint32_t kTinyBlob = 249;
inline constexpr uint32_t kMediumBlob = 250;
inline constexpr uint32_t kLongBlob = 251;
inline constexpr uint32_t kBlob = 252;
inline constexpr uint32_t kVarString = 253;
inline constexpr uint32_t kString = 254;
inline constexpr uint32_t kGeometry = 255;
}  // namespace field_type

namespace column_flags {
inline constexpr uint32_t kBinary = 0x80;
// NOT_NULL (0x1) through UNIQUE (0x10000), GET_FIXED_FIELDS (0x40000) and
// FIELD_IN_PART_FUNC (0x80000); BINCMP (0x20000) and anything above
// FIELD_IN_PART_FUNC are not understood.
inline constexpr uint32_t kAccepted = 0xDFFFF;
}  // namespace column_flags

// Blob and string columns whose bytes are binary rather than text.
inline constexpr bool is_binary_column(uint32_t type, uint32_t flags) {
  return type >= field_type::kTinyBlob && type <= field_type::kString && (flags & column_flags::kBinary) != 0;
}

}  // namespace veltrane::mysql

// CRC-32C (Castagnoli), the checksum of S2 and Snappy stream chunks.
//
// Computed, as the CPU allows (checked once at run time), by folding the
// input with 512-bit carry-less multiplications and finishing with the CRC32
// instruction, or with the CRC32 instruction alone, else with tables.
// Thread-safe.
#ifndef QUORB_LIBS_COMPRESS_CRC32C_H_
#define QUORB_LIBS_COMPRESS_CRC32C_H_

#include <cstdint>
#include <string_view>

namespace quorb::libs::compress {

// The CRC-32C of `data` continued from `crc` (the CRC of the bytes before;
// 0 for none). Crc32c("123456789") is 0xE3069283.
uint32_t Crc32c(std::string_view data, uint32_t crc = 0);

// The masked form stored in stream chunks: the CRC rotated right by 15 bits
// plus 0xA282EAD8.
inline uint32_t MaskCrc(uint32_t crc) { return ((crc >> 15) | (crc << 17)) + 0xA282EAD8u; }

namespace internal {
// The table form, whatever the CPU (for tests).
uint32_t Crc32cPortable(std::string_view data, uint32_t crc);
// True when Crc32c uses the CPU instruction.
bool Crc32cHasHardware();
// Each way of computing the CRC, whether this CPU has it, and the CRC by
// it (by tables when the CPU does not have it).
enum class Crc32cForm { kTables, kInstruction, kFold };
bool Crc32cHas(Crc32cForm form);
uint32_t Crc32cWith(Crc32cForm form, std::string_view data, uint32_t crc);
}  // namespace internal

}  // namespace quorb::libs::compress

#endif  // QUORB_LIBS_COMPRESS_CRC32C_H_

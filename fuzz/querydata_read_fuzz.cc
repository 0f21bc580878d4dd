// libFuzzer target for the query-data readers: arbitrary bytes as a Parquet
// file into the default reader and the two archived readers. Besides memory
// errors it checks what querydata_read_check.h states.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "querydata_read_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quorb::fuzz::CheckReaders(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}

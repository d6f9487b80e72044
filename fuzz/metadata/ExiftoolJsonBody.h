#pragma once

#include <cstddef>
#include <cstdint>

// Fuzz body of the extractor's exiftool merge and field table. It takes any bytes, returns 0,
// and aborts with a line on stderr when a property breaks.
namespace kivo::fuzz {

// The bytes up to the first NUL as the numeric run's standard output, the rest as the printed
// run's, for a fixed batch of three files; every entry of the merged table through the field
// table with and without reader results, and out as a clip's JSON line.
int exiftoolJson(const std::uint8_t* data, std::size_t size);

}  // namespace kivo::fuzz

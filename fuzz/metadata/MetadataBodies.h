#pragma once

#include <cstddef>
#include <cstdint>

// Fuzz bodies of the extractor's own readers. Each takes any bytes, returns 0, and aborts with a
// line on stderr when a property breaks; the sanitizers and the fuzzer's memory limit catch the
// rest (an allocation beyond the input's size means a claimed size was trusted).
namespace kivo::fuzz {

// The bytes as a media file, through every reader that opens one.
int quicktime(const std::uint8_t* data, std::size_t size);
// The bytes as the first sample of a "cndm" track.
int cndmSample(const std::uint8_t* data, std::size_t size);
// The bytes as the first sample of an "rtmd" track.
int rtmd(const std::uint8_t* data, std::size_t size);
// The bytes as a camera's NRT document, its LTC printed when it has one.
int nrtXml(const std::uint8_t* data, std::size_t size);
// The bytes as a Gyroflow CSV log.
int gcsv(const std::uint8_t* data, std::size_t size);

}  // namespace kivo::fuzz

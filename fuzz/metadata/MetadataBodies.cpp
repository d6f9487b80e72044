/*
 * Runs arbitrary bytes through the metadata readers and aborts the process when a result breaks a
 * stated property. Readers that work on a descriptor get the bytes through a memory file; the
 * others get them directly as a span or a string view. A reader that rejects its input is an
 * ordinary outcome, and the body then returns 0.
 */
#include "fuzz/metadata/MetadataBodies.h"

#include "kivo-metadata-core/src/cndm.h"
#include "kivo-metadata-core/src/motion.h"
#include "kivo-metadata-core/src/sony.h"
#include "kivo-metadata-core/src/tmcd.h"
#include "platform/Fd.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>

namespace kivo::fuzz {

namespace {

[[noreturn]] void broken(const char* property, std::size_t size) {
    std::fprintf(stderr, "property broken: %s (input of %zu bytes)\n", property, size);
    std::abort();
}

// The do/while makes the macro one statement, so it can stand as the body of an unbraced if.
#define FUZZ_REQUIRE(condition, size)              \
    do {                                           \
        if (!(condition)) broken(#condition, size); \
    } while (0)

// The bytes as a regular file the readers open: a memfd, so nothing touches the disk.
platform::UniqueFd fileOf(const std::uint8_t* data, std::size_t size) {
    platform::UniqueFd fd(::memfd_create("fuzz-input", MFD_CLOEXEC));
    // A failed set-up aborts, so that it cannot pass for a reader that merely refused the input.
    if (!fd) std::abort();
    if (size > 0 && platform::writeFull(fd.get(), data, size).error != 0) std::abort();
    return fd;
}

}  // namespace

int quicktime(const std::uint8_t* data, std::size_t size) {
    const platform::UniqueFd fd = fileOf(data, size);
    if (const auto tc = tmcd::read_start_timecode(fd.get())) {
        // Checked before the next line, so counter_to_tc is called here only with a nonzero rate.
        FUZZ_REQUIRE(tc->fps != 0, size);
        FUZZ_REQUIRE(tc->text == tmcd::counter_to_tc(tc->counter, tc->fps, tc->drop_frame), size);
    }
    (void)cndm::read(fd.get());
    const sony::Embedded embedded = sony::read_embedded(fd.get());
    if (embedded.nrt) FUZZ_REQUIRE(embedded.nrt->origin == "embedded", size);
    if (embedded.rtmd) FUZZ_REQUIRE(!embedded.rtmd->empty() && embedded.rtmd->size() <= boxes::sample_limit, size);
    return 0;
}

int cndmSample(const std::uint8_t* data, std::size_t size) {
    const cndm::CanonColour colour = cndm::parse_sample(boxes::Bytes(data, size));
    // Only the call matters: a code without a name is a normal result, not a broken property.
    if (colour.curve) (void)cndm::curve_name(*colour.curve);
    if (colour.gamut) (void)cndm::gamut_name(*colour.gamut);
    return 0;
}

int rtmd(const std::uint8_t* data, std::size_t size) {
    (void)sony::parse_rtmd(boxes::Bytes(data, size));
    return 0;
}

int nrtXml(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto sony = sony::parse_nrt(text, "sidecar")) {
        FUZZ_REQUIRE(sony->gamma || sony->primaries || sony->model_name, size);
        if (const auto ltc = sony::ltc_text(*sony)) FUZZ_REQUIRE(ltc->size() == 11, size);
    }
    return 0;
}

int gcsv(const std::uint8_t* data, std::size_t size) {
    const platform::UniqueFd fd = fileOf(data, size);
    if (const auto log = motion::parse_gcsv(fd.get(), "fuzz.gcsv")) {
        FUZZ_REQUIRE(log->samples >= 20, size);
        // Infinity would pass the comparison with zero, so finiteness is asked for separately. A
        // rate of 0 is allowed below; a duration of 0 is not.
        FUZZ_REQUIRE(std::isfinite(log->duration_s) && log->duration_s > 0, size);
        FUZZ_REQUIRE(std::isfinite(log->rate_hz) && log->rate_hz >= 0, size);
    }
    return 0;
}

}  // namespace kivo::fuzz

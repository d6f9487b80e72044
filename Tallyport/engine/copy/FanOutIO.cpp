#include "Tallyport/engine/copy/FanOutIO.h"

#include "Tallyport/core/Error.h"
#include "platform/Fd.h"

namespace tallyport {

const FanOutIO& FanOutIO::system() {
    static const FanOutIO io{
        [](int fd, std::span<const std::uint8_t> chunk, const std::string& destinationPath) {
            const platform::IoResult done = platform::writeFull(fd, chunk.data(), chunk.size());
            if (done.error != 0) throw posixError(done.error, "Nu pot scrie " + destinationPath);
        },
        [](int fd, std::span<std::uint8_t> buffer, const std::string& sourcePath) -> std::size_t {
            const platform::IoResult got = platform::readFull(fd, buffer.data(), buffer.size());
            if (got.error != 0) throw posixError(got.error, "Nu pot citi " + sourcePath);
            return got.bytes;
        },
        FlushPrimitives::system(),
    };
    return io;
}

}  // namespace tallyport

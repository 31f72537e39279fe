// Fuzz target for the Motion-JPEG to JPEG conversion: any bytes as a camera frame.
#include "Require.h"
#include "media/mjpegtojpeg.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

using zz::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::size_t length = size > std::size_t(std::numeric_limits<int32_t>::max()) ? 0 : size;
    std::vector<uint8_t> out{0x5A}; // the conversion appends after what is there
    Require(zz::WriteMJPEGAsJPEG(out, length == 0 ? nullptr : data, int32_t(length)));
    Require(out[0] == 0x5A);
    const uint8_t* written = out.data() + 1;
    const std::size_t count = out.size() - 1;

    // Worked out here from the frame independently of the converter: converted frames lose
    // their first L bytes and gain 440; the rest pass unchanged.
    std::size_t skip = std::size_t(-1);
    if (length >= 9 && data[6] == 'A' && data[7] == 'V' && data[8] == 'I') {
        const std::size_t l = 4 + (std::size_t(data[4]) << 8 | data[5]);
        if (l <= length)
            skip = l;
    }
    const std::size_t prefix = zz::KJFIFHeaderSize + zz::KStandardDHTSize;
    if (skip == std::size_t(-1)) {
        Require(count == length);
        Require(length == 0 || std::memcmp(written, data, length) == 0);
    } else {
        Require(count == length + prefix - skip);
        Require(written[0] == 0xFF && written[1] == 0xD8 && written[20] == 0xFF &&
                written[21] == 0xC4);
        Require(std::memcmp(written + prefix, data + skip, length - skip) == 0);
    }

    const zz::TJPEGPieces pieces =
        zz::MJPEGAsJPEGPieces(length == 0 ? nullptr : data, int32_t(length));
    Require(pieces.Size() == count);
    std::size_t at = 0;
    for (int i = 0; i < pieces.Count; ++i) {
        Require(std::memcmp(written + at, pieces.Piece[i].data(), pieces.Piece[i].size()) == 0);
        at += pieces.Piece[i].size();
    }
    return 0;
}

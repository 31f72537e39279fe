// Readers of recorded Motion-JPEG: the frames of an MJPEG AVI file, of a concatenated .mjpeg
// stream, and the picture size of a JPEG image. Every byte is untrusted.
#include "MJPEGReader.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "base/Endian.h"
#include "base/Error.h"
#include "base/FourCC.h"

namespace zz {

namespace {

uint32_t LittleEndian32(std::span<const uint8_t> bytes, std::size_t at) {
    return LoadLE32(bytes.data() + at);
}

uint32_t BigEndian16(std::span<const uint8_t> bytes, std::size_t at) {
    return uint32_t(bytes[at]) << 8 | bytes[at + 1];
}

bool IsFourCC(std::span<const uint8_t> bytes, std::size_t at, std::string_view code) {
    return LittleEndian32(bytes, at) == FourCC(code);
}

std::string Offset(std::size_t at) {
    return "offset " + std::to_string(at);
}

// ---------------------------------------------------------------------------------------------
// AVI

struct TAviWalk {
    std::span<const uint8_t> Bytes;
    std::vector<std::span<const uint8_t>> Frames;
    int64_t MicroSecPerFrame = 0;
};

// Nesting this parser follows: RIFF > LIST hdrl/movi > LIST rec > chunk. Deeper lists are
// skipped, so a file of nested lists cannot exhaust the stack.
constexpr int KMaxDepth = 4;

// Walks the chunks in [begin, end). open: a size of 0 somewhere above, as a writer leaves it
// until it closes the file, so the range is what the file holds and a chunk cut off at its
// end is the frame being written when the recording stopped, not an error.
void WalkChunks(TAviWalk& walk, std::size_t begin, std::size_t end, bool inMovi, bool open,
                int depth) {
    std::size_t at = begin;
    while (end - at >= 8) {
        const uint32_t size = LittleEndian32(walk.Bytes, at + 4);
        const bool isList = IsFourCC(walk.Bytes, at, "LIST");
        // "LIST" of size 0: an unfinished list that runs to the end of what holds it.
        const bool unfinished = isList && size == 0;
        const std::size_t dataEnd = unfinished ? end : at + 8 + std::size_t(size);
        if (dataEnd > end) {
            if (open)
                return;
            throw TException("truncated AVI: the chunk at " + Offset(at) + " claims " +
                             std::to_string(size) + " bytes, only " + std::to_string(end - at - 8) +
                             " follow");
        }
        if (isList) {
            if (dataEnd - at < 12) {
                if (open || unfinished)
                    return;
                throw TException("malformed AVI: the list at " + Offset(at) + " has no type");
            }
            const bool movi = IsFourCC(walk.Bytes, at + 8, "movi") ||
                              (inMovi && IsFourCC(walk.Bytes, at + 8, "rec "));
            if (depth < KMaxDepth)
                WalkChunks(walk, at + 12, dataEnd, movi, open || unfinished, depth + 1);
        } else if (inMovi &&
                   (IsFourCC(walk.Bytes, at, "00dc") || IsFourCC(walk.Bytes, at, "00db"))) {
            if (size > 0) // an empty chunk is a frame the capture dropped
                walk.Frames.push_back(walk.Bytes.subspan(at + 8, size));
        } else if (IsFourCC(walk.Bytes, at, "avih") && size >= 4 && walk.MicroSecPerFrame == 0) {
            walk.MicroSecPerFrame = LittleEndian32(walk.Bytes, at + 8);
        }
        // Chunks start on even offsets: an odd size is followed by a pad byte.
        at = std::min(end, dataEnd + (size & 1));
    }
}

// ---------------------------------------------------------------------------------------------
// JPEG markers

// A marker that can follow entropy-coded data; after an FF anything else (00 stuffing, RSTn,
// fill FFs, or a byte a broken camera put there) is still part of the scan.
bool EndsScan(uint8_t marker) {
    return marker >= 0xC0 && marker != 0xFF && !(marker >= 0xD0 && marker <= 0xD7);
}

// The end of the JPEG image that begins with SOI at start: the offset after its EOI.
// "FF D8 | FF E0 len AVI1... | FF DB len ... | FF C0 len ... | FF DA len ... <scan> | FF D9"
std::size_t ImageEnd(std::span<const uint8_t> bytes, std::size_t start) {
    const std::size_t n = bytes.size();
    auto cut = [&] {
        return TException("the frame at " + Offset(start) + " is cut short before its EOI");
    };
    std::size_t at = start + 2;
    bool scanned = false;
    for (;;) {
        if (at >= n)
            throw cut();
        if (bytes[at] != 0xFF)
            throw TException("the frame at " + Offset(start) + " has no marker at " + Offset(at));
        while (at + 1 < n && bytes[at + 1] == 0xFF) // fill bytes before a marker
            ++at;
        if (at + 1 >= n)
            throw cut();
        const uint8_t marker = bytes[at + 1];
        if (marker == 0xD9) {
            if (!scanned)
                throw TException("the frame at " + Offset(start) + " ends before any scan");
            return at + 2;
        }
        if (marker == 0xD8 || marker == 0x00)
            throw TException("the frame at " + Offset(start) + " has a stray marker at " +
                             Offset(at));
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) { // no length field
            at += 2;
            continue;
        }
        if (n - at < 4)
            throw cut();
        const std::size_t length = BigEndian16(bytes, at + 2);
        if (length < 2)
            throw TException("the frame at " + Offset(start) + " has a segment of length " +
                             std::to_string(length) + " at " + Offset(at));
        if (length > n - at - 2)
            throw cut();
        at += 2 + length;
        if (marker != 0xDA)
            continue;
        // Entropy-coded data up to the next marker that ends a scan.
        scanned = true;
        for (;;) {
            const void* ff = at < n ? std::memchr(bytes.data() + at, 0xFF, n - at) : nullptr;
            if (ff == nullptr)
                throw cut();
            at = std::size_t(static_cast<const uint8_t*>(ff) - bytes.data());
            if (at + 1 >= n)
                throw cut();
            if (EndsScan(bytes[at + 1]))
                break;
            ++at;
        }
    }
}

} // namespace

bool IsRiffFile(std::span<const uint8_t> bytes) {
    return bytes.size() >= 4 && IsFourCC(bytes, 0, "RIFF");
}

std::vector<std::span<const uint8_t>> ParseMJPEGAvi(std::span<const uint8_t> bytes,
                                                    int64_t& microSecPerFrame) {
    microSecPerFrame = 0;
    if (bytes.size() < 12 || !IsFourCC(bytes, 0, "RIFF") || !IsFourCC(bytes, 8, "AVI "))
        throw TException("not an AVI file (no RIFF AVI header)");
    TAviWalk walk{bytes, {}, 0};
    // The file is a RIFF 'AVI ' chunk, and in OpenDML files RIFF 'AVIX' chunks after it.
    std::size_t at = 0;
    while (bytes.size() - at >= 12 && IsFourCC(bytes, at, "RIFF") &&
           (at == 0 || IsFourCC(bytes, at + 8, "AVIX"))) {
        const uint32_t size = LittleEndian32(bytes, at + 4);
        const bool open = size == 0;
        const std::size_t end = open ? bytes.size() : at + 8 + std::size_t(size);
        if (end > bytes.size())
            throw TException("truncated AVI: the RIFF chunk at " + Offset(at) + " claims " +
                             std::to_string(size) + " bytes, only " +
                             std::to_string(bytes.size() - at - 8) + " follow");
        if (!open && size < 4)
            throw TException("malformed AVI: the RIFF chunk at " + Offset(at) + " is too short");
        WalkChunks(walk, at + 12, end, false, open, 1);
        at = std::min(bytes.size(), end + (size & 1));
    }
    microSecPerFrame = walk.MicroSecPerFrame;
    return std::move(walk.Frames);
}

std::vector<std::span<const uint8_t>> SplitMJPEGStream(std::span<const uint8_t> bytes) {
    std::vector<std::span<const uint8_t>> frames;
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (!StartsLikeJpeg(bytes.subspan(at)))
            throw TException("not a Motion-JPEG stream: no JPEG start (FF D8) at " + Offset(at));
        const std::size_t end = ImageEnd(bytes, at);
        frames.push_back(bytes.subspan(at, end - at));
        at = end;
    }
    return frames;
}

bool ReadJpegSize(std::span<const uint8_t> image, int32_t& width, int32_t& height) {
    const std::size_t n = image.size();
    if (n < 4 || !StartsLikeJpeg(image))
        return false;
    std::size_t at = 2;
    while (n - at >= 4 && image[at] == 0xFF) {
        const uint8_t marker = image[at + 1];
        if (marker == 0xFF) { // fill byte
            ++at;
            continue;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            at += 2;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9)
            return false;
        const std::size_t length = BigEndian16(image, at + 2);
        if (length < 2 || length > n - at - 2)
            return false;
        // SOF: precision, height, width, ...
        if ((marker == 0xC0 || marker == 0xC1 || marker == 0xC2) && length >= 7) {
            height = int32_t(BigEndian16(image, at + 5));
            width = int32_t(BigEndian16(image, at + 7));
            return width > 0 && height > 0;
        }
        at += 2 + length;
    }
    return false;
}

} // namespace zz

// Reading a camera's ring back: frame files, and the frame chunks of AVI part files that may
// still be growing.
#include "RingFrames.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/Endian.h"
#include "base/FourCC.h"
#include "media/MJPEGReader.h"

namespace zz {

namespace {

// No frame of any camera comes near this; a larger file is not a frame.
constexpr off_t KMaxFrameBytes = off_t(64) << 20;
constexpr std::size_t KOpenParts = 8;

int ReadAt(int fd, uint8_t* data, std::size_t size, off_t offset) {
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = PReadSome(fd, data + done, size - done, offset + off_t(done));
        if (n < 0)
            return int(n);
        if (n == 0)
            return -ENODATA;
        done += std::size_t(n);
    }
    return 0;
}

bool IsFrameChunk(const uint8_t* id) {
    return (id[2] == 'd' && id[3] == 'b') || (id[2] == 'd' && id[3] == 'c');
}

} // namespace

TRingReader::TRingReader(TRingLayout layout, TTimes times)
    : FLayout(std::move(layout)), FTimes(std::move(times)) {}

int TRingReader::Read(int32_t number, int64_t sequence, std::vector<uint8_t>& bytes) {
    if (sequence < 1 || FTimes(number).Sequence != sequence)
        return -ESTALE;
    const int result =
        FLayout.Video ? ReadVideoFrame(number, sequence, bytes) : ReadFrameFile(number, bytes);
    if (result != 0 && result != -ENOENT)
        return result;
    // The ring may have come back to the frame while it was read; and where it came back to
    // the part, the part's file begun anew may be too short for the frame's place in it: the
    // frame is gone, not missing.
    return StillHeld(number, sequence) ? result : -ESTALE;
}

int TRingReader::ReadFrameFile(int32_t number, std::vector<uint8_t>& bytes) {
    int result = -ENOENT;
    for (const std::string& dir : FLayout.Dirs) {
        const std::string path = FrameFilePath(dir, number, FLayout.PartSize);
        const int fd = OpenRegularFile(path, O_RDONLY);
        if (fd < 0) {
            if (fd != -ENOENT)
                result = fd;
            continue;
        }
        TFileHandle file(fd);
        struct stat status {};
        if (::fstat(file.Get(), &status) != 0 || status.st_size < 2 ||
            status.st_size > KMaxFrameBytes)
            continue;
        bytes.resize(std::size_t(status.st_size));
        if (const int error = ReadAt(file.Get(), bytes.data(), bytes.size(), 0); error < 0) {
            result = error == -ENODATA ? -ENOENT : error;
            continue;
        }
        if (!StartsLikeJpeg(bytes))
            continue; // torn or foreign: a backup may hold it whole
        FSource = path;
        return 0;
    }
    return result;
}

int32_t TRingReader::PartStart(int32_t number) const {
    const int32_t part = number / FLayout.PartSize;
    return part == 0 ? 1 : part * FLayout.PartSize;
}

void TRingReader::FirstFrameOfFile(int32_t number, int64_t sequence, int32_t& first,
                                   int64_t& firstSequence) const {
    // A file already open for this lap of the part answers without a walk.
    for (const TPart& part : FParts) {
        if (part.Part == number / FLayout.PartSize && part.FirstNumber <= number &&
            sequence - part.FirstSequence == number - part.FirstNumber &&
            FTimes(part.FirstNumber).Sequence == part.FirstSequence) {
            first = part.FirstNumber;
            firstSequence = part.FirstSequence;
            return;
        }
    }
    // The writer opens a part's file at the first frame it records in that part and appends
    // the frames that follow, one slot each; a frame of another run or lap breaks the chain.
    const int32_t start = PartStart(number);
    first = number;
    firstSequence = sequence;
    while (first > start && FTimes(first - 1).Sequence == firstSequence - 1) {
        --first;
        --firstSequence;
    }
}

TRingReader::TPart* TRingReader::OpenPart(std::size_t dir, int32_t number, int32_t first,
                                          int64_t firstSequence) {
    const int32_t part = number / FLayout.PartSize;
    const std::string path = PartFilePath(FLayout.Dirs[dir], number, FLayout.PartSize);
    for (auto it = FParts.begin(); it != FParts.end(); ++it) {
        if (it->Dir != dir || it->Part != part)
            continue;
        struct stat status {};
        // The same file of the same lap: what was scanned still holds.
        if (it->FirstNumber == first && it->FirstSequence == firstSequence &&
            ::stat(path.c_str(), &status) == 0 && status.st_ino == it->Inode)
            return &*it;
        FParts.erase(it);
        break;
    }
    const int fd = OpenRegularFile(path, O_RDONLY);
    if (fd < 0)
        return nullptr;
    TPart opened;
    opened.Dir = dir;
    opened.Part = part;
    opened.File = TFileHandle(fd);
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return nullptr;
    opened.Inode = status.st_ino;
    opened.FirstNumber = first;
    opened.FirstSequence = firstSequence;
    if (FParts.size() >= KOpenParts)
        FParts.erase(FParts.begin());
    FParts.push_back(std::move(opened));
    return &FParts.back();
}

bool TRingReader::Scan(TPart& part, std::size_t index) {
    struct stat status {};
    if (::fstat(part.File.Get(), &status) != 0)
        return false;
    const off_t size = status.st_size;
    // Walked flat: RIFF and LIST are stepped into, every other chunk over. Their sizes cannot
    // be followed: the writer leaves the RIFF, hdrl and movi sizes 0 until it closes the file.
    while (part.Frames.size() <= index) {
        uint8_t head[12];
        if (part.ScanAt + 8 > size ||
            ReadAt(part.File.Get(), head, 12 <= size - part.ScanAt ? 12 : 8, part.ScanAt) < 0)
            return false;
        const uint32_t chunkSize = LoadLE32(head + 4);
        if (std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "LIST", 4) == 0) {
            if (part.ScanAt + 12 > size)
                return false;
            part.ScanAt += 12;
            continue;
        }
        const off_t end = part.ScanAt + 8 + off_t(chunkSize) + off_t(chunkSize & 1);
        if (IsFrameChunk(head)) {
            // A frame still being appended is not there yet.
            if (part.ScanAt + 8 + off_t(chunkSize) > size)
                return false;
            part.Frames.emplace_back(part.ScanAt + 8, chunkSize);
        } else if (end > size) {
            return false;
        }
        part.ScanAt = end;
    }
    return true;
}

int TRingReader::ReadVideoFrame(int32_t number, int64_t sequence, std::vector<uint8_t>& bytes) {
    if (FLayout.PartSize < 1)
        return -ENOENT;
    int32_t first = 0;
    int64_t firstSequence = 0;
    FirstFrameOfFile(number, sequence, first, firstSequence);
    const auto index = std::size_t(number - first);
    int result = -ENOENT;
    for (std::size_t dir = 0; dir < FLayout.Dirs.size(); ++dir) {
        TPart* part = OpenPart(dir, number, first, firstSequence);
        if (part == nullptr || !Scan(*part, index))
            continue;
        const auto [offset, size] = part->Frames[index];
        if (off_t(size) > KMaxFrameBytes)
            continue;
        bytes.resize(size);
        if (const int error = ReadAt(part->File.Get(), bytes.data(), size, offset); error < 0) {
            result = error == -ENODATA ? -ENOENT : error;
            continue;
        }
        if (!StartsLikeJpeg(bytes))
            continue;
        FSource = PartFilePath(FLayout.Dirs[dir], number, FLayout.PartSize);
        return 0;
    }
    return result;
}

bool TRingReader::StillHeld(int32_t number, int64_t sequence) const {
    if (FTimes(number).Sequence != sequence)
        return false;
    if (!FLayout.Video || FLayout.PartSize < 1)
        return true;
    // A part's file is emptied when the ring comes back to the part: once any slot from the
    // part's start up to the file's first frame holds a newer frame, the file read may be
    // another.
    int32_t first = 0;
    int64_t firstSequence = 0;
    FirstFrameOfFile(number, sequence, first, firstSequence);
    for (int32_t n = PartStart(number); n < first; ++n)
        if (FTimes(n).Sequence > firstSequence)
            return false;
    return true;
}

} // namespace zz

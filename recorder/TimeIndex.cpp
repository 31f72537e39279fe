// The frame times of a camera's ring: the slots in memory, and times.dat.
//
// The handler writes a slot with the seqlock pattern: Sequence goes to 0, the fields follow,
// and the new Sequence is stored last with release. A reader takes Sequence with acquire,
// the fields, then Sequence again: when the two differ the slot was being rewritten, and the
// frame it held is gone in any case.
#include "TimeIndex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

#include "base/Endian.h"

namespace zz {

namespace {

constexpr char KMagic[8] = {'Z', 'Z', 'T', 'I', 'M', 'E', '0', '1'};
constexpr std::size_t KHeaderSize = KTimeRecordSize;

void EncodeHeader(uint8_t* p, const TTimeIndexHeader& header) {
    std::memcpy(p, KMagic, sizeof KMagic);
    StoreLE32(p + 8, uint32_t(KTimeRecordSize));
    StoreLE32(p + 12, uint32_t(header.RingLength));
    StoreLE32(p + 16, uint32_t(header.MicroSecPerFrame));
    StoreLE32(p + 20, uint32_t(header.Width));
    StoreLE32(p + 24, uint32_t(header.Height));
    StoreLE32(p + 28, 0);
}

bool DecodeHeader(const uint8_t* p, TTimeIndexHeader& header) {
    if (std::memcmp(p, KMagic, sizeof KMagic) != 0 || LoadLE32(p + 8) != KTimeRecordSize)
        return false;
    header.RingLength = int32_t(LoadLE32(p + 12));
    header.MicroSecPerFrame = int32_t(LoadLE32(p + 16));
    header.Width = int32_t(LoadLE32(p + 20));
    header.Height = int32_t(LoadLE32(p + 24));
    return header.RingLength >= 0;
}

void EncodeRecord(uint8_t* p, const TFrameTime& t) {
    StoreLE64(p, uint64_t(t.Sequence));
    StoreLE64(p + 8, uint64_t(t.Time));
    StoreLE64(p + 16, uint64_t(t.FixTime));
    StoreLE32(p + 24, uint32_t(t.Latitude));
    StoreLE32(p + 28, uint32_t(t.Longitude));
}

TFrameTime DecodeRecord(const uint8_t* p) {
    TFrameTime t;
    t.Sequence = int64_t(LoadLE64(p));
    t.Time = int64_t(LoadLE64(p + 8));
    t.FixTime = int64_t(LoadLE64(p + 16));
    t.Latitude = int32_t(LoadLE32(p + 24));
    t.Longitude = int32_t(LoadLE32(p + 28));
    // A torn or foreign record is no frame.
    if (t.Sequence < 0)
        t.Sequence = 0;
    return t;
}

// Reads the header and the records of a ring of ringLength slots (of the header's own length
// when ringLength is negative), no more: a file stretched far past its ring (damage, another
// program's file) costs neither memory nor time. -errno, or -EINVAL when it is no time index,
// or one of another ring length than asked for.
int ReadFile(int fd, int32_t ringLength, TTimeIndexHeader& header, std::vector<uint8_t>& bytes) {
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return -errno;
    if (status.st_size < off_t(KHeaderSize))
        return -EINVAL;
    bytes.resize(KHeaderSize);
    if (const ssize_t n = PReadSome(fd, bytes.data(), KHeaderSize, 0); n < 0)
        return int(n);
    else if (std::size_t(n) < KHeaderSize || !DecodeHeader(bytes.data(), header))
        return -EINVAL;
    if (ringLength >= 0 && header.RingLength != ringLength)
        return -EINVAL;
    const off_t wanted = off_t(KHeaderSize) + off_t(header.RingLength) * off_t(KTimeRecordSize);
    // The recorder makes the file whole at its start: a ring the file cannot hold is not ours.
    if (ringLength < 0 && status.st_size < wanted)
        return -EINVAL;
    try {
        bytes.resize(std::size_t(std::min(status.st_size, wanted)));
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
    std::size_t done = KHeaderSize;
    while (done < bytes.size()) {
        const ssize_t n = PReadSome(fd, bytes.data() + done, bytes.size() - done, off_t(done));
        if (n < 0)
            return int(n);
        if (n == 0)
            break;
        done += std::size_t(n);
    }
    bytes.resize(done);
    return 0;
}

} // namespace

int TTimeIndex::Open(const std::string& path, const TTimeIndexHeader& header, bool readOnly) {
    FFile.Reset();
    FReadOnly = readOnly;
    FSlots = std::vector<TSlot>(std::size_t(std::max(header.RingLength, 0)));
    FTaken.store(0);
    FWritten.store(0);
    FLastNumber.store(0);
    FStored = 0;

    int fd = OpenRegularFile(path, readOnly ? O_RDONLY : O_RDWR);
    if (fd == -ENOENT && !readOnly)
        fd = OpenRegularFile(path, O_RDWR | O_CREAT | O_EXCL);
    if (fd < 0)
        return fd;
    TFileHandle file(fd);

    TTimeIndexHeader held;
    std::vector<uint8_t> bytes;
    int64_t last = 0;
    if (ReadFile(file.Get(), header.RingLength, held, bytes) == 0) {
        // The records of this ring: the sequence goes on from the newest of them.
        for (std::size_t i = 0; i < FSlots.size(); ++i) {
            const std::size_t at = KHeaderSize + i * KTimeRecordSize;
            if (at + KTimeRecordSize > bytes.size())
                break;
            const TFrameTime t = DecodeRecord(bytes.data() + at);
            FSlots[i].Sequence.store(t.Sequence, std::memory_order_relaxed);
            FSlots[i].Time.store(t.Time, std::memory_order_relaxed);
            FSlots[i].FixTime.store(t.FixTime, std::memory_order_relaxed);
            FSlots[i].Latitude.store(t.Latitude, std::memory_order_relaxed);
            FSlots[i].Longitude.store(t.Longitude, std::memory_order_relaxed);
            last = std::max(last, t.Sequence);
        }
    } else if (!readOnly) {
        // Missing, damaged or of another ring: begun anew, every slot empty.
        if (const int error = TruncateFile(file.Get(), 0); error < 0)
            return error;
    }
    if (!readOnly) {
        uint8_t head[KHeaderSize];
        EncodeHeader(head, header);
        if (const ssize_t n = PWriteAll(file.Get(), head, sizeof head, 0); n < 0)
            return int(n);
        const off_t size = off_t(KHeaderSize + FSlots.size() * KTimeRecordSize);
        struct stat status {};
        if (::fstat(file.Get(), &status) == 0 && status.st_size < size)
            if (const int error = TruncateFile(file.Get(), size); error < 0)
                return error;
    }
    FTaken.store(last);
    FWritten.store(last);
    FStored = last;
    FFile = std::move(file);
    return 0;
}

int64_t TTimeIndex::Begin(int32_t number, int64_t time, const std::optional<TGPSFix>& fix) {
    const int64_t sequence = FTaken.load(std::memory_order_relaxed) + 1;
    FTaken.store(sequence, std::memory_order_release);
    if (number < 1 || std::size_t(number) > FSlots.size())
        return sequence;
    TSlot& slot = FSlots[std::size_t(number) - 1];
    slot.Sequence.store(0, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
    slot.Time.store(time, std::memory_order_relaxed);
    slot.FixTime.store(fix ? fix->Time : 0, std::memory_order_relaxed);
    slot.Latitude.store(fix ? fix->Latitude : 0, std::memory_order_relaxed);
    slot.Longitude.store(fix ? fix->Longitude : 0, std::memory_order_relaxed);
    slot.Sequence.store(sequence, std::memory_order_release);
    return sequence;
}

TFrameTime TTimeIndex::Get(int32_t number) const {
    TFrameTime t;
    if (number < 1 || std::size_t(number) > FSlots.size())
        return t;
    const TSlot& slot = FSlots[std::size_t(number) - 1];
    const int64_t before = slot.Sequence.load(std::memory_order_acquire);
    t.Time = slot.Time.load(std::memory_order_relaxed);
    t.FixTime = slot.FixTime.load(std::memory_order_relaxed);
    t.Latitude = slot.Latitude.load(std::memory_order_relaxed);
    t.Longitude = slot.Longitude.load(std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_acquire);
    const int64_t after = slot.Sequence.load(std::memory_order_relaxed);
    t.Sequence = before == after ? before : 0;
    return t;
}

int TTimeIndex::WriteRange(int32_t first, int32_t count) {
    FBuffer.resize(std::size_t(count) * KTimeRecordSize);
    for (int32_t i = 0; i < count; ++i)
        EncodeRecord(FBuffer.data() + std::size_t(i) * KTimeRecordSize, Get(first + i));
    const ssize_t n = PWriteAll(FFile.Get(), FBuffer.data(), FBuffer.size(),
                                off_t(KHeaderSize + std::size_t(first - 1) * KTimeRecordSize));
    return n < 0 ? int(n) : 0;
}

int TTimeIndex::Store() {
    const int32_t ring = Length();
    if (!FFile.Valid() || FReadOnly || ring < 1 || Written() <= FStored)
        return 0;
    // The last frame written and its sequence, taken from its slot as one pair: the handler
    // may finish another frame between two loads of its counters.
    const int32_t last = FLastNumber.load(std::memory_order_acquire);
    if (last < 1 || last > ring)
        return 0;
    const int64_t written = Get(last).Sequence;
    if (written <= FStored)
        return 0;
    // The frames since the last store lie just before the last one written, in ring order.
    const auto count = static_cast<int32_t>(std::min<int64_t>(written - FStored, ring));
    int32_t first = last - count + 1;
    int result = 0;
    if (first < 1) {
        result = WriteRange(first + ring, 1 - first);
        first = 1;
    }
    if (const int error = WriteRange(first, last - first + 1); error < 0)
        result = error;
    FStored = written;
    return result;
}

void TTimeIndex::Clear(int32_t first, int32_t last) {
    const int32_t ring = Length();
    if (ring < 1 || first < 1 || first > ring || last < 1 || last > ring)
        return;
    for (int32_t n = first;; n = n % ring + 1) {
        FSlots[std::size_t(n) - 1].Sequence.store(0, std::memory_order_release);
        if (n == last)
            break;
    }
    if (!FFile.Valid() || FReadOnly)
        return;
    if (first <= last) {
        WriteRange(first, last - first + 1);
    } else {
        WriteRange(first, ring - first + 1);
        WriteRange(1, last);
    }
}

int ReadTimeIndex(const std::string& path, TTimeIndexHeader& header,
                  std::vector<TFrameTime>& records) {
    const int fd = OpenRegularFile(path, O_RDONLY);
    if (fd < 0)
        return fd;
    TFileHandle file(fd);
    std::vector<uint8_t> bytes;
    if (const int error = ReadFile(file.Get(), -1, header, bytes); error < 0)
        return error;
    try {
        records.assign(std::size_t(header.RingLength), TFrameTime{});
    } catch (const std::bad_alloc&) {
        return -ENOMEM;
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::size_t at = KHeaderSize + i * KTimeRecordSize;
        if (at + KTimeRecordSize > bytes.size())
            break;
        records[i] = DecodeRecord(bytes.data() + at);
    }
    return 0;
}

} // namespace zz

// The frame times of a ring: what times.dat keeps across a restart, what a damaged or foreign
// file turns into, the clearing of skipped slots, and a read-only open that leaves the file be.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "FakeCapture.h"
#include "base/Endian.h"
#include "recorder/TimeIndex.h"

namespace zz::test {
namespace {

// Ten slots make positions easy to follow: in an unbroken run from slot 1, frame 38 lies in slot 8
// of the fourth lap.
constexpr int32_t KRing = 10;
constexpr TTimeIndexHeader KHeader{KRing, 40000, 640, 480};
// The LL matters: the product is 1.8e15, which does not fit in 32 bits.
constexpr int64_t KStart = 1800000000LL * 1000000;

// Frame i of a run: its time and, on every other frame, a fix.
std::optional<TGPSFix> FixOf(int64_t i) {
    if (i % 2 != 0)
        return std::nullopt;
    // Each field changes with i in its own way, latitude up and longitude down, so swapped fields
    // or a record from a neighbouring frame show. Frame 2 has the time KStart + 80000 and the fix
    // time KStart + 75000.
    return TGPSFix{KStart + i * 40000 - 5000, 557000000 + int32_t(i), 376000000 - int32_t(i)};
}

// Frames first..last of a run, numbered as the handler numbers them after frame number.
int32_t Frames(TTimeIndex& times, int32_t number, int64_t first, int64_t last) {
    // number is the last slot used, 0 for none, and the return value can be handed to the next
    // call. The step number % length + 1 turns 0 into 1 and 10 into 1. In a ring of 10, frames 8
    // to 13 after slot 7 take slots 8, 9, 10, 1, 2, 3.
    for (int64_t i = first; i <= last; ++i) {
        number = number % times.Length() + 1;
        const int64_t sequence = times.Begin(number, KStart + i * 40000, FixOf(i));
        times.End(number, sequence);
    }
    return number;
}

// Slots count from 1 and the vector from 0, so element i is slot i + 1, the same order as the
// records of ReadTimeIndex.
std::vector<TFrameTime> Slots(const TTimeIndex& times) {
    std::vector<TFrameTime> slots;
    for (int32_t n = 1; n <= times.Length(); ++n)
        slots.push_back(times.Get(n));
    return slots;
}

void ExpectSame(const std::vector<TFrameTime>& a, const std::vector<TFrameTime>& b,
                const std::string& legend) {
    // Has to be an ASSERT: the loop indexes b by the length of a.
    ASSERT_EQ(a.size(), b.size()) << legend;
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i].Sequence, b[i].Sequence) << legend << ", slot " << i + 1;
        EXPECT_EQ(a[i].Time, b[i].Time) << legend << ", slot " << i + 1;
        EXPECT_EQ(a[i].FixTime, b[i].FixTime) << legend << ", slot " << i + 1;
        EXPECT_EQ(a[i].Latitude, b[i].Latitude) << legend << ", slot " << i + 1;
        EXPECT_EQ(a[i].Longitude, b[i].Longitude) << legend << ", slot " << i + 1;
    }
}

// The file read back as an exporter reads it, against the memory.
void ExpectFileHolds(const std::string& path, const TTimeIndex& times, const std::string& legend) {
    // Reads the file on its own while times may still have it open. The file must be up to date by
    // then, through Store or through a call that writes by itself.
    TTimeIndexHeader header;
    std::vector<TFrameTime> records;
    ASSERT_EQ(ReadTimeIndex(path, header, records), 0) << legend;
    EXPECT_EQ(header.RingLength, times.Length()) << legend;
    ExpectSame(records, Slots(times), legend + " (file)");
}

TEST(TimeIndex, StoredRecordsComeBackAndTheSequenceGoesOn) {
    TTempDir dir;
    const std::string path = dir / KTimeIndexName;
    std::vector<TFrameTime> kept;
    {
        TTimeIndex times;
        ASSERT_EQ(times.Open(path, KHeader, false), 0);
        int32_t number = Frames(times, 0, 1, 7);
        ASSERT_EQ(times.Store(), 0);
        ExpectFileHolds(path, times, "7 frames");
        // Across the ring's end, stored in two pieces.
        number = Frames(times, number, 8, 13);
        ASSERT_EQ(times.Store(), 0);
        ExpectFileHolds(path, times, "13 frames, wrapped");
        // More than a lap between two stores.
        number = Frames(times, number, 14, 38);
        // 25 frames went in since the last store, but just the newest of each slot can be written:
        // slots 1 to 8 hold frames 31 to 38, slots 9 and 10 hold 29 and 30.
        ASSERT_EQ(times.Store(), 0);
        ExpectFileHolds(path, times, "38 frames, 2.5 laps in one store");
        EXPECT_EQ(number, 8);
        kept = Slots(times);
    }
    TTimeIndex times;
    ASSERT_EQ(times.Open(path, KHeader, false), 0);
    ExpectSame(Slots(times), kept, "reopened");
    EXPECT_EQ(times.Taken(), 38);
    EXPECT_EQ(times.Written(), 38);
    // Slot 9 follows slot 8, where the run ended. The sequence goes on from the file, so it is 39
    // and not 1.
    EXPECT_EQ(times.Begin(9, KStart, std::nullopt), 39);
}

TEST(TimeIndex, AnotherRingLengthStartsAnew) {
    TTempDir dir;
    const std::string path = dir / KTimeIndexName;
    {
        TTimeIndex times;
        ASSERT_EQ(times.Open(path, KHeader, false), 0);
        Frames(times, 0, 1, 10);
        times.Store();
    }
    TTimeIndex times;
    TTimeIndexHeader longer = KHeader;
    // The old records cannot be carried over: with another length the same frame belongs in
    // another slot, frame 11 in slot 1 of ten but in slot 11 of twelve.
    longer.RingLength = 12;
    ASSERT_EQ(times.Open(path, longer, false), 0);
    EXPECT_EQ(times.Length(), 12);
    EXPECT_EQ(times.Taken(), 0);
    for (const TFrameTime& t : Slots(times))
        EXPECT_EQ(t.Sequence, 0);
    // No Store comes before this, so Open has to have written the new, empty ring to the file
    // itself.
    ExpectFileHolds(path, times, "ring of 12");
    // The header takes the room of one record, so 12 slots make 13 records in size.
    EXPECT_EQ(std::filesystem::file_size(path), KTimeRecordSize * 13);
}

// A times.dat of this ring for a damaged-file case: the header and records as Open writes them.
std::string OwnHeader(int32_t ring) {
    // The magic takes bytes 0 to 7, the record size bytes 8 to 11 and the ring length bytes 12 to
    // 15, the numbers little-endian. The remaining bytes stay zero.
    std::string head(KTimeRecordSize, '\0');
    std::memcpy(head.data(), "ZZTIME01", 8);
    StoreLE32(reinterpret_cast<uint8_t*>(head.data()) + 8, uint32_t(KTimeRecordSize));
    StoreLE32(reinterpret_cast<uint8_t*>(head.data()) + 12, uint32_t(ring));
    return head;
}

struct TDamagedCase {
    const char* Legend;
    std::string Content;
    off_t Size = -1; // the file stretched (sparse) to this size, when not -1
};

TEST(TimeIndex, DamagedOrForeignFileIsTakenAsEmpty) {
    std::string garbage(700, '\0');
    for (std::size_t i = 0; i < garbage.size(); ++i)
        garbage[i] = char(i * 37 + 11);
    std::string negative = OwnHeader(KRing);
    // Overwrites the ring length. Read as a signed 32-bit number it is -2147483647.
    StoreLE32(reinterpret_cast<uint8_t*>(negative.data()) + 12, 0x80000001u);
    std::string otherRecordSize = OwnHeader(KRing);
    otherRecordSize[8] = 16;
    // The stretched files are sparse and take next to no disk space, but code that trusted their
    // size, or the ring length in the header, would read or allocate gigabytes.
    const TDamagedCase cases[] = {
        {"empty file", ""},
        {"garbage", garbage},
        {"header cut short", OwnHeader(KRing).substr(0, 20)},
        {"foreign magic", "RIFF" + OwnHeader(KRing).substr(4)},
        {"negative ring length", negative},
        {"another record size", otherRecordSize},
        {"garbage stretched to 32 GB", garbage, off_t(1) << 35},
        {"this ring's header stretched to 32 GB", OwnHeader(KRing), off_t(1) << 35},
        {"this ring's header stretched past 64 GB", OwnHeader(KRing), (off_t(1) << 36) + 4096},
        {"a ring of 2^31 - 1 slots in a 32 GB file", OwnHeader(0x7FFFFFFF), off_t(1) << 35},
    };
    for (const TDamagedCase& c : cases) {
        TTempDir dir;
        const std::string path = dir / KTimeIndexName;
        WriteText(path, c.Content);
        if (c.Size >= 0) {
            ASSERT_EQ(::truncate(path.c_str(), c.Size), 0) << c.Legend;
        }

        // An exporter reading it sees no time index, or an empty one; never a crash or a wait.
        const auto began = std::chrono::steady_clock::now();
        TTimeIndexHeader header;
        std::vector<TFrameTime> records;
        const int read = ReadTimeIndex(path, header, records);
        // Both answers are allowed because some cases have a proper header: this ring's header
        // stretched with zeros is a valid file without frames. The bound on the record count keeps
        // a huge file from giving a huge vector.
        EXPECT_TRUE(read == -EINVAL || read == 0) << c.Legend << ": " << read;
        for (const TFrameTime& t : records)
            ASSERT_EQ(t.Sequence, 0) << c.Legend;
        EXPECT_LE(records.size(), std::size_t(KRing)) << c.Legend;

        // Comes before the writing open, which turns the file into a new one; after that there
        // would be no damage left to meet.
        TTimeIndex readOnly;
        EXPECT_EQ(readOnly.Open(path, KHeader, true), 0) << c.Legend;
        for (const TFrameTime& t : Slots(readOnly))
            EXPECT_EQ(t.Sequence, 0) << c.Legend;
        readOnly.Close();

        TTimeIndex times;
        ASSERT_EQ(times.Open(path, KHeader, false), 0) << c.Legend;
        // The length comes from the header passed to Open, not from what the file claims.
        EXPECT_EQ(times.Length(), KRing) << c.Legend;
        EXPECT_EQ(times.Taken(), 0) << c.Legend;
        for (const TFrameTime& t : Slots(times))
            EXPECT_EQ(t.Sequence, 0) << c.Legend;
        // Recording goes on into it as into a new file.
        Frames(times, 0, 1, 4);
        EXPECT_EQ(times.Store(), 0) << c.Legend;
        ExpectFileHolds(path, times, c.Legend);
        // Covers the reading, both opens and the store. Going through 32 GB of zeros would be
        // likely to break the limit.
        EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(3)) << c.Legend;
    }
}

TEST(TimeIndex, ClearEmptiesTheSlotsAcrossTheRingsEnd) {
    struct TCase {
        const char* Legend;
        int32_t First;
        int32_t Last;
        std::vector<int32_t> Cleared;
    };
    // Both ends are included. Last below First means the range runs over the ring's end: 8 to 2 is
    // 8, 9, 10, 1, 2. Slot 0 does not exist, so 0 to 3 clears nothing, not even slots 1 to 3.
    const TCase cases[] = {
        {"within the ring", 3, 5, {3, 4, 5}},
        {"one slot", 7, 7, {7}},
        {"across the end", 8, 2, {8, 9, 10, 1, 2}},
        {"from the last slot to the first", 10, 1, {10, 1}},
        {"out of the ring: nothing", 0, 3, {}},
    };
    for (const TCase& c : cases) {
        TTempDir dir;
        const std::string path = dir / KTimeIndexName;
        TTimeIndex times;
        ASSERT_EQ(times.Open(path, KHeader, false), 0);
        // Ten frames fill ten slots, so slot n holds sequence n. That is why the check below can
        // expect n for a slot that was not cleared.
        Frames(times, 0, 1, 10);
        times.Store();
        times.Clear(c.First, c.Last);
        for (int32_t n = 1; n <= KRing; ++n) {
            const bool cleared =
                std::find(c.Cleared.begin(), c.Cleared.end(), n) != c.Cleared.end();
            EXPECT_EQ(times.Get(n).Sequence, cleared ? 0 : n) << c.Legend << ", slot " << n;
        }
        // There is no Store after Clear, so Clear must have brought the file up to date itself.
        ExpectFileHolds(path, times, c.Legend);
        // Cleared slots stay cleared in a restart.
        times.Close();
        TTimeIndex again;
        ASSERT_EQ(again.Open(path, KHeader, false), 0);
        // times is closed by now but still serves its records from memory, and they are compared
        // with what the new object read from the file.
        ExpectSame(Slots(again), Slots(times), std::string(c.Legend) + ", reopened");
    }
}

TEST(TimeIndex, ReadOnlyOpenNeverWrites) {
    TTempDir dir;
    const std::string path = dir / KTimeIndexName;
    std::vector<TFrameTime> kept;
    {
        TTimeIndex times;
        ASSERT_EQ(times.Open(path, KHeader, false), 0);
        Frames(times, 0, 1, 6);
        times.Store();
        kept = Slots(times);
    }
    const std::vector<uint8_t> before = ReadBytes(path);
    struct TCase {
        const char* Legend;
        int32_t Ring;
    };
    // With the other length the file does not fit the ring asked for, which makes a writing open
    // start it anew. A read-only open must leave it alone even then.
    for (const TCase c : {TCase{"the same ring", KRing}, TCase{"another ring length", 12}}) {
        TTimeIndex times;
        TTimeIndexHeader header = KHeader;
        header.RingLength = c.Ring;
        ASSERT_EQ(times.Open(path, header, true), 0) << c.Legend;
        if (c.Ring == KRing)
            ExpectSame(Slots(times), kept, c.Legend);
        // Nine frames after slot 6 end in slot 5 of a ring of 10 and in slot 3 of a ring of 12.
        // Both runs cross the ring's end, and the Clear below covers slots 1 up to there.
        const int32_t number = Frames(times, 6, 7, 15);
        // Having nothing to write to is no error here: Store returns 0 and the file stays as it
        // was.
        EXPECT_EQ(times.Store(), 0) << c.Legend;
        times.Clear(1, number);
        times.Close();
        EXPECT_EQ(ReadBytes(path), before) << c.Legend;
    }
    // A missing file is not made.
    TTimeIndex times;
    EXPECT_EQ(times.Open(dir / "missing.dat", KHeader, true), -ENOENT);
    EXPECT_FALSE(std::filesystem::exists(dir / "missing.dat"));
    // Even after the failed open the ring has its length, so the object can still be asked for its
    // slots.
    EXPECT_EQ(times.Length(), KRing);
}

} // namespace
} // namespace zz::test

// The frame times written by the frame handler while other threads read them (the events'
// copier) and store them (the sync thread): a reader never takes a record half old, half new.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "FakeCapture.h"
#include "recorder/TimeIndex.h"

namespace zz::test {
namespace {

// Every field of a frame's record follows from its sequence, so a torn read shows.
TFrameTime Expected(int64_t sequence) {
    return {sequence, sequence * 1000, sequence * 1000 + 7, int32_t(sequence % 900000000),
            -int32_t(sequence % 1800000000)};
}

TEST(TimeIndexConcurrency, ReadersNeverSeeATornRecordAndTheFileHoldsTheLastLap) {
    TTempDir dir;
    const std::string path = dir / "times.dat";
    constexpr int32_t KRing = 64;
    constexpr int64_t KFrames = 200000;
    TTimeIndex times;
    ASSERT_EQ(times.Open(path, {KRing, 40000, 640, 480}, false), 0);

    std::atomic<bool> done{false};
    std::atomic<int64_t> torn{0}, seen{0};
    std::thread reader([&] {
        while (!done.load()) {
            for (int32_t n = 1; n <= KRing; ++n) {
                const TFrameTime t = times.Get(n);
                if (t.Sequence == 0)
                    continue;
                const TFrameTime e = Expected(t.Sequence);
                seen.fetch_add(1);
                if (t.Time != e.Time || t.FixTime != e.FixTime || t.Latitude != e.Latitude ||
                    t.Longitude != e.Longitude || (t.Sequence - 1) % KRing + 1 != n)
                    torn.fetch_add(1);
            }
        }
    });
    std::thread sync([&] {
        while (!done.load()) {
            times.Store();
            std::this_thread::yield();
        }
    });
    int32_t number = 0;
    for (int64_t f = 1; f <= KFrames; ++f) {
        // Halfway, the reader has certainly read records while they were being written.
        if (f == KFrames / 2)
            while (seen.load() == 0)
                std::this_thread::yield();
        number = number % KRing + 1;
        const TFrameTime e = Expected(f);
        const int64_t sequence =
            times.Begin(number, e.Time, TGPSFix{e.FixTime, e.Latitude, e.Longitude});
        ASSERT_EQ(sequence, f);
        times.End(number, sequence);
    }
    done.store(true);
    reader.join();
    sync.join();
    times.Store();
    EXPECT_EQ(torn.load(), 0) << "of " << seen.load() << " records read";
    EXPECT_GT(seen.load(), 0);

    // The file holds the last lap, record for record.
    TTimeIndexHeader header;
    std::vector<TFrameTime> records;
    ASSERT_EQ(ReadTimeIndex(path, header, records), 0);
    ASSERT_EQ(records.size(), std::size_t(KRing));
    for (int32_t n = 1; n <= KRing; ++n) {
        const TFrameTime e = Expected(KFrames - KRing + n);
        EXPECT_EQ(records[std::size_t(n) - 1].Sequence, e.Sequence) << "slot " << n;
        EXPECT_EQ(records[std::size_t(n) - 1].Time, e.Time) << "slot " << n;
        EXPECT_EQ(records[std::size_t(n) - 1].Latitude, e.Latitude) << "slot " << n;
    }
}

} // namespace
} // namespace zz::test

// Reading a ring back while it records: every slot byte for byte from the frame files or the
// AVI parts (closed or still growing), the backup where the main directory lost a frame, and
// -ESTALE once the ring came back to a frame.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "FakeCapture.h"
#include "RecordingFixture.h"
#include "events/RingFrames.h"

namespace zz::test {
namespace {

constexpr int64_t KStart = 1800000000LL * 1000000;
constexpr int64_t KPeriod = 100000;

struct TRing {
    TTempDir Home;
    TFakeClock Clock{KStart};
    TRecording Recording;
    explicit TRing(TRingSetup setup) : Recording(std::move(setup), Home.Path().string(), Clock) {
        Recording.Start();
    }
    void Record(int count) { RecordTicks({&Recording}, Clock, count, KPeriod); }
    TRingReader Reader() {
        return TRingReader(Recording.Layout(),
                           [this](int32_t n) { return Recording.Times().Get(n); });
    }
};

TRingSetup RingSetup(bool video) {
    TRingSetup setup;
    setup.Video = video;
    return setup;
}

// Every slot that holds a frame reads back as that frame, from the directory given.
void ExpectEverySlotReads(TRing& ring, TRingReader& reader, const std::string& dir,
                          const std::string& legend) {
    std::vector<uint8_t> bytes;
    for (int32_t n = 1; n <= ring.Recording.RingSetup().RingLength; ++n) {
        const TFrameTime t = ring.Recording.Times().Get(n);
        if (t.Sequence == 0)
            continue;
        if (ring.Recording.Frame(t.Sequence).Gone) {
            // The part's file was begun anew since: the time index still names the frame.
            EXPECT_EQ(reader.Read(n, t.Sequence, bytes), -ESTALE) << legend << ", slot " << n;
            continue;
        }
        ASSERT_EQ(reader.Read(n, t.Sequence, bytes), 0) << legend << ", slot " << n;
        EXPECT_EQ(bytes, ring.Recording.Frame(t.Sequence).Bytes) << legend << ", slot " << n;
        EXPECT_EQ(reader.Source().rfind(dir, 0), 0u)
            << legend << ", slot " << n << " read from " << reader.Source();
        EXPECT_TRUE(reader.StillHeld(n, t.Sequence)) << legend << ", slot " << n;
    }
}

TEST(RingFrames, FramesModeReadsEverySlotAndFallsBackToTheBackup) {
    TRing ring(RingSetup(false));
    ring.Record(44); // across the ring's end and part boundaries
    TRingReader reader = ring.Reader();
    ExpectEverySlotReads(ring, reader, ring.Recording.MainDir(), "frames");

    struct TCase {
        const char* Legend;
        std::function<void(const std::string& path)> Damage;
    };
    const TCase cases[] = {
        {"main file removed", [](const std::string& path) { ::unlink(path.c_str()); }},
        {"main file torn at its start",
         [](const std::string& path) {
             std::vector<uint8_t> bytes = ReadBytes(path);
             bytes[0] = bytes[1] = 0;
             WriteBytes(path, bytes);
         }},
        {"main file empty", [](const std::string& path) { WriteBytes(path, {}); }},
        {"main file of one byte", [](const std::string& path) { WriteBytes(path, {0xFF}); }},
    };
    int32_t slot = 30;
    for (const TCase& c : cases) {
        ++slot;
        const TRingLayout layout = ring.Recording.Layout();
        c.Damage(FrameFilePath(layout.Dirs[0], slot, layout.PartSize));
        const int64_t sequence = ring.Recording.Times().Get(slot).Sequence;
        std::vector<uint8_t> bytes;
        ASSERT_EQ(reader.Read(slot, sequence, bytes), 0) << c.Legend;
        EXPECT_EQ(bytes, ring.Recording.Frame(sequence).Bytes) << c.Legend;
        EXPECT_EQ(reader.Source(), FrameFilePath(layout.Dirs[1], slot, layout.PartSize))
            << c.Legend;
        // Without the backup's copy no directory holds it.
        ::unlink(FrameFilePath(layout.Dirs[1], slot, layout.PartSize).c_str());
        EXPECT_EQ(reader.Read(slot, sequence, bytes), -ENOENT) << c.Legend;
    }
}

TEST(RingFrames, VideoModeReadsClosedPartsAndThePartStillWritten) {
    TRing ring(RingSetup(true));
    ring.Record(44); // frame 1 began part 0 anew; its file is open and growing
    TRingReader reader = ring.Reader();
    ExpectEverySlotReads(ring, reader, ring.Recording.MainDir(), "44 frames");
    // The open part grows under the reader that scanned it, then the next part begins.
    for (int more = 0; more < 8; ++more) {
        ring.Record(1);
        ExpectEverySlotReads(ring, reader, ring.Recording.MainDir(),
                             "frame " + std::to_string(45 + more));
    }
    // A part lost from the main directory is read from the backup.
    const TRingLayout layout = ring.Recording.Layout();
    ::unlink(PartFilePath(layout.Dirs[0], 35, layout.PartSize).c_str());
    TRingReader fresh = ring.Reader();
    std::vector<uint8_t> bytes;
    for (int32_t n = 30; n <= 39; ++n) {
        const int64_t sequence = ring.Recording.Times().Get(n).Sequence;
        ASSERT_EQ(fresh.Read(n, sequence, bytes), 0) << "slot " << n;
        EXPECT_EQ(bytes, ring.Recording.Frame(sequence).Bytes) << "slot " << n;
        EXPECT_EQ(fresh.Source(), PartFilePath(layout.Dirs[1], n, layout.PartSize));
    }
}

TEST(RingFrames, AFrameTheRingCameBackToIsStale) {
    // After a lap of 40 frames the ring goes on; frames of the first lap are asked for.
    struct TCase {
        const char* Legend;
        int More;     // frames recorded after the first lap
        int32_t Slot; // read as it was in the first lap (sequence = slot)
        bool FramesHeld;
        bool VideoHeld;
    };
    const TCase cases[] = {
        {"the slot itself rewritten", 5, 3, false, false},
        {"the part's first slot rewritten", 10, 10, false, false},
        {"one frame of the part rewritten, slot later in it", 10, 15, true, false},
        {"two frames of the part rewritten, slot later in it", 11, 15, true, false},
        {"four frames of the part rewritten, slot later in it", 13, 15, true, false},
        {"part 0 rewritten, a slot of part 1", 9, 15, true, true},
        {"the next part, untouched", 13, 25, true, true},
    };
    for (const bool video : {false, true}) {
        for (const TCase& c : cases) {
            const std::string legend = std::string(video ? "video: " : "frames: ") + c.Legend;
            TRing ring(RingSetup(video));
            ring.Record(40);
            TRingReader reader = ring.Reader();
            std::vector<uint8_t> bytes;
            // Read once while held, so that the reader keeps the part open and scanned.
            ASSERT_EQ(reader.Read(c.Slot, c.Slot, bytes), 0) << legend;
            ring.Record(c.More);
            const bool held = video ? c.VideoHeld : c.FramesHeld;
            const int result = reader.Read(c.Slot, c.Slot, bytes);
            if (held) {
                EXPECT_EQ(result, 0) << legend;
                EXPECT_EQ(bytes, ring.Recording.Frame(c.Slot).Bytes) << legend;
            } else {
                EXPECT_EQ(result, -ESTALE) << legend;
                EXPECT_FALSE(reader.StillHeld(c.Slot, c.Slot)) << legend;
            }
            // A reader that never saw the part before answers the same.
            TRingReader fresh = ring.Reader();
            EXPECT_EQ(fresh.Read(c.Slot, c.Slot, bytes), held ? 0 : -ESTALE) << legend;
        }
    }
}

TEST(RingFrames, APartFileBegunAfterARestartMapsItsFrames) {
    TRing ring(RingSetup(true));
    ring.Record(45); // the second lap is in part 0
    // An orderly stop: the ring goes on in the next part, after its first frame.
    const int32_t next = ring.Recording.Stop();
    ASSERT_EQ(next, 11);
    ring.Recording.Start(next);
    ring.Record(8); // slots 12..19: part 1's file begins at slot 12
    EXPECT_EQ(ring.Recording.Number(), 19);
    for (int32_t n = 6; n <= 11; ++n)
        EXPECT_EQ(ring.Recording.Times().Get(n).Sequence, 0) << "skipped slot " << n;
    TRingReader reader = ring.Reader();
    ExpectEverySlotReads(ring, reader, ring.Recording.MainDir(), "after the restart");

    // Read from times.dat as an exporter does.
    ring.Recording.Store();
    TTimeIndexHeader header;
    std::vector<TFrameTime> records;
    ASSERT_EQ(ReadTimeIndex(ring.Recording.MainDir() + "/" + KTimeIndexName, header, records), 0);
    TRingReader fromFile(ring.Recording.Layout(), [&records](int32_t n) {
        return n >= 1 && std::size_t(n) <= records.size() ? records[std::size_t(n) - 1]
                                                          : TFrameTime{};
    });
    std::vector<uint8_t> bytes;
    int read = 0;
    for (int32_t n = 1; n <= header.RingLength; ++n) {
        const TFrameTime& t = records[std::size_t(n) - 1];
        if (t.Sequence == 0)
            continue;
        ASSERT_EQ(fromFile.Read(n, t.Sequence, bytes), 0) << "slot " << n;
        EXPECT_EQ(bytes, ring.Recording.Frame(t.Sequence).Bytes) << "slot " << n;
        ++read;
    }
    EXPECT_EQ(read, 40 - 6);
}

} // namespace
} // namespace zz::test

// The latest-frame hand-over's rule, step by step: when the handler may put a new frame in place,
// what each reader takes, which release frees the frame, and the copy for the brightness
// measurement.
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include "recorder/LatestFrame.h"

namespace zz::test {
namespace {

// Frame n: n bytes of value n, so that its tag and its size tell it apart.
std::vector<uint8_t> Tagged(int n) {
    return std::vector<uint8_t>(std::size_t(n), uint8_t(n));
}

int TagOf(const TFrameSnapshot& frame) {
    if (!frame)
        return -1; // none
    return frame->empty() ? 0 : (*frame)[0];
}

// The steps, separated by blanks: "O3" the handler offers frame 3 (with ring number 3), "E" it
// offers an empty frame, "Ta" reader a takes, "Ra" reader a releases what it took last, "C" the
// brightness measurement asks for a copy.
struct TStepsCase {
    const char* legend;
    const char* steps;
    int latest;                    // tag of the latest frame afterwards (0: the empty start)
    bool ready;                    // whether it is still ready
    int copy;                      // tag of the copy (-1: none)
    std::map<char, int> took = {}; // tag of what each reader took last (-1: nothing)
};

void PrintTo(const TStepsCase& c, std::ostream* out) {
    *out << c.legend << ": " << c.steps;
}

class HandOverRule : public ::testing::TestWithParam<TStepsCase> {};

TEST_P(HandOverRule, FollowsTheSteps) {
    const TStepsCase& c = GetParam();
    TLatestFrame frames;
    std::map<char, TLatestFrame::TTaken> taken;
    std::vector<std::vector<uint8_t>> offered; // alive for the whole case, like camera frames
    int32_t number = 0;

    const std::string steps = c.steps;
    for (std::size_t at = 0; at < steps.size(); ++at) {
        const char step = steps[at];
        if (step == ' ')
            continue;
        if (step == 'O' || step == 'E') {
            int tag = 0;
            while (at + 1 < steps.size() && std::isdigit(static_cast<unsigned char>(steps[at + 1])))
                tag = tag * 10 + (steps[++at] - '0');
            offered.push_back(Tagged(tag));
            const auto& bytes = offered.back();
            frames.Offer(++number, MJPEGAsJPEGPieces(bytes.data(), int32_t(bytes.size())));
        } else if (step == 'T') {
            taken[steps[++at]] = frames.Take();
        } else if (step == 'R') {
            frames.Release(taken[steps[++at]].Frame);
        } else if (step == 'C') {
            frames.RequestCopy();
        } else {
            FAIL() << "unknown step " << step;
        }
    }

    EXPECT_EQ(TagOf(frames.Latest()), c.latest);
    EXPECT_EQ(frames.Ready(), c.ready);
    EXPECT_EQ(TagOf(frames.Copy()), c.copy);
    for (const auto& [reader, tag] : c.took)
        EXPECT_EQ(TagOf(taken[reader].Frame), tag) << "reader " << reader;
    EXPECT_EQ(frames.Number(), number);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, HandOverRule,
    ::testing::Values(
        TStepsCase{"nothingYet", "", 0, false, -1},
        TStepsCase{"firstFrameIsReady", "O1", 1, true, -1},
        TStepsCase{"readyFrameStaysUntilReleased", "O1 O2 O3", 1, true, -1},
        TStepsCase{"releaseLetsTheNextIn", "O1 Ta Ra O2", 2, true, -1, {{'a', 1}}},
        TStepsCase{"everyTakeWhileReadyGetsTheSameFrame",
                   "O1 Ta Tb Tc O2",
                   1,
                   true,
                   -1,
                   {{'a', 1}, {'b', 1}, {'c', 1}}},
        TStepsCase{"theFirstReleaseFreesIt", "O1 Ta Tb Ra", 1, false, -1, {{'b', 1}}},
        TStepsCase{"takeAfterTheReleaseGetsNothing", "O1 Ta Ra Tb", 1, false, -1, {{'b', -1}}},
        // The race of a fan-out: b finishes the frame it shares with a after a released it and
        // the handler put frame 2 in place; b's release must not free frame 2 under the
        // readers waiting for it.
        TStepsCase{"releaseOfAnOlderFrameLeavesTheNewerReady", "O1 Ta Tb Ra O2 Rb O3", 2, true, -1},
        TStepsCase{
            "theNewerIsFreedByItsOwnTaker", "O1 Ta Tb Ra O2 Rb Tb Rb O3", 3, true, -1, {{'b', 2}}},
        TStepsCase{"releaseWithNothingTakenChangesNothing", "O1 Rz", 1, true, -1},
        TStepsCase{"secondReleaseChangesNothing", "O1 Ta Ra Ra O2 Tb Ra", 2, true, -1},
        TStepsCase{"emptyFrameIsNotOffered", "E0", 0, false, -1},
        TStepsCase{"emptyFrameLeavesTheFreeSlotFree", "O1 Ta Ra E0 O2", 2, true, -1},
        TStepsCase{"copyOnlyWhenAsked", "O1 Ta Ra O2", 2, true, -1},
        TStepsCase{"copyIsTheNextFrame", "C O1", 1, true, 1},
        TStepsCase{"copyIsMadeWhileTheLatestIsHeld", "O1 C O2 O3", 1, true, 2},
        TStepsCase{"copyStaysUntilTheNextOne", "C O1 Ta Ra O2 O3", 2, true, 1},
        TStepsCase{"copyWaitsForAFrameWithBytes", "C E0 O4", 4, true, 4},
        TStepsCase{"copyAskedAgainIsReplaced", "C O1 C O2", 1, true, 2}),
    [](const auto& tc) { return std::string(tc.param.legend); });

TEST(HandOver, TakeGivesTheRingNumberOfNowNotOfTheFrame) {
    TLatestFrame frames;
    const auto one = Tagged(1), two = Tagged(2);
    frames.Offer(41, MJPEGAsJPEGPieces(one.data(), int32_t(one.size())));
    frames.Offer(42, MJPEGAsJPEGPieces(two.data(), int32_t(two.size())));
    const TLatestFrame::TTaken taken = frames.Take();
    EXPECT_EQ(TagOf(taken.Frame), 1);
    EXPECT_EQ(taken.Number, 42);
}

TEST(HandOver, OneSnapshotServesTheLatestFrameAndTheCopy) {
    TLatestFrame frames;
    frames.RequestCopy();
    const auto bytes = Tagged(7);
    frames.Offer(1, MJPEGAsJPEGPieces(bytes.data(), int32_t(bytes.size())));
    EXPECT_EQ(frames.Copy(), frames.Latest());
}

// Snapshot buffers are reused once nobody holds them: frames held by readers (a slow viewer, a
// measurement) keep their bytes whatever the handler does meanwhile.
TEST(HandOver, HeldSnapshotsNeverChangeWhileBuffersAreReused) {
    TLatestFrame frames;
    std::vector<std::vector<uint8_t>> offered;
    std::vector<TLatestFrame::TTaken> held;
    for (int n = 1; n <= 60; ++n) {
        offered.push_back(Tagged(n));
        frames.Offer(n, MJPEGAsJPEGPieces(offered.back().data(), int32_t(n)));
        if (n % 3 == 0)
            frames.RequestCopy();
        TLatestFrame::TTaken taken = frames.Take();
        frames.Release(taken.Frame);
        if (n % 7 == 0)
            held.push_back(std::move(taken));
    }
    ASSERT_FALSE(held.empty());
    for (const auto& taken : held) {
        ASSERT_TRUE(taken.Frame);
        EXPECT_EQ(*taken.Frame, Tagged(TagOf(taken.Frame)));
        EXPECT_EQ(taken.Frame->size(), std::size_t(taken.Number));
    }
}

TEST(HandOver, ClearLeavesNothing) {
    TLatestFrame frames;
    frames.RequestCopy();
    const auto bytes = Tagged(3);
    frames.Offer(1, MJPEGAsJPEGPieces(bytes.data(), int32_t(bytes.size())));
    const TFrameSnapshot kept = frames.Take().Frame;
    frames.Clear();
    EXPECT_FALSE(frames.Ready());
    EXPECT_EQ(frames.Latest(), nullptr);
    EXPECT_EQ(frames.Copy(), nullptr);
    EXPECT_EQ(*kept, bytes); // a reader's snapshot outlives the hand-over's
}

} // namespace
} // namespace zz::test

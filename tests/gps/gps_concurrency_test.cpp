// The GPS reader's sentence shared with cameras that read it at any moment: every copy is a
// whole sentence, never one being replaced, and the count stays within its bound.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "Daemon.h"
#include "FakeSerial.h"
#include "gps/GPS.h"

namespace zz::test {
namespace {

// Sentence i: its number, a run of i % 40 dots and the number again, so a torn copy shows.
std::string Sentence(int i) {
    return "$GPRMC," + std::to_string(i) + "," + std::string(std::size_t(i % 40), '.') + "*" +
           std::to_string(i);
}

// The number of a whole sentence, or -1 when the copy is not one.
int NumberOf(const std::string& sentence) {
    const std::string prefix = "$GPRMC,";
    if (sentence.compare(0, prefix.size(), prefix) != 0)
        return -1;
    const auto comma = sentence.find(',', prefix.size());
    if (comma == std::string::npos)
        return -1;
    const int number = std::atoi(sentence.c_str() + prefix.size());
    return sentence == Sentence(number) ? number : -1;
}

TEST(GPSSharing, CamerasReadWholeSentencesWhileTheReaderTakesNewOnes) {
    constexpr int Sentences = 3000;
    TFakeSerialKernel kernel;
    kernel.Plug("/dev/ttyUSB0");
    TGPSThread gps("/dev/ttyUSB0", 4200, kernel);

    std::atomic<bool> done{false};
    std::atomic<int> torn{0}, backwards{0}, overfull{0};
    std::vector<std::jthread> cameras;
    for (int c = 0; c < 3; ++c)
        cameras.emplace_back([&] {
            int previous = -1;
            std::string sentence;
            while (!done.load()) {
                if (gps.LineCount() > 99)
                    ++overfull;
                if (!gps.LatestSentence(sentence))
                    continue;
                const int number = NumberOf(sentence);
                if (number < 0)
                    ++torn;
                else if (number < previous)
                    ++backwards;
                previous = std::max(previous, number);
            }
        });

    std::string stream;
    for (int i = 1; i <= Sentences; ++i)
        stream += Sentence(i) + "\r\n";
    std::mt19937 random(7);
    for (std::size_t at = 0; at < stream.size();) {
        const std::size_t size = random() % 200 + 1;
        ASSERT_TRUE(kernel.Send("/dev/ttyUSB0", std::string_view(stream).substr(at, size)));
        at += size;
    }
    std::string last;
    EXPECT_TRUE(WaitFor([&] { return gps.LatestSentence(last) && last == Sentence(Sentences); }))
        << last;
    done = true;
    cameras.clear();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(backwards.load(), 0);
    EXPECT_EQ(overfull.load(), 0);
    EXPECT_EQ(gps.LineCount(), 99u);
}

} // namespace
} // namespace zz::test

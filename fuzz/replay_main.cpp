// Runs a fuzz target without libFuzzer: every file of the seed directory given, then a bounded
// number of deterministic mutations of each seed (bit flips, truncations, byte runs).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static void Run(const std::vector<uint8_t>& input) {
    // A copy of exactly the input's size, so that the sanitizers see every read past its end.
    std::vector<uint8_t> copy(input);
    LLVMFuzzerTestOneInput(copy.empty() ? nullptr : copy.data(), copy.size());
}

int main(int argc, char** argv) {
    std::vector<std::vector<uint8_t>> seeds;
    seeds.push_back({});
    if (argc > 1 && std::filesystem::is_directory(argv[1])) {
        for (const auto& entry : std::filesystem::directory_iterator(argv[1])) {
            std::ifstream in(entry.path(), std::ios::binary);
            seeds.emplace_back(std::istreambuf_iterator<char>(in),
                               std::istreambuf_iterator<char>());
        }
    }
    std::mt19937 random(12345);
    std::size_t runs = 0;
    for (const auto& seed : seeds) {
        Run(seed);
        ++runs;
        for (int i = 0; i < 2000; ++i) {
            std::vector<uint8_t> input(seed);
            switch (random() % 4) {
            case 0: // flip some bytes
                for (int k = 0; k < 4 && !input.empty(); ++k)
                    input[random() % input.size()] ^= static_cast<uint8_t>(1u << (random() % 8));
                break;
            case 1: // cut the tail
                input.resize(input.empty() ? 0 : random() % input.size());
                break;
            case 2: // overwrite a run with one byte value
                if (!input.empty()) {
                    std::size_t at = random() % input.size();
                    std::size_t n = std::min<std::size_t>(random() % 16 + 1, input.size() - at);
                    std::fill_n(input.begin() + at, n, static_cast<uint8_t>(random()));
                }
                break;
            default: // insert random bytes
                input.insert(input.begin() + (input.empty() ? 0 : random() % input.size()),
                             random() % 8 + 1, static_cast<uint8_t>(random()));
            }
            Run(input);
            ++runs;
        }
    }
    std::printf("%zu inputs run\n", runs);
    return 0;
}

// JPEG helpers for tests: encode and decode with libjpeg-turbo, make UVC-style Motion-JPEG frames,
// draw deterministic test pictures and read files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zz::test {

// Chroma subsampling of an encoded picture. UVC cameras deliver 4:2:2.
enum TSubsampling : uint8_t { ss420, ss422, ss444 };

// Encodes packed RGB (width * height * 3 bytes) as a baseline JFIF with the standard Huffman
// tables (no optimised tables), one DHT segment per table as libjpeg writes them. With
// restartMarkers a DRI segment and RSTn markers every two MCUs. Throws std::invalid_argument
// when rgb does not hold width * height * 3 bytes, std::runtime_error when libjpeg fails.
std::vector<uint8_t> EncodeJpeg(const std::vector<uint8_t>& rgb, int width, int height,
                                int quality = 85, bool restartMarkers = false,
                                TSubsampling subsampling = ss422);

// The frame a UVC camera would deliver for this JFIF: every DHT segment and the JFIF APP0
// removed, and right after SOI (where libjpeg puts its JFIF APP0) an APP0 whose length field is
// avi1SegmentLength (6 to 65535) holding "AVI1" and zeros. Everything else is kept byte for
// byte. Throws std::invalid_argument on a length out of range or a stream it cannot walk.
std::vector<uint8_t> MakeUvcFrame(const std::vector<uint8_t>& jfif, int avi1SegmentLength = 16);

// Decodes with libjpeg into packed pixels (RGB for colour pictures, one byte per pixel for
// greyscale). Returns false on a fatal libjpeg error; warnings (corrupt data that libjpeg skips)
// are allowed and silent. Never prints and never exits.
bool DecodeJpeg(const std::vector<uint8_t>& jpeg, std::vector<uint8_t>& pixels, int& width,
                int& height, int& components);

// A deterministic colourful RGB picture: gradients, coloured blocks and a few sharp edges, all
// shifted by seed, so that pictures of different seeds differ everywhere.
std::vector<uint8_t> TestPicture(int width, int height, int seed);

// The whole file. Throws std::runtime_error naming the path when it cannot be read.
std::vector<uint8_t> ReadFile(const std::string& path);

} // namespace zz::test

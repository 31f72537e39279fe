// Building RIFF and AVI bytes in tests: chunks with their pad byte, lists, and the AVI files a
// capture program writes, finished or cut off by a power cut.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace zz::test {

using Bytes = std::vector<uint8_t>;

Bytes Concat(std::initializer_list<Bytes> parts);
Bytes Le32(uint32_t v);
Bytes Code(const char (&fourCC)[5]);
// A chunk: its id, its size, its data and a pad byte after an odd size.
Bytes Chunk(const char (&id)[5], const Bytes& data);
// A list ("LIST" or "RIFF") of a type around content.
Bytes List(const char (&id)[5], const char (&type)[5], const Bytes& content);
Bytes Avih(uint32_t microSecPerFrame, int frames);

// What a capture program writes for three frames: headers, a dropped (empty) frame, an audio
// chunk, a 'rec ' list and an index after the movi list.
Bytes MakeAvi(const std::vector<Bytes>& frames, uint32_t microSecPerFrame);
// As a recorder leaves a file when power is cut: RIFF, hdrl and movi sizes still 0 and the
// last of three frames only half written.
Bytes MakeUnfinishedAvi(const std::vector<Bytes>& frames, uint32_t microSecPerFrame);

} // namespace zz::test

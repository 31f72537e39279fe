// Building RIFF and AVI bytes in tests.
#include "RiffBuilder.h"

namespace zz::test {

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts)
        out.insert(out.end(), part.begin(), part.end());
    return out;
}

Bytes Le32(uint32_t v) {
    // Lowest byte first, as RIFF stores its numbers: 300 (0x12C) becomes 2C 01 00 00.
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

Bytes Code(const char (&fourCC)[5]) {
    // The array holds five chars, four letters and the closing zero, and the zero is left out. A
    // literal shorter or longer than four letters does not compile.
    return Bytes(fourCC, fourCC + 4);
}

Bytes Chunk(const char (&id)[5], const Bytes& data) {
    // The size field counts the data alone, not the pad: 33 bytes of data give a size of 33 and a
    // chunk of 8 + 33 + 1 = 42 bytes.
    Bytes out = Concat({Code(id), Le32(uint32_t(data.size())), data});
    if (data.size() % 2 == 1)
        out.push_back(0);
    return out;
}

Bytes List(const char (&id)[5], const char (&type)[5], const Bytes& content) {
    // A list's size takes in its type code, hence the 4: an empty list has size 4.
    return Concat({Code(id), Le32(uint32_t(content.size() + 4)), Code(type), content});
}

Bytes Avih(uint32_t microSecPerFrame, int frames) {
    Bytes data = Concat({Le32(microSecPerFrame), Le32(0), Le32(0), Le32(0x10),
                         Le32(uint32_t(frames)), Le32(0), Le32(1), Le32(0), Le32(64), Le32(48)});
    data.resize(56, 0);
    return Chunk("avih", data);
}

Bytes MakeAvi(const std::vector<Bytes>& frames, uint32_t microSecPerFrame) {
    const Bytes strl =
        List("LIST", "strl", Concat({Chunk("strh", Bytes(56, 0)), Chunk("strf", Bytes(40, 0))}));
    // The header counts 3 frames, leaving out the empty 00dc chunk. frames must hold at least
    // three entries, and later ones are not used.
    const Bytes hdrl = List("LIST", "hdrl", Concat({Avih(microSecPerFrame, 3), strl}));
    const Bytes movi =
        List("LIST", "movi",
             Concat({Chunk("00dc", frames[0]), Chunk("00dc", {}), Chunk("01wb", Bytes(33, 7)),
                     List("LIST", "rec ", Chunk("00dc", frames[1])), Chunk("00db", frames[2])}));
    return List("RIFF", "AVI ",
                Concat({hdrl, Chunk("JUNK", Bytes(20, 0)), movi, Chunk("idx1", Bytes(48, 0))}));
}

Bytes MakeUnfinishedAvi(const std::vector<Bytes>& frames, uint32_t microSecPerFrame) {
    const Bytes hdrl = Concat({Code("LIST"), Le32(0), Code("hdrl"), Avih(microSecPerFrame, 0)});
    const Bytes movi = Concat({Code("LIST"), Le32(0), Code("movi"), Chunk("00db", frames[0]),
                               Chunk("00db", frames[1]), Chunk("00db", frames[2])});
    // The closing chunk announces 5000 bytes but only 100 follow, so it runs 4900 bytes past the
    // end. The three frames before it are whole.
    return Concat({Code("RIFF"), Le32(0), Code("AVI "), hdrl, Chunk("JUNK", Bytes(100, 0)), movi,
                   Code("00db"), Le32(5000), Bytes(100, 0xAB)});
}

} // namespace zz::test

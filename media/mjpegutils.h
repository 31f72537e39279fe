// The Motion-JPEG AVI writer: one video stream of "00db" chunks with an idx1 index, going on as
// OpenDML (AVI 2.0) when a file grows past 1 GiB, and the RIFF text and JUNK chunks it writes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/FileHandle.h"
#include "base/FourCC.h"

namespace zz {

// The first four characters of text as a FourCC; a shorter text is padded with blanks.
TFourCC StrToFourCC(std::string_view text);

// Appends one text chunk to stream: fourCC, the text's length, its bytes and a pad byte after
// an odd length. A zero byte ends the text; one of 1024 characters or more is cut to 1023 and
// stripped of leading and trailing blanks and control characters.
void WriteInfoChunk(std::vector<uint8_t>& stream, TFourCC fourCC, std::string_view text);

// Appends a "JUNK" chunk of n = max(length of text + 1, minSize) bytes: the text, then zeros,
// plus a pad byte when n is odd.
void WriteJunkChunk(std::vector<uint8_t>& stream, std::string_view text, int32_t minSize);

// The IDIT date: local time as "Mon Mar 02 14:05:09 2009", with the C locale's English names.
std::string AVIDateText(const std::tm& local);

// One frame in the file: the absolute offset of its chunk header, its size, its chunk id.
struct TAVIIndexEntry {
    int64_t Offset;
    uint32_t Size;
    TFourCC ChunkId;
};

// One RIFF chunk of the file: the first ("AVI ") or an OpenDML extension ("AVIX").
struct TAVIRiff {
    int64_t Start;              // offset of "RIFF"
    int64_t MoviPos;            // offset of the type code "movi" of its movi list
    int64_t IndexPos = 0;       // the first RIFF's idx1 chunk, once written (0: none)
    int64_t End = 0;            // end of the RIFF chunk once it is finished (0: still growing)
    std::size_t FirstFrame = 0; // its first frame's position in the index
};

// Where a file stops being AVI 1.0. The defaults are what players need; tests make them small.
struct TAVILimits {
    // A RIFF chunk ends before it would pass this many bytes: common AVI 1.0 readers stop at
    // 1 GiB, and every OpenDML extension is kept to the same size.
    int64_t RiffSize = int64_t(1) << 30;
    // An OpenDML standard index reaches frames up to this far past its base offset (32 bits).
    int64_t IndexSpan = 0xFFFFFFFF;
};

// What the repair finds in a file that an earlier run left unfinished: a container takes it
// over with Resume and finishes it with Close, as if it had written the file itself.
struct TAVIUnfinished {
    std::array<uint8_t, 88> MainHeader{};
    std::array<uint8_t, 92> StreamHeader{};
    std::array<uint8_t, 40> BitmapInfo{};
    std::vector<uint8_t> Texts; // the hdrl's text chunks, whole, in file order
    int64_t MoviPos = 0;
    std::vector<TAVIRiff> Riffs;
    std::vector<TAVIIndexEntry> Index; // every frame chunk that is whole
    int64_t End = 0;                   // end of the last whole chunk
};

class TAVIContainer {
  public:
    explicit TAVIContainer(TAVILimits limits = {});
    // Finishes a file still open, so that it is never left unfinished by mistake.
    ~TAVIContainer();
    TAVIContainer(const TAVIContainer&) = delete;
    TAVIContainer& operator=(const TAVIContainer&) = delete;

    // Creates (or empties) fileName and writes the headers up to "movi" with the sizes and
    // counts still 0. Expects a closed container. Raises zz::TException when the file cannot be
    // created or locked; the container is then open without a file until Close or Reset.
    void Open(const std::string& fileName, int32_t width, int32_t height, int32_t microSecPerFrame,
              int32_t bitCount, std::string_view junkText, std::string_view software,
              std::string_view subject);
    // Appends one frame: 0, or -errno when it was not written (-EIO for no file or a bad size).
    // A failed write costs this frame only.
    int WriteFrame(const uint8_t* data, int32_t size);
    // Writes the index, fills in the sizes and counts, closes the file; then Reset.
    void Close();
    // Back to closed without touching any file (an open file is closed by Close before).
    void Reset();
    // Appends an entry to the index that Close writes; WriteFrame adds one per frame.
    void AddIndexEntry(int64_t offset, uint32_t size, TFourCC chunkId);
    // Takes over a file left unfinished, described by what the repair found in it.
    void Resume(TFileHandle file, std::string fileName, TAVIUnfinished found);

    bool IsOpen() const { return FOpen; }
    bool HasFile() const { return FStream.Valid(); }
    const std::string& FileName() const { return FFileName; }
    int32_t FrameCount() const { return FFrameCount; }
    // The clock of the IDIT date (tests fix it).
    void SetClock(std::function<std::time_t()> clock) { FClock = std::move(clock); }

  private:
    // Writes pieces at FEnd: 0, or -errno after cutting the file back to FEnd, so that no torn
    // chunk stays.
    int Append(struct iovec* pieces, int count);
    void Patch(int64_t offset, const void* data, std::size_t size);
    std::size_t FramesInRiff(std::size_t riff) const;
    void FillCounts(int32_t totalFrames, int32_t streamLength);
    // The first RIFF ends with its idx1 and sizes, an "AVIX" RIFF follows: from here on the
    // file is OpenDML. Appends the frame chunk in the same write.
    bool ContinueInNewRiff(struct iovec* frame, std::size_t frameBytes);
    void FinishRiffSizes(const TAVIRiff& riff);
    void CloseOpenDML();

    std::array<uint8_t, 88> FMainHeader{};   // file bytes 0 to 87: RIFF, hdrl, avih
    std::array<uint8_t, 92> FStreamHeader{}; // file bytes 88 to 179: strl, strh, strf header
    std::array<uint8_t, 40> FBitmapInfo{};   // file bytes 180 to 219: BITMAPINFOHEADER
    TFileHandle FStream;
    int64_t FMoviPos = 0; // offset of the first movi list's type code
    std::vector<TAVIIndexEntry> FIndex;
    int64_t FTotalBytes = 0; // frame bytes in the file (chunk headers and pads not counted)
    int32_t FFrameCount = 0;
    bool FOpen = false;
    std::string FFileName;

    const TAVILimits FLimits;
    int64_t FEnd = 0;            // where the next chunk goes
    std::vector<uint8_t> FTexts; // the hdrl's text chunks as written
    std::vector<TAVIRiff> FRiffs;
    bool FRewriteFirstIndex = false; // a resumed file: its idx1 is written again at Close
    bool FRewriteTexts = false;      // a resumed file: its header had been made OpenDML
    std::function<std::time_t()> FClock;
};

} // namespace zz

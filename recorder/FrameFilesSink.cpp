// Frames mode's record directory: the frame file and its GPS sidecar, slot by slot of the ring.
#include "FrameFilesSink.h"

#include <fcntl.h>
#include <sys/uio.h>

#include <cstring>

#include "base/FileHandle.h"

namespace zz {

namespace {

// Writes a frame file in place: opened without truncation (an existing slot of the ring is
// reused), written, then cut to the written length so nothing of a longer earlier lap
// remains. Returns 0 or -errno.
int WriteSlotFile(const std::string& path, struct iovec* pieces, int count, std::size_t size) {
    int fd = OpenRegularFile(path, O_WRONLY | O_CREAT);
    if (fd < 0)
        return fd;
    TFileHandle file(fd); // closed also when a write fails
    ssize_t n = WritevAll(file.Get(), pieces, count);
    if (n < 0)
        return static_cast<int>(n);
    return TruncateFile(file.Get(), static_cast<off_t>(size));
}

} // namespace

TRecorded TFrameFilesSink::PartDirectoryFailed(const std::string& partDir, int error) {
    FError = "Не могу создать папку для записи части " + partDir + ": " + std::strerror(-error);
    return {error, 0, FError};
}

TFrameFilesSink::TFrameFilesSink(std::string dir, int32_t partSize, bool jpeg)
    : FDir(std::move(dir)), FPartSize(partSize), FJpeg(jpeg) {}

TRecorded TFrameFilesSink::Record(const TFrame& frame) {
    TRecorded done;
    std::string partDir; // the part's directory, when the ring has parts
    if (FPartSize >= 1) {
        partDir = NumberedPath(FDir, "/Part%.10d", frame.Number / FPartSize);
        // The part directory is made once per part; a directory removed meanwhile is made
        // again when its file cannot be opened (below).
        if (partDir != FLastPartDir) {
            if (int result = MakeDirectory(partDir); result < 0)
                return PartDirectoryFailed(partDir, result);
            FLastPartDir = partDir;
        }
    }

    struct iovec pieces[3];
    int count = 0;
    std::size_t size = 0;
    if (FJpeg) {
        for (; count < frame.Pieces.Count; ++count) {
            pieces[count].iov_base = const_cast<uint8_t*>(frame.Pieces.Piece[count].data());
            pieces[count].iov_len = frame.Pieces.Piece[count].size();
            size += frame.Pieces.Piece[count].size();
        }
    } else {
        pieces[0].iov_base = const_cast<uint8_t*>(frame.Original.data());
        pieces[0].iov_len = frame.Original.size();
        count = 1;
        size = frame.Original.size();
    }

    // The files go into the part's directory, or straight into the record directory.
    const std::string& fileDir = FPartSize >= 1 ? partDir : FDir;
    const std::string framePath = NumberedPath(fileDir, "/%.10d.jpg", frame.Number);
    int result = WriteSlotFile(framePath, pieces, count, size);
    if (result == -ENOENT && FPartSize >= 1) {
        FLastPartDir.clear();
        if (int made = MakeDirectory(partDir); made < 0)
            return PartDirectoryFailed(partDir, made);
        FLastPartDir = partDir;
        result = WriteSlotFile(framePath, pieces, count, size);
    }
    if (result < 0)
        return {result};
    done.Bytes += size;

    if (const std::string* sentence = frame.Sentence) {
        struct iovec piece {
            const_cast<char*>(sentence->data()), sentence->size()
        };
        result = WriteSlotFile(NumberedPath(fileDir, "/%.10d.gps", frame.Number), &piece, 1,
                               sentence->size());
        if (result < 0)
            return {result, done.Bytes};
        done.Bytes += sentence->size();
    }
    return done;
}

} // namespace zz

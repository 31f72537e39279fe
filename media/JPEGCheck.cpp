// A recorded frame decoded to its end, counting the decoder's warnings.
#include "JPEGCheck.h"

#include <csetjmp>
#include <cstdio>
#include <vector>

#include <jpeglib.h>

#include "mjpegtojpeg.h"

namespace zz {

namespace {

// A decoder never asks for more than this: a damaged header claiming a huge picture fails.
constexpr long KMaxDecoderMemory = 64L << 20;

struct TCheckError {
    jpeg_error_mgr Manager; // first: libjpeg hands back a pointer to it
    std::jmp_buf Jump;
};

[[noreturn]] void OnFatalError(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<TCheckError*>(cinfo->err)->Jump, 1);
}

void OnMessage(j_common_ptr) {} // counted in num_warnings, never printed

// Between setjmp and a longjmp only plain values live in this frame.
bool Decode(const uint8_t* data, std::size_t size, JSAMPLE* row, std::size_t rowSize) {
    jpeg_decompress_struct cinfo;
    TCheckError error;
    cinfo.err = jpeg_std_error(&error.Manager);
    error.Manager.error_exit = OnFatalError;
    error.Manager.output_message = OnMessage;
    if (setjmp(error.Jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    cinfo.mem->max_memory_to_use = KMaxDecoderMemory;
    jpeg_mem_src(&cinfo, data, static_cast<unsigned long>(size));
    jpeg_read_header(&cinfo, TRUE);
    cinfo.scale_num = 1;
    cinfo.scale_denom = 8;
    cinfo.out_color_space = JCS_GRAYSCALE;
    jpeg_calc_output_dimensions(&cinfo);
    if (cinfo.output_width > rowSize) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_start_decompress(&cinfo);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[1] = {row};
        jpeg_read_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_decompress(&cinfo);
    const bool clean = cinfo.err->num_warnings == 0;
    jpeg_destroy_decompress(&cinfo);
    return clean;
}

} // namespace

bool JPEGDecodesCleanly(std::span<const uint8_t> frame) {
    if (frame.size() < 4)
        return false;
    // A camera's frame lacks the Huffman tables: decoded as its standalone JPEG.
    std::vector<uint8_t> standalone;
    WriteMJPEGAsJPEG(standalone, frame.data(), static_cast<int32_t>(frame.size()));
    // An eighth of the widest picture a JPEG can describe.
    std::vector<JSAMPLE> row(65535 / 8 + 1);
    return Decode(standalone.data(), standalone.size(), row.data(), row.size());
}

} // namespace zz

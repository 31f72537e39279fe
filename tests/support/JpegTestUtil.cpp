// JPEG helpers for tests: libjpeg-turbo encode/decode behind a longjmp error manager, UVC frame
// maker, test pictures and file reading.
#include "support/JpegTestUtil.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include <jpeglib.h>

namespace zz::test {
namespace {

// libjpeg's default error handler prints and calls exit(); ours jumps back to the caller,
// which cleans up and reports. Warnings are counted, not printed.
struct TErrorManager {
    // Must stay the first member: libjpeg only knows the address of Pub, and JumpOnError casts
    // that address back to the whole TErrorManager.
    jpeg_error_mgr Pub;
    std::jmp_buf Jump;
    char Message[JMSG_LENGTH_MAX];
};

extern "C" void JumpOnError(j_common_ptr cinfo) {
    auto* err = reinterpret_cast<TErrorManager*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, err->Message);
    // libjpeg requires that error_exit does not return. The jump runs no destructors, so a
    // function that calls libjpeg after setjmp must not hold objects created in between that own
    // memory.
    std::longjmp(err->Jump, 1);
}

extern "C" void StayQuiet(j_common_ptr) {}

// jpeg_std_error fills in every handler, so the replacements have to come after it.
void InstallErrorManager(TErrorManager& err) {
    jpeg_std_error(&err.Pub);
    err.Pub.error_exit = JumpOnError;
    err.Pub.output_message = StayQuiet;
    err.Message[0] = '\0';
}

// Holds all that the error path has to release. libjpeg keeps the addresses of Buffer and Size and
// writes the result through them, so the object must stay in place until compression ends.
struct TEncoder {
    jpeg_compress_struct Info{};
    TErrorManager Err{};
    unsigned char* Buffer = nullptr;
    unsigned long Size = 0;
};

// The caller checks that at + 1 is inside b. The bytes 00 10 give 16.
uint16_t BigEndian16(const std::vector<uint8_t>& b, std::size_t at) {
    return static_cast<uint16_t>((b[at] << 8) | b[at + 1]);
}

} // namespace

std::vector<uint8_t> EncodeJpeg(const std::vector<uint8_t>& rgb, int width, int height, int quality,
                                bool restartMarkers, TSubsampling subsampling) {
    if (width <= 0 || height <= 0 || rgb.size() != std::size_t(width) * std::size_t(height) * 3)
        throw std::invalid_argument("EncodeJpeg: rgb must hold width * height * 3 bytes");

    TEncoder enc;
    enc.Info.err = &enc.Err.Pub;
    InstallErrorManager(enc.Err);
    // Set before the compressor is created, because creation can already fail. Info starts zeroed,
    // so destroying it then finds nothing to release, and freeing a null Buffer does nothing.
    if (setjmp(enc.Err.Jump)) {
        std::string message = enc.Err.Message;
        jpeg_destroy_compress(&enc.Info);
        std::free(enc.Buffer);
        throw std::runtime_error("EncodeJpeg: " + message);
    }
    jpeg_create_compress(&enc.Info);
    jpeg_mem_dest(&enc.Info, &enc.Buffer, &enc.Size);
    enc.Info.image_width = static_cast<JDIMENSION>(width);
    enc.Info.image_height = static_cast<JDIMENSION>(height);
    enc.Info.input_components = 3;
    enc.Info.in_color_space = JCS_RGB;
    // Reads in_color_space, so that must be set before, and resets the sampling factors, so those
    // must be set after.
    jpeg_set_defaults(&enc.Info);
    jpeg_set_quality(&enc.Info, quality, TRUE);
    enc.Info.optimize_coding = FALSE; // the standard tables, as cameras use
    enc.Info.dct_method = JDCT_ISLOW;
    // Chroma stays at 1x1, so the luma factors alone set the ratio: 2x1 is 4:2:2, 2x2 is 4:2:0 and
    // 1x1 is 4:4:4.
    const int horizontal = subsampling == ss444 ? 1 : 2;
    const int vertical = subsampling == ss420 ? 2 : 1;
    enc.Info.comp_info[0].h_samp_factor = horizontal;
    enc.Info.comp_info[0].v_samp_factor = vertical;
    for (int c = 1; c < 3; ++c) {
        enc.Info.comp_info[c].h_samp_factor = 1;
        enc.Info.comp_info[c].v_samp_factor = 1;
    }
    if (restartMarkers)
        enc.Info.restart_interval = 2;
    jpeg_start_compress(&enc.Info, TRUE);
    while (enc.Info.next_scanline < enc.Info.image_height) {
        // libjpeg advances next_scanline itself, and the row is found from it. The const_cast only
        // satisfies the row type; compression does not write to the rows.
        JSAMPROW row = const_cast<JSAMPROW>(rgb.data()) +
                       std::size_t(enc.Info.next_scanline) * std::size_t(width) * 3;
        jpeg_write_scanlines(&enc.Info, &row, 1);
    }
    jpeg_finish_compress(&enc.Info);
    // Buffer and Size are final only after jpeg_finish_compress. Destroying the compressor does
    // not free Buffer, so it is freed separately once copied.
    std::vector<uint8_t> out(enc.Buffer, enc.Buffer + enc.Size);
    jpeg_destroy_compress(&enc.Info);
    std::free(enc.Buffer);
    return out;
}

std::vector<uint8_t> MakeUvcFrame(const std::vector<uint8_t>& jfif, int avi1SegmentLength) {
    // The length field counts its own two bytes, so with the four of "AVI1" the least is 6; the
    // field has 16 bits, hence the upper bound.
    if (avi1SegmentLength < 6 || avi1SegmentLength > 0xFFFF)
        throw std::invalid_argument("MakeUvcFrame: AVI1 segment length out of range");
    const std::size_t n = jfif.size();
    if (n < 2 || jfif[0] != 0xFF || jfif[1] != 0xD8)
        throw std::invalid_argument("MakeUvcFrame: no SOI");

    std::vector<uint8_t> out{
        0xFF, 0xD8, 0xFF, 0xE0, uint8_t(avi1SegmentLength >> 8), uint8_t(avi1SegmentLength & 0xFF),
        'A',  'V',  'I',  '1'};
    // SOI and the marker take two bytes each and lie outside the length: 16 gives 20 bytes, ten
    // written above and ten zeros; 6 gives 10 and no padding.
    out.resize(2 + 2 + std::size_t(avi1SegmentLength), 0);

    // Starts after the source's SOI, as out already has one. At the top of each round p stands
    // where a marker must begin; input that ends there without an EOI is accepted.
    std::size_t p = 2;
    while (p < n) {
        if (jfif[p] != 0xFF)
            throw std::invalid_argument("MakeUvcFrame: marker expected");
        // Moves p to the last FF of a run, the one that belongs to the marker.
        while (p + 1 < n && jfif[p + 1] == 0xFF) // fill bytes before a marker
            ++p;
        if (p + 1 >= n)
            throw std::invalid_argument("MakeUvcFrame: stream ends inside a marker");
        const uint8_t marker = jfif[p + 1];
        if (marker == 0xD9) { // EOI: keep it and whatever trails it
            out.insert(out.end(), jfif.begin() + std::ptrdiff_t(p), jfif.end());
            break;
        }
        // Without this case the bytes after such a marker would be taken for a segment length.
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) { // markers without a length
            out.insert(out.end(), jfif.begin() + std::ptrdiff_t(p),
                       jfif.begin() + std::ptrdiff_t(p + 2));
            p += 2;
            continue;
        }
        if (p + 4 > n)
            throw std::invalid_argument("MakeUvcFrame: segment length missing");
        const std::size_t length = BigEndian16(jfif, p + 2);
        // The length includes its own two bytes but not the marker, so a segment takes 2 + length
        // bytes from p: FF E0 00 10 begins one of 18.
        if (length < 2 || p + 2 + length > n)
            throw std::invalid_argument("MakeUvcFrame: segment runs past the end");
        const bool isDHT = marker == 0xC4;
        // A length of 7 covers its own two bytes and the five of "JFIF" with its zero, so p + 8 is
        // still inside the segment checked above.
        const bool isJFIF = marker == 0xE0 && length >= 7 && jfif[p + 4] == 'J' &&
                            jfif[p + 5] == 'F' && jfif[p + 6] == 'I' && jfif[p + 7] == 'F' &&
                            jfif[p + 8] == 0;
        if (!isDHT && !isJFIF)
            out.insert(out.end(), jfif.begin() + std::ptrdiff_t(p),
                       jfif.begin() + std::ptrdiff_t(p + 2 + length));
        p += 2 + length;
        // The scan header has been copied like any other segment; the data behind it has no length
        // and has to be searched for its end.
        if (marker == 0xDA) {
            // Entropy-coded data runs to the first marker that is neither a stuffed FF 00 nor
            // a restart marker.
            std::size_t q = p;
            while (q < n) {
                // In 12 FF 00 34 FF D9 the stuffed pair is stepped over and q stops at offset 4. A
                // lone FF as the very last byte counts as data.
                if (jfif[q] == 0xFF && q + 1 < n) {
                    const uint8_t next = jfif[q + 1];
                    if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
                        q += 2;
                        continue;
                    }
                    break;
                }
                ++q;
            }
            out.insert(out.end(), jfif.begin() + std::ptrdiff_t(p),
                       jfif.begin() + std::ptrdiff_t(q));
            p = q;
        }
    }
    return out;
}

bool DecodeJpeg(const std::vector<uint8_t>& jpeg, std::vector<uint8_t>& pixels, int& width,
                int& height, int& components) {
    jpeg_decompress_struct info{};
    TErrorManager err{};
    info.err = &err.Pub;
    InstallErrorManager(err);
    // Reached from any fatal error below, so pixels may already be resized and partly filled when
    // false is returned.
    if (setjmp(err.Jump)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    jpeg_create_decompress(&info);
    jpeg_mem_src(&info, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
    // TRUE makes a stream that holds only tables an error, so a picture is certain to follow.
    jpeg_read_header(&info, TRUE);
    info.dct_method = JDCT_ISLOW;
    jpeg_start_decompress(&info);
    const std::size_t stride = std::size_t(info.output_width) * std::size_t(info.output_components);
    // Refuses more than 1 GiB before allocating, since the size comes from the header alone: 20000
    // x 20000 RGB would need 1.2 billion bytes.
    if (std::size_t(info.output_height) * stride > (std::size_t(1) << 30)) {
        jpeg_destroy_decompress(&info);
        return false;
    }
    pixels.assign(std::size_t(info.output_height) * stride, 0);
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = pixels.data() + std::size_t(info.output_scanline) * stride;
        jpeg_read_scanlines(&info, &row, 1);
    }
    width = static_cast<int>(info.output_width);
    height = static_cast<int>(info.output_height);
    components = info.output_components;
    jpeg_finish_decompress(&info);
    jpeg_destroy_decompress(&info);
    return true;
}

std::vector<uint8_t> TestPicture(int width, int height, int seed) {
    if (width <= 0 || height <= 0)
        return {};
    std::vector<uint8_t> rgb(std::size_t(width) * std::size_t(height) * 3);
    // Unsigned, so that negative seeds and the products below wrap around in a defined way.
    const unsigned s = static_cast<unsigned>(seed);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* px = &rgb[(std::size_t(y) * std::size_t(width) + std::size_t(x)) * 3];
            // Smooth gradients in three directions, shifted by the seed.
            unsigned r = unsigned(x * 255 / width) + s * 37;
            unsigned g = unsigned(y * 255 / height) + s * 59;
            unsigned b = unsigned((x + y) * 255 / (width + height)) + s * 83;
            // Every other 16x16 block a solid colour hashed from its position and the seed.
            const unsigned bx = unsigned(x / 16), by = unsigned(y / 16);
            // A chessboard of solid and gradient blocks; an odd change of the seed swaps the two
            // kinds.
            if (((bx + by + s) & 1) == 0) {
                // With s + 1 the seed takes part even when it is 0; otherwise the first block of
                // that picture would be black.
                const unsigned h = (bx * 73856093u) ^ (by * 19349663u) ^ ((s + 1) * 83492791u);
                r = h;
                g = h >> 8;
                b = h >> 16;
            }
            // A sharp diagonal stripe.
            if (((unsigned(x) + unsigned(y) * 2 + s) % 23) < 2)
                r = g = b = 255;
            // The casts keep the low eight bits, so a shifted gradient wraps: 249 + 37 = 286 is
            // stored as 30.
            px[0] = uint8_t(r);
            px[1] = uint8_t(g);
            px[2] = uint8_t(b);
        }
    }
    return rgb;
}

std::vector<uint8_t> ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw std::runtime_error("ReadFile: cannot open " + path);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    if (in.bad())
        throw std::runtime_error("ReadFile: cannot read " + path);
    return bytes;
}

} // namespace zz::test

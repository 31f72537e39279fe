// The pattern camera's picture (scrolling colour bars, a grey ramp, a frame counter and the
// clock) and its libjpeg encoder that writes frames the way UVC cameras send Motion-JPEG.
#include "VirtualCamera.h"

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <new>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared before it.
#include <jerror.h>
#include <jpeglib.h>

namespace zz {

namespace {

// ---------------------------------------------------------------------------------------------
// libjpeg plumbing: errors jump back to the frame being encoded, output goes to a vector that is
// kept between frames and only ever grows.

struct TErrorManager {
    jpeg_error_mgr Pub;
    std::jmp_buf Jump;
};

void JumpOnError(j_common_ptr cinfo) {
    std::longjmp(reinterpret_cast<TErrorManager*>(cinfo->err)->Jump, 1);
}

void StayQuiet(j_common_ptr) {}

struct TVectorDestination {
    jpeg_destination_mgr Pub;
    std::vector<uint8_t>* Out;
    std::size_t Used;
};

void StartOutput(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<TVectorDestination*>(cinfo->dest);
    dest->Pub.next_output_byte = dest->Out->data();
    dest->Pub.free_in_buffer = dest->Out->size();
}

// Called when the whole buffer is full: double it and go on after what is there.
boolean GrowOutput(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<TVectorDestination*>(cinfo->dest);
    const std::size_t used = dest->Out->size();
    try {
        dest->Out->resize(used * 2);
    } catch (const std::bad_alloc&) {
        cinfo->err->msg_code = JERR_OUT_OF_MEMORY;
        (*cinfo->err->error_exit)(reinterpret_cast<j_common_ptr>(cinfo));
    }
    dest->Pub.next_output_byte = dest->Out->data() + used;
    dest->Pub.free_in_buffer = dest->Out->size() - used;
    return TRUE;
}

void EndOutput(j_compress_ptr cinfo) {
    auto* dest = reinterpret_cast<TVectorDestination*>(cinfo->dest);
    dest->Used = dest->Out->size() - dest->Pub.free_in_buffer;
}

// ---------------------------------------------------------------------------------------------
// The picture.

struct TYCbCr {
    uint8_t Y, Cb, Cr;
};

// JFIF's full-range conversion, the one a JPEG decoder inverts.
TYCbCr FromRGB(int r, int g, int b) {
    auto clamp = [](double v) { return static_cast<uint8_t>(std::clamp(v + 0.5, 0.0, 255.0)); };
    return {clamp(0.299 * r + 0.587 * g + 0.114 * b),
            clamp(128 - 0.168736 * r - 0.331264 * g + 0.5 * b),
            clamp(128 + 0.5 * r - 0.418688 * g - 0.081312 * b)};
}

// 75 % colour bars: white, yellow, cyan, green, magenta, red, blue, black.
const std::array<TYCbCr, 8> KBars = {
    FromRGB(191, 191, 191), FromRGB(191, 191, 0), FromRGB(0, 191, 191), FromRGB(0, 191, 0),
    FromRGB(191, 0, 191),   FromRGB(191, 0, 0),   FromRGB(0, 0, 191),   FromRGB(0, 0, 0)};

constexpr uint8_t KInk = 235;
constexpr uint8_t KPaper = 16;
constexpr uint8_t KNeutralChroma = 128;

// A 5x7 font of what the overlay prints; bit 4 is the leftmost column.
struct TGlyph {
    char Char;
    std::array<uint8_t, 7> Rows;
};
constexpr std::array<TGlyph, 13> KFont{{
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {':', {0x00, 0x0C, 0x0C, 0x00, 0x0C, 0x0C, 0x00}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {' ', {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}},
}};

const std::array<uint8_t, 7>& GlyphOf(char c) {
    for (const TGlyph& glyph : KFont)
        if (glyph.Char == c)
            return glyph.Rows;
    return KFont.back().Rows;
}

// "00000123  2024-05-17 14:03:09": the counter, two blanks, the local date and time.
constexpr int KTextLength = 29;
constexpr int KCellWidth = 6; // 5 columns of glyph, 1 of spacing
constexpr int KBandRows = 9;  // 7 rows of glyph, 1 of margin above and below

int RoundUp(int value, int step) {
    return (value + step - 1) / step * step;
}

} // namespace

// The picture is three bands of rows. Every row of the bar band is the same row, and so is
// every row of the ramp band, so a band is one row drawn once at start, twice the period long,
// and scrolling it is only a different start pointer handed to libjpeg (raw 4:2:2 planes, so no
// colour conversion or downsampling per frame either). Only the text band has rows of its own,
// and only the characters that changed since the last frame are drawn again.
struct TPatternRenderer::TImpl {
    int Width, Height;
    int Period;     // of bars and ramp, even, so a scroll offset is whole in the chroma planes
    int Speed;      // pixels per frame, even
    int LumaStride; // at least the width libjpeg reads: whole MCUs of 16 pixels
    int BarRows, RampRows, TextRows;
    int Scale;                                               // of the font
    std::vector<uint8_t> BarY, BarCb, BarCr, RampY, Neutral; // the bands' doubled rows
    std::vector<uint8_t> TextY;                              // TextRows rows of LumaStride
    std::string Shown;                                       // the text drawn now

    jpeg_compress_struct Info{};
    TErrorManager Err{};
    TVectorDestination Dest{};
    std::vector<uint8_t> Out;

    TImpl(int width, int height);
    ~TImpl() { jpeg_destroy_compress(&Info); }
    void DrawText(const char* text);
    std::span<const uint8_t> Encode(int offset);
};

TPatternRenderer::TImpl::TImpl(int width, int height)
    : Width(width), Height(height), Period(RoundUp(std::max(width, 2), 2)),
      Speed(2 * std::max(1, width / 320)), LumaStride(RoundUp(width, 16)) {
    Scale = std::max(1, std::min((Width - 4) / (KTextLength * KCellWidth), Height / 40));
    TextRows = std::min(KBandRows * Scale, Height);
    BarRows = (Height - TextRows) * 3 / 4;
    RampRows = Height - TextRows - BarRows;

    const int lumaLength = Period + LumaStride;
    BarY.resize(std::size_t(lumaLength));
    RampY.resize(std::size_t(lumaLength));
    BarCb.resize(std::size_t(lumaLength / 2 + 1));
    BarCr.resize(BarCb.size());
    Neutral.assign(BarCb.size(), KNeutralChroma);
    for (int i = 0; i < lumaLength; ++i) {
        const int x = i % Period;
        BarY[std::size_t(i)] = KBars[std::size_t(x * 8 / Period)].Y;
        RampY[std::size_t(i)] = static_cast<uint8_t>(16 + x * 220 / Period);
    }
    for (std::size_t j = 0; j < BarCb.size(); ++j) {
        const TYCbCr& bar = KBars[std::size_t((int(j) * 2 % Period) * 8 / Period)];
        BarCb[j] = bar.Cb;
        BarCr[j] = bar.Cr;
    }
    TextY.assign(std::size_t(TextRows) * std::size_t(LumaStride), KPaper);

    Info.err = jpeg_std_error(&Err.Pub);
    Err.Pub.error_exit = JumpOnError;
    Err.Pub.output_message = StayQuiet;
    jpeg_create_compress(&Info);
    Out.resize(std::size_t(Width) * std::size_t(Height) / 2 + 4096);
    Dest.Out = &Out;
    Dest.Pub.init_destination = StartOutput;
    Dest.Pub.empty_output_buffer = GrowOutput;
    Dest.Pub.term_destination = EndOutput;
    Info.dest = &Dest.Pub;
    Info.image_width = JDIMENSION(Width);
    Info.image_height = JDIMENSION(Height);
    Info.input_components = 3;
    Info.in_color_space = JCS_YCbCr;
    jpeg_set_defaults(&Info);
    jpeg_set_quality(&Info, 80, TRUE);
    Info.raw_data_in = TRUE;
    Info.write_JFIF_header = FALSE; // the AVI1 segment takes its place
    Info.optimize_coding = FALSE;   // the standard Huffman tables a decoder supplies itself
    Info.dct_method = JDCT_ISLOW;
    Info.comp_info[0].h_samp_factor = 2; // 4:2:2 as UVC cameras send it
    Info.comp_info[0].v_samp_factor = 1;
    for (int c = 1; c < 3; ++c) {
        Info.comp_info[c].h_samp_factor = 1;
        Info.comp_info[c].v_samp_factor = 1;
    }
}

void TPatternRenderer::TImpl::DrawText(const char* text) {
    const int cell = KCellWidth * Scale;
    for (int i = 0; i < KTextLength; ++i) {
        if (Shown.size() == std::size_t(KTextLength) && Shown[std::size_t(i)] == text[i])
            continue;
        const auto& glyph = GlyphOf(text[i]);
        const int left = 2 * Scale + i * cell;
        const int right = std::min(left + cell, Width);
        for (int gy = 0; gy < 7; ++gy) {
            for (int sy = 0; sy < Scale; ++sy) {
                const int row = Scale + gy * Scale + sy;
                if (row >= TextRows)
                    break;
                uint8_t* line = TextY.data() + std::size_t(row) * std::size_t(LumaStride);
                for (int x = left; x < right; ++x) {
                    const int gx = (x - left) / Scale;
                    line[x] = gx < 5 && ((glyph[std::size_t(gy)] >> (4 - gx)) & 1) ? KInk : KPaper;
                }
            }
        }
    }
    Shown.assign(text, std::size_t(KTextLength));
}

std::span<const uint8_t> TPatternRenderer::TImpl::Encode(int offset) {
    JSAMPROW rowsY[DCTSIZE], rowsCb[DCTSIZE], rowsCr[DCTSIZE];
    JSAMPARRAY planes[3] = {rowsY, rowsCb, rowsCr};
    const int back = (Period - offset) % Period; // the ramp runs the other way
    if (setjmp(Err.Jump)) {
        jpeg_abort_compress(&Info);
        return {};
    }
    // The tables go out with every frame except the Huffman tables, which UVC frames leave out.
    for (JQUANT_TBL* table : Info.quant_tbl_ptrs)
        if (table != nullptr)
            table->sent_table = FALSE;
    for (int i = 0; i < NUM_HUFF_TBLS; ++i) {
        if (Info.dc_huff_tbl_ptrs[i] != nullptr)
            Info.dc_huff_tbl_ptrs[i]->sent_table = TRUE;
        if (Info.ac_huff_tbl_ptrs[i] != nullptr)
            Info.ac_huff_tbl_ptrs[i]->sent_table = TRUE;
    }
    jpeg_start_compress(&Info, FALSE);
    // Right after SOI, where a JFIF header would be: "AVI1" and zeros, 33 bytes long with its
    // length field as Logitech cameras send it.
    static const JOCTET KAvi1[31] = {'A', 'V', 'I', '1'};
    jpeg_write_marker(&Info, JPEG_APP0, KAvi1, sizeof KAvi1);
    while (Info.next_scanline < Info.image_height) {
        for (int r = 0; r < DCTSIZE; ++r) {
            // Rows below the picture (libjpeg reads whole blocks) repeat the last one.
            const int y = std::min(int(Info.next_scanline) + r, Height - 1);
            if (y < BarRows) {
                rowsY[r] = BarY.data() + offset;
                rowsCb[r] = BarCb.data() + offset / 2;
                rowsCr[r] = BarCr.data() + offset / 2;
            } else if (y < BarRows + RampRows) {
                rowsY[r] = RampY.data() + back;
                rowsCb[r] = rowsCr[r] = Neutral.data();
            } else {
                rowsY[r] = TextY.data() + std::size_t(y - BarRows - RampRows) * LumaStride;
                rowsCb[r] = rowsCr[r] = Neutral.data();
            }
        }
        jpeg_write_raw_data(&Info, planes, DCTSIZE);
    }
    jpeg_finish_compress(&Info);
    return {Out.data(), Dest.Used};
}

TPatternRenderer::TPatternRenderer(int32_t width, int32_t height)
    : FImpl(std::make_unique<TImpl>(width, height)) {}

TPatternRenderer::~TPatternRenderer() = default;

std::span<const uint8_t> TPatternRenderer::Render(uint32_t frameNumber,
                                                  std::chrono::system_clock::time_point now) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    std::tm local{};
    localtime_r(&seconds, &local);
    char text[64];
    std::snprintf(text, sizeof text, "%08u  %04d-%02d-%02d %02d:%02d:%02d",
                  unsigned(frameNumber % 100000000u), (local.tm_year + 1900) % 10000,
                  local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    FImpl->DrawText(text);
    const int offset =
        int(uint64_t(frameNumber) * uint64_t(FImpl->Speed) % uint64_t(FImpl->Period));
    return FImpl->Encode(offset);
}

} // namespace zz

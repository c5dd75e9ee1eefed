// KvSimFrame.h - the frames of the simulated camera (DOZIDARO_X64.dll built from sim/) and a
// decoder for them. Header-only; needs nothing from the DLL.
//
// Contract of CameraImageProcess(h, raw, dest, head):
//   - dest receives frameWidth x frameHeight pixels of the FrameHead that
//     CameraGetImageBufferPriority filled (the delivered size: rotation 1 or 3 swaps the
//     resolution's width and height);
//   - rows are written bottom-up (DIB order: the image's top row is the last row in dest),
//     packed WITHOUT row padding: 3 bytes per pixel in B, G, R order for IspFormatBgr24,
//     1 byte per pixel for IspFormatMono8;
//   - the format is the one current at the time of the call (CameraSetIspOutFormat may change
//     it at any time); dest must hold width x height x bytes-per-pixel bytes;
//   - the picture is the sensor's acquisition field (offsets and size of the resolution
//     record), scaled to the output size, mirrored as set, then rotated;
//   - CameraImageOverlay draws nothing and returns 0.
//   - FrameHead: frameWidth/frameHeight are the delivered size, zoomWidth/zoomHeight 0; the
//     opaque bytes 24..27 hold the sequence number (uint32) and 28..35 the microseconds since
//     the camera's time base (int64, reset by CameraRstTimeStamp).
//
// Picture (in the delivered image, top row first): a black band of 8 blocks height across the
// top, holding at block (0,0) a 3x3-block corner mark and, from block row 4, the data words; a
// small green square that moves along block rows 9..10 by one block per frame; below and
// around them the scene: eight colour bars (white, yellow, cyan, green, magenta, red, blue,
// black) over the upper two thirds of the sensor and a left-to-right gray ramp below.
// A block is KvSimBlockSize() pixels square; a bit is a block of value 255 (1) or 0 (0), the
// same in B, G and R, so gray and colour images decode alike. Data words, 32 blocks each,
// most significant bit first (leftmost): row 4 the frame's sequence number, row 5 and row 6
// the low and high halves of its time stamp (the QueryPerformanceCounter value when the
// camera made the frame), row 7 the check word KvSimCheckWord().
//
// Settings show in the scene (bars and ramp; never in the band, its data or the square), each
// relative to the camera's factory setting, so that the picture at the factory settings is the
// plain scene above, byte for byte, as the tests that compare frames with the bars expect:
//   - brightness: every channel times (exposure time x analog gain) / (factory exposure x
//     factory gain); with auto exposure on, times AE target / factory AE target;
//   - contrast: then 128 + (v - 128) x contrast / factory contrast;
//   - saturation: then luma + (v - luma) x saturation / factory saturation, the luma being
//     (29 B + 150 G + 77 R) / 256: saturation 0 gives B = G = R;
//   - gamma: then 255 x (v / 255) ^ (gamma / factory gamma);
// each step clipped to 0..255 and the result rounded. Sharpness leaves no trace. A frame has
// the settings in force when the camera made it.
#pragma once

#include <windows.h>

#include <stdint.h>

// Layout, in blocks.
enum {
    KvSimMarkBlocks = 3,       // corner mark: 3 x 3 blocks at the top-left
    KvSimDataFirstRow = 4,     // first data word's block row
    KvSimDataWords = 4,        // sequence, stamp low, stamp high, check
    KvSimDataBits = 32,        // blocks per word
    KvSimBandBlocks = 8,       // height of the black band that holds mark and data
    KvSimMoverFirstRow = 9,    // the moving square spans block rows 9 and 10
    KvSimMoverBlocks = 2,
    KvSimMinBlockRows = 12,    // an image needs 12 block rows and 32 block columns ...
    KvSimMaxBlockSize = 8,     // ... of at least 1 pixel; blocks grow with the image up to 8
};

// The corner mark, row by row, 1 = white. Asymmetric, so a flipped or mirrored image does not
// show it at its top-left corner.
static const unsigned char kKvSimMark[KvSimMarkBlocks][KvSimMarkBlocks] = {
    {1, 1, 1},
    {1, 0, 0},
    {1, 0, 1},
};

// Block size in pixels for an image of the given (delivered) size; 0 when the image is too
// small to carry the marks (then the frame is the plain scene).
inline int KvSimBlockSize(int width, int height)
{
    if (width < KvSimDataBits || height < KvSimMinBlockRows)
        return 0;
    int b = width / 40;
    if (height / KvSimMinBlockRows < b)
        b = height / KvSimMinBlockRows;
    if (b < 1)
        b = 1;
    if (b > KvSimMaxBlockSize)
        b = KvSimMaxBlockSize;
    return b;
}

inline uint32_t KvSimCheckWord(uint32_t sequence, uint32_t stampLow, uint32_t stampHigh)
{
    uint32_t c = 0x4B765331u;  // "KvS1"
    c ^= sequence * 0x9E3779B1u;
    c ^= (stampLow << 7) | (stampLow >> 25);
    c ^= (stampHigh << 13) | (stampHigh >> 19);
    return c;
}

// The moving square's left edge, in blocks, for a frame of the given sequence number.
inline int KvSimMoverBlock(uint32_t sequence, int width, int blockSize)
{
    int span = width / blockSize - KvSimMoverBlocks;
    return span > 0 ? (int)(sequence % (uint32_t)(span + 1)) : 0;
}

struct KvSimFrameInfo {
    uint32_t sequence;   // frames the camera had made when it made this one (1, 2, ...)
    int64_t timestamp;   // QueryPerformanceCounter value when the frame was made
    bool upright;        // the corner mark is at the image's top-left corner
};

namespace kvsim_detail {

struct FrameView {
    const BYTE* image;
    int width;
    int height;
    int bytesPerPixel;
    int stride;
    bool bottomUp;
    bool flipX;
    bool flipY;

    // Value (0..255) of the pixel at (x, y), the top-left being (0, 0) after the view's flips.
    int At(int x, int y) const
    {
        if (flipX)
            x = width - 1 - x;
        if (flipY)
            y = height - 1 - y;
        int row = bottomUp ? height - 1 - y : y;
        const BYTE* p = image + (ptrdiff_t)row * stride + (ptrdiff_t)x * bytesPerPixel;
        if (bytesPerPixel == 1)
            return p[0];
        return (p[0] + p[1] + p[2]) / 3;
    }

    // One block's bit: the mean of its inner pixels against the middle gray.
    int Bit(int bx, int by, int b) const
    {
        int x0 = bx * b, y0 = by * b;
        int lo = b > 2 ? 1 : 0, hi = b > 2 ? b - 1 : b;
        int sum = 0, n = 0;
        for (int y = y0 + lo; y < y0 + hi; ++y)
            for (int x = x0 + lo; x < x0 + hi; ++x) {
                sum += At(x, y);
                ++n;
            }
        return sum >= 128 * n ? 1 : 0;
    }

    bool HasMark(int b) const
    {
        for (int r = 0; r <= KvSimMarkBlocks; ++r)
            for (int c = 0; c <= KvSimMarkBlocks; ++c) {
                int want = (r < KvSimMarkBlocks && c < KvSimMarkBlocks) ? kKvSimMark[r][c] : 0;
                if (Bit(c, r, b) != want)
                    return false;
            }
        return true;
    }

    uint32_t Word(int row, int b) const
    {
        uint32_t w = 0;
        for (int i = 0; i < KvSimDataBits; ++i)
            w = (w << 1) | (uint32_t)Bit(i, row, b);
        return w;
    }
};

}  // namespace kvsim_detail

// Reads sequence number and time stamp back from a frame of the simulated camera.
//   image, width, height: the picture as delivered (height > 0; use bottomUp for the row order)
//   bitsPerPixel: 8 (gray), 24 (BGR) or 32 (BGRX)
//   strideBytes: bytes from one stored row to the next (packed, or padded to 4 for DIBs)
//   bottomUp: true when the first stored row is the picture's bottom row (DIB order)
// Returns true when the data were found and their check word matches. A picture that is
// upside down or mirrored still decodes, with upright false.
inline bool KvSimDecodeFrame(const BYTE* image, int width, int height, int bitsPerPixel,
                             int strideBytes, bool bottomUp, KvSimFrameInfo* out)
{
    if (!image || !out || width <= 0 || height <= 0)
        return false;
    if (bitsPerPixel != 8 && bitsPerPixel != 24 && bitsPerPixel != 32)
        return false;
    int bpp = bitsPerPixel / 8;
    if (strideBytes < width * bpp)
        return false;
    int b = KvSimBlockSize(width, height);
    if (b == 0)
        return false;
    static const bool kFlips[4][2] = {{false, false}, {false, true}, {true, false}, {true, true}};
    for (int i = 0; i < 4; ++i) {
        kvsim_detail::FrameView v = {image, width, height, bpp, strideBytes, bottomUp,
                                     kFlips[i][0], kFlips[i][1]};
        if (!v.HasMark(b))
            continue;
        uint32_t seq = v.Word(KvSimDataFirstRow, b);
        uint32_t lo = v.Word(KvSimDataFirstRow + 1, b);
        uint32_t hi = v.Word(KvSimDataFirstRow + 2, b);
        uint32_t check = v.Word(KvSimDataFirstRow + 3, b);
        if (check != KvSimCheckWord(seq, lo, hi))
            continue;
        out->sequence = seq;
        out->timestamp = (int64_t)(((uint64_t)hi << 32) | lo);
        out->upright = (i == 0);
        return true;
    }
    return false;
}

// RGB32 and NV12 made from the simulated camera's own RGB24 frames (its eight colour bars, its
// black band and white corner mark), at even and odd sizes: each bar read back in the format it
// was converted to, against the BT.601 values of its colour.
#include "KvSdkReference.h"
#include "KvTestSupport.h"

#include "camera/Nv12Convert.h"
#include "camera/Rgb32Convert.h"
#include "sdk/CameraSdk.h"

#include <gtest/gtest.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>
#include <vector>

namespace {

// The bars left to right, as B, G, R.
const BYTE kBars[8][3] = {{255, 255, 255}, {0, 255, 255}, {255, 255, 0}, {0, 255, 0},
                          {255, 0, 255},   {0, 0, 255},   {255, 0, 0},   {0, 0, 0}};

struct Size {
    int width, height;
};
const Size kSizes[] = {{640, 480}, {1280, 960}, {641, 481}, {643, 512}, {97, 61}};

// The image's pixel (x, y from the top) of a bottom-up packed BGR frame.
const BYTE* Pixel(const std::vector<BYTE>& bgr, Size s, int x, int y)
{
    return &bgr[(static_cast<size_t>(s.height - 1 - y) * s.width + x) * 3];
}

// BT.601, limited range, from the definition.
double Luma(const BYTE* bgr)
{
    return 16.0 + 219.0 * (0.299 * bgr[2] + 0.587 * bgr[1] + 0.114 * bgr[0]) / 255.0;
}
double BlueDiff(const BYTE* bgr)
{
    return 128.0 + 224.0 * (-0.168736 * bgr[2] - 0.331264 * bgr[1] + 0.5 * bgr[0]) / 255.0;
}
double RedDiff(const BYTE* bgr)
{
    return 128.0 + 224.0 * (0.5 * bgr[2] - 0.418688 * bgr[1] - 0.081312 * bgr[0]) / 255.0;
}

// The centre of bar i, on a row within the bars (below the band and the moving square).
int BarX(Size s, int i) { return (2 * i + 1) * s.width / 16; }
int BarY(Size s) { return s.height * 11 / 20; }

class ColourConvert : public ::testing::Test {
protected:
    std::vector<BYTE> BarsFrame(Size s)
    {
        std::vector<BYTE> frame = m_sim.ScaledFrame("SIM00001", s.width, s.height);
        EXPECT_EQ(frame.size(), static_cast<size_t>(s.width) * s.height * 3)
            << s.width << "x" << s.height;
        if (frame.empty())
            return frame;
        // The simulator's picture is what the checks assume: its bars where they are expected.
        for (int i = 0; i < 8; ++i) {
            const BYTE* p = Pixel(frame, s, BarX(s, i), BarY(s));
            EXPECT_TRUE(p[0] == kBars[i][0] && p[1] == kBars[i][1] && p[2] == kBars[i][2])
                << "bar " << i << " at " << s.width << "x" << s.height;
        }
        return frame;
    }

    void SetUp() override { ASSERT_TRUE(m_sim.Load()) << "the simulated SDK does not load"; }

    kvtest::SdkReference m_sim;  // the colour camera's own RGB24 frames, scaled to any size
};

TEST_F(ColourConvert, Rgb32KeepsEveryPixelAndItsRowsWithTheUnusedByteOpaque)
{
    for (Size s : kSizes) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        const std::vector<BYTE> bgr = BarsFrame(s);
        ASSERT_FALSE(bgr.empty());
        // The RGB24 rows as the sample holds them (padded to 4 bytes), bottom-up.
        const ptrdiff_t inStride = (s.width * 3 + 3) & ~3;
        std::vector<BYTE> padded(static_cast<size_t>(inStride) * s.height, 0xEE);
        for (int y = 0; y < s.height; ++y)
            memcpy(&padded[static_cast<size_t>(y) * inStride], &bgr[static_cast<size_t>(y) * s.width * 3],
                   static_cast<size_t>(s.width) * 3);
        std::vector<BYTE> out(static_cast<size_t>(s.width) * s.height * 4 + 4, 0x11);
        kvcam::Rgb32FromBgr24(padded.data(), inStride, out.data(), s.width * 4, s.width, s.height);
        size_t wrong = 0;
        for (int y = 0; y < s.height; ++y)
            for (int x = 0; x < s.width; ++x) {
                const BYTE* in = &bgr[(static_cast<size_t>(y) * s.width + x) * 3];
                const BYTE* o = &out[(static_cast<size_t>(y) * s.width + x) * 4];
                wrong += (o[0] != in[0] || o[1] != in[1] || o[2] != in[2] || o[3] != 0xFF) ? 1 : 0;
            }
        EXPECT_EQ(wrong, 0u);
        // Nothing written past the frame.
        EXPECT_EQ(out[out.size() - 1], 0x11);
        // Bottom-up still: the image's top-left corner mark (white) is in the last row.
        const BYTE* corner = &out[static_cast<size_t>(s.height - 1) * s.width * 4];
        EXPECT_EQ(corner[0] + corner[1] + corner[2], 3 * 255);
        // Gray rows repeat the value in blue, green and red.
        const BYTE gray[3] = {0, 128, 255};
        BYTE row[12] = {};
        kvcam::Rgb32FromGray8Row(gray, row, 3);
        const BYTE want[12] = {0, 0, 0, 0xFF, 128, 128, 128, 0xFF, 255, 255, 255, 0xFF};
        EXPECT_EQ(memcmp(row, want, sizeof want), 0);
    }
}

TEST_F(ColourConvert, Nv12GivesEachBarItsBt601ValuesTopDown)
{
    for (Size s : kSizes) {
        SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
        const std::vector<BYTE> bgr = BarsFrame(s);
        ASSERT_FALSE(bgr.empty());
        const int cw = (s.width + 1) / 2;
        const int ch = (s.height + 1) / 2;
        const size_t bytes = kvcam::Nv12Bytes(s.width, s.height);
        ASSERT_EQ(bytes, static_cast<size_t>(s.width) * s.height + static_cast<size_t>(cw) * 2 * ch);
        std::vector<BYTE> vec(bytes + 16, 0x5A);
        std::vector<BYTE> plain(bytes + 16, 0x5A);
        kvcam::Nv12FromBgr24(bgr.data(), s.width * 3, true, s.width, s.height, vec.data());
        kvcam::Nv12FromBgr24Plain(bgr.data(), s.width * 3, true, s.width, s.height, plain.data());
        // The vectorised pass and the plain one write the same bytes, and nothing past the frame.
        EXPECT_TRUE(vec == plain);
        EXPECT_EQ(vec[bytes], 0x5A);
        EXPECT_EQ(vec[bytes + 15], 0x5A);
        const BYTE* yPlane = vec.data();
        const BYTE* uv = vec.data() + static_cast<size_t>(s.width) * s.height;
        for (int i = 0; i < 8; ++i) {
            const int x = BarX(s, i);
            const int y = BarY(s);
            const BYTE* colour = kBars[i];
            EXPECT_NEAR(yPlane[static_cast<size_t>(y) * s.width + x], Luma(colour), 2.0) << "bar " << i;
            const BYTE* pair = uv + static_cast<size_t>(y / 2) * cw * 2 + (x / 2) * 2;
            EXPECT_NEAR(pair[0], BlueDiff(colour), 2.0) << "bar " << i;
            EXPECT_NEAR(pair[1], RedDiff(colour), 2.0) << "bar " << i;
        }
        // Top-down: the white corner mark is the first row's first pixel, the black band beside it.
        EXPECT_NEAR(yPlane[0], 235, 1);
        EXPECT_NEAR(yPlane[s.width - 1], 16, 1);
        // Every Y within limited range, every chroma byte too.
        size_t outOfRange = 0;
        for (size_t i = 0; i < static_cast<size_t>(s.width) * s.height; ++i)
            outOfRange += yPlane[i] < 16 || yPlane[i] > 235;
        for (size_t i = 0; i < static_cast<size_t>(cw) * 2 * ch; ++i)
            outOfRange += uv[i] < 16 || uv[i] > 240;
        EXPECT_EQ(outOfRange, 0u);
        // The chroma of every block is that of its pixels' mean: on a row pair inside the bars
        // (both rows alike) the pair of the last column, a single pixel wide at odd widths, is
        // that pixel's own colour.
        const int y0 = BarY(s) & ~1;
        const BYTE* last = Pixel(bgr, s, s.width - 1, y0);
        const BYTE* lastPair = uv + static_cast<size_t>(y0 / 2) * cw * 2 + (cw - 1) * 2;
        EXPECT_NEAR(lastPair[0], BlueDiff(last), 2.0);
        EXPECT_NEAR(lastPair[1], RedDiff(last), 2.0);
    }
}

TEST_F(ColourConvert, Nv12ChromaIsTheMeanOfEachBlockBetweenItsRows)
{
    // A 34 x 3 picture (wide enough for the vector path): row 0 blue, row 1 red, row 2 green.
    // Each pair of the first chroma row is the mean of blue and red; the second, of a lone
    // green row, is green's own.
    const int w = 34, h = 3;
    std::vector<BYTE> bgr(static_cast<size_t>(w) * h * 3);
    const BYTE rows[3][3] = {{255, 0, 0}, {0, 0, 255}, {0, 255, 0}};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            memcpy(&bgr[(static_cast<size_t>(y) * w + x) * 3], rows[y], 3);
    std::vector<BYTE> out(kvcam::Nv12Bytes(w, h));
    kvcam::Nv12FromBgr24(bgr.data(), w * 3, false, w, h, out.data());
    const BYTE magenta[3] = {128, 0, 128};  // the mean of blue and red
    const BYTE* uv = out.data() + w * h;
    for (int x = 0; x < w / 2; ++x) {
        EXPECT_NEAR(uv[2 * x], BlueDiff(magenta), 2.0) << x;
        EXPECT_NEAR(uv[2 * x + 1], RedDiff(magenta), 2.0) << x;
        EXPECT_NEAR(uv[w + 2 * x], BlueDiff(rows[2]), 2.0) << x;
        EXPECT_NEAR(uv[w + 2 * x + 1], RedDiff(rows[2]), 2.0) << x;
    }
    for (int y = 0; y < h; ++y)
        EXPECT_NEAR(out[static_cast<size_t>(y) * w + 5], Luma(rows[y]), 1.0) << y;
}

}  // namespace

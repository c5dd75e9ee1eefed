// The pixel-format table (camera/PixelFormats.h) checked row by row: the media type built for a
// format says what its row says, its image size is what its rows take, the subtype leads back
// to the row, and a frame of either SDK format written into it has the pixels it claims. A new
// row is checked by these cases without a line more.
#include "camera/CameraDevice.h"
#include "camera/PixelFormats.h"
#include "frames/FrameConvert.h"

#include "baseclasses/streams.h"

#include <dvdmedia.h>
#include <gtest/gtest.h>

#include <string.h>

#include <vector>

namespace {

using kvcam::FrameFormat;
using kvcam::FrameLayout;
using kvcam::PixelFormat;

std::vector<const PixelFormat*> Rows()
{
    size_t count = 0;
    const PixelFormat* rows = kvcam::PixelFormats(&count);
    std::vector<const PixelFormat*> all;
    for (size_t i = 0; i < count; ++i)
        all.push_back(&rows[i]);
    return all;
}

TEST(PixelFormatTable, TheTypeOfEachFormatIsItsRow)
{
    for (const PixelFormat* row : Rows()) {
        SCOPED_TRACE(row->name);
        for (const bool topDown : {false, true}) {
            CMediaType mt;
            ASSERT_EQ(kvcam::BuildFrameType(641, 37, row->format, topDown, 333333, &mt), S_OK);
            EXPECT_TRUE(IsEqualGUID(*mt.Subtype(), *row->subtype));
            FrameFormat back = FrameFormat::Rgb24;
            ASSERT_TRUE(kvcam::FormatOfSubtype(*mt.Subtype(), &back));
            EXPECT_EQ(back, row->format);
            const VIDEOINFOHEADER& vih = *reinterpret_cast<const VIDEOINFOHEADER*>(mt.Format());
            const BITMAPINFOHEADER& bmi = vih.bmiHeader;
            EXPECT_EQ(bmi.biBitCount, row->bitCount);
            EXPECT_EQ(bmi.biCompression, row->compression);
            EXPECT_EQ(mt.FormatLength(),
                      sizeof(VIDEOINFOHEADER) + (row->grayPalette ? 256 * sizeof(RGBQUAD) : 0));
            EXPECT_EQ(vih.AvgTimePerFrame, 333333);
            const FrameLayout layout = kvcam::FormatLayout(row->format, bmi);
            EXPECT_EQ(static_cast<int64_t>(bmi.biSizeImage), kvcam::LayoutBytes(layout));
            EXPECT_EQ(mt.GetSampleSize(), bmi.biSizeImage);
            // Packed top-down rows keep a positive height; DIB rows say top-down by its sign.
            if (row->rows == kvcam::RowRule::PackedTopDown) {
                EXPECT_GT(bmi.biHeight, 0);
                EXPECT_FALSE(layout.bottomUp);
                EXPECT_EQ(layout.stride, 641 * (row->bitCount / 8));
            } else {
                EXPECT_EQ(bmi.biHeight, topDown ? -37 : 37);
                EXPECT_EQ(layout.bottomUp, !topDown);
                EXPECT_EQ(layout.stride, kvcam::DibStride(641, row->bitCount));
            }
            EXPECT_EQ(kvcam::IsGray(row->format), row->gray);
        }
    }
}

// A 3 x 2 frame in each SDK format, written into every format: gray from colour is the luma,
// colour from gray repeats the value, and the picture stays upright.
TEST(PixelFormatTable, EachFormatIsWrittenFromBothSdkFormats)
{
    const BYTE bgr[2][3][3] = {{{10, 200, 30}, {0, 0, 255}, {255, 255, 255}},
                               {{1, 2, 3}, {90, 60, 30}, {0, 255, 0}}};  // top row first
    for (const PixelFormat* row : Rows()) {
        SCOPED_TRACE(row->name);
        for (const bool fromGray : {false, true}) {
            FrameFormat pixels = FrameFormat::Rgb24;
            ASSERT_TRUE(kvcam::FormatOfIsp(kvcam::IspFormatOf(fromGray), &pixels));
            const FrameLayout from = kvcam::PackedLayout(3, 2, pixels);
            std::vector<BYTE> source(static_cast<size_t>(kvcam::LayoutBytes(from)));
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 3; ++x) {
                    BYTE* p = source.data() + (1 - y) * from.stride + x * (from.bitCount / 8);
                    if (fromGray)
                        p[0] = static_cast<BYTE>(40 * y + 70 * x + 5);
                    else
                        memcpy(p, bgr[y][x], 3);
                }
            BITMAPINFOHEADER bmi = {};
            bmi.biWidth = 3;
            bmi.biHeight = 2;
            bmi.biBitCount = row->bitCount;
            const FrameLayout to = kvcam::FormatLayout(row->format, bmi);
            std::vector<BYTE> out(static_cast<size_t>(kvcam::LayoutBytes(to)), 0xCC);
            ASSERT_TRUE(kvcam::ConvertFrame(source.data(), from, out.data(), to));
            for (int y = 0; y < 2; ++y)
                for (int x = 0; x < 3; ++x) {
                    const int stored = to.bottomUp ? 1 - y : y;
                    const BYTE* p = out.data() + stored * to.stride + x * (to.bitCount / 8);
                    const BYTE gray = fromGray ? static_cast<BYTE>(40 * y + 70 * x + 5)
                                               : static_cast<BYTE>((29 * bgr[y][x][0] +
                                                                    150 * bgr[y][x][1] +
                                                                    77 * bgr[y][x][2]) >> 8);
                    if (row->gray) {
                        EXPECT_EQ(p[0], gray) << x << "," << y;
                    } else {
                        for (int c = 0; c < 3; ++c)
                            EXPECT_EQ(p[c], fromGray ? gray : bgr[y][x][c]) << x << "," << y;
                    }
                }
        }
    }
}

}  // namespace

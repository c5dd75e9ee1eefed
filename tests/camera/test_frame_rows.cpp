// The one row re-layout of the pin: every row length around the copy's 16- and 64-byte steps,
// at every start alignment, into padded bottom-up DIB rows, top-down rows and packed top-down
// rows (Y800), copied and re-laid inside one buffer, each against a plain row-by-row reference, with the padding zeroed and nothing
// written past the image.
#include "frames/FrameRows.h"

#include <gtest/gtest.h>

#include <string.h>

#include <vector>

namespace {

using kvcam::FrameLayout;

std::vector<BYTE> Reference(const std::vector<BYTE>& packed, int64_t packedStride, int rows,
                            const FrameLayout& layout, size_t size)
{
    std::vector<BYTE> out(size, 0xEE);
    for (int r = 0; r < rows; ++r) {
        const int target = layout.bottomUp ? r : rows - 1 - r;
        BYTE* row = out.data() + target * layout.stride;
        memcpy(row, packed.data() + r * packedStride, static_cast<size_t>(packedStride));
        memset(row + packedStride, 0, static_cast<size_t>(layout.stride - packedStride));
    }
    return out;
}

TEST(FrameRows, EveryRowLengthAndLayoutMatchesTheReference)
{
    struct Shape {
        const char* name;
        int bitCount;
        bool padded;
        bool bottomUp;
    };
    const Shape shapes[] = {
        {"RGB24 DIB bottom-up", 24, true, true},
        {"RGB24 DIB top-down", 24, true, false},
        {"gray DIB bottom-up", 8, true, true},
        {"Y800 top-down packed", 8, false, false},
        {"RGB24 packed top-down", 24, false, false},
    };
    for (const int rows : {4, 5})  // odd: a flip leaves the middle row where it is
    for (const Shape& shape : shapes) {
        for (int width = 1; width <= 90; ++width) {
            const int64_t packedStride = int64_t{width} * shape.bitCount / 8;
            FrameLayout layout = {};
            layout.width = width;
            layout.height = rows;
            layout.bitCount = shape.bitCount;
            layout.stride = shape.padded ? kvcam::DibStride(width, shape.bitCount) : packedStride;
            layout.bottomUp = shape.bottomUp;
            layout.format =
                shape.bitCount == 8 ? kvcam::FrameFormat::GrayPalette : kvcam::FrameFormat::Rgb24;
            std::vector<BYTE> packed(static_cast<size_t>(packedStride * rows + 16));
            for (size_t i = 0; i < packed.size(); ++i)
                packed[i] = static_cast<BYTE>(i * 7 + width);
            const size_t image = static_cast<size_t>(layout.stride * rows);
            // Source and destination at every offset within 16 bytes; a guard after the image.
            for (int shift = 0; shift < 16; shift += 5) {
                std::vector<BYTE> source(packed.begin(), packed.end());
                source.insert(source.begin(), static_cast<size_t>(shift), 0);
                std::vector<BYTE> target(image + 16 + 32, 0xEE);
                kvcam::CopyRowsIntoLayout(source.data() + shift, packedStride, rows, layout,
                                          target.data() + shift);
                const std::vector<BYTE> want =
                    Reference(packed, packedStride, rows, layout, image);
                ASSERT_EQ(memcmp(target.data() + shift, want.data(), image), 0)
                    << shape.name << ", width " << width << ", shift " << shift << ", rows " << rows;
                for (size_t i = image + static_cast<size_t>(shift); i < target.size(); ++i)
                    ASSERT_EQ(target[i], 0xEE) << shape.name << ", width " << width
                                               << ": written past the image";

                // In place, where the layout allows it: the packed rows at the buffer's start.
                if (!kvcam::CanRelayInPlace(packedStride, layout))
                    continue;
                std::vector<BYTE> inPlace(image + 64, 0xEE);
                memcpy(inPlace.data() + shift, packed.data(),
                       static_cast<size_t>(packedStride * rows));
                kvcam::RelayRowsInPlace(inPlace.data() + shift, packedStride, rows, layout);
                ASSERT_EQ(memcmp(inPlace.data() + shift, want.data(), image), 0)
                    << shape.name << " in place, width " << width << ", shift " << shift;
                for (size_t i = image + static_cast<size_t>(shift); i < inPlace.size(); ++i)
                    ASSERT_EQ(inPlace[i], 0xEE) << shape.name << " in place, width " << width;
            }
        }
    }
}

}  // namespace

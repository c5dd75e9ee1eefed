// The frames of one camera shared by several streams (frames/FrameDistributor.h) and the re-layout
// of a frame into another stream's rows (frames/FrameConvert.h). The distributor runs on a device
// of the slot table with the simulated camera; every frame is read back from its pixels.
#include "CameraTestSim.h"

#include "camera/CameraDevice.h"
#include "camera/CameraSlots.h"
#include "frames/FrameConvert.h"
#include "frames/FrameDistributor.h"
#include "sdk/CameraSdkApi.h"
#include "sim/KvSimFrame.h"

#include <gtest/gtest.h>
#include <vfwmsgs.h>

#include <string.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using camtest::SimConfigFile;
using camtest::SimTest;
using kvcam::CFrameDistributor;
using kvcam::CFrameStream;
using kvcam::ConvertFrame;
using kvcam::FrameLayout;

namespace {

FrameLayout Layout(int width, int height, int bitCount, bool bottomUp, int extraStride = 0)
{
    FrameLayout l;
    l.width = width;
    l.height = height;
    l.bitCount = bitCount;
    l.stride = kvcam::DibStride(width, bitCount) + extraStride;
    l.bottomUp = bottomUp;
    l.format = bitCount == 8 ? kvcam::FrameFormat::GrayPalette : kvcam::FrameFormat::Rgb24;
    return l;
}

// A pixel of the test picture, (x, y) from the top-left: B, G, R.
void Picture(int x, int y, BYTE bgr[3])
{
    bgr[0] = static_cast<BYTE>(x * 40 + y);
    bgr[1] = static_cast<BYTE>(200 - x * 7 - y * 30);
    bgr[2] = static_cast<BYTE>(x * y * 11 + 3);
}

BYTE PictureLuma(int x, int y)
{
    BYTE p[3];
    Picture(x, y, p);
    return static_cast<BYTE>((29 * p[0] + 150 * p[1] + 77 * p[2]) >> 8);
}

const BYTE* PixelAt(const std::vector<BYTE>& image, const FrameLayout& l, int x, int y)
{
    const int row = l.bottomUp ? l.height - 1 - y : y;
    return image.data() + row * l.stride + x * (l.bitCount / 8);
}

std::vector<BYTE> Draw(const FrameLayout& l, bool gray)
{
    std::vector<BYTE> image(static_cast<size_t>(kvcam::LayoutBytes(l)), 0xEE);
    for (int y = 0; y < l.height; ++y)
        for (int x = 0; x < l.width; ++x) {
            BYTE* p = const_cast<BYTE*>(PixelAt(image, l, x, y));
            BYTE bgr[3];
            Picture(x, y, bgr);
            if (l.bitCount == 8)
                p[0] = gray ? PictureLuma(x, y) : bgr[0];
            else if (gray)
                p[0] = p[1] = p[2] = PictureLuma(x, y);
            else
                memcpy(p, bgr, 3);
        }
    return image;
}

struct ConvertCase {
    const char* name;
    FrameLayout from;
    FrameLayout to;
};

// Odd width, so 8- and 24-bit DIB rows carry padding; every pairing of depth and order.
const ConvertCase kConvertCases[] = {
    {"SameLayout", Layout(5, 3, 24, true), Layout(5, 3, 24, true)},
    {"PackedColourToPaddedTopDown", Layout(5, 3, 24, true, -1), Layout(5, 3, 24, false)},
    {"ColourToGray", Layout(5, 3, 24, true, -1), Layout(5, 3, 8, true)},
    {"ColourToGrayTopDown", Layout(5, 3, 24, false), Layout(5, 3, 8, false)},
    {"GrayToColour", Layout(5, 3, 8, true, -3), Layout(5, 3, 24, true)},
    {"GrayTopDownToGrayBottomUp", Layout(5, 3, 8, false), Layout(5, 3, 8, true, 4)},
};

class ConvertTest : public ::testing::TestWithParam<ConvertCase> {};

TEST_P(ConvertTest, EveryPixelLandsInTheTargetRowsAndPaddingIsZero)
{
    const ConvertCase& c = GetParam();
    const bool gray = c.from.bitCount == 8;  // a gray source holds the luma
    const std::vector<BYTE> source = Draw(c.from, gray);
    std::vector<BYTE> target(static_cast<size_t>(kvcam::LayoutBytes(c.to)), 0xEE);
    ASSERT_TRUE(ConvertFrame(source.data(), c.from, target.data(), c.to));
    // Band by band, as the streams of one camera share a frame: the same bytes, in any order.
    std::vector<BYTE> banded(target.size(), 0xEE);
    for (const int first : {2, 0, 1})
        ASSERT_TRUE(kvcam::ConvertRows(source.data(), c.from, banded.data(), c.to, first, first + 1));
    EXPECT_EQ(banded, target);
    if (kvcam::SameLayout(c.from, c.to)) {
        EXPECT_EQ(target, source);  // one copy of the whole block, padding as it was
        return;
    }
    const bool toGray = gray || c.to.bitCount == 8;
    const std::vector<BYTE> expected = Draw(c.to, toGray);
    const int used = c.to.width * c.to.bitCount / 8;
    for (int y = 0; y < c.to.height; ++y) {
        const BYTE* got = PixelAt(target, c.to, 0, y);
        const BYTE* want = PixelAt(expected, c.to, 0, y);
        EXPECT_EQ(memcmp(got, want, static_cast<size_t>(used)), 0) << "row " << y;
        for (int64_t b = used; b < c.to.stride; ++b)
            EXPECT_EQ(got[b], 0) << "padding of row " << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ConvertTest, ::testing::ValuesIn(kConvertCases),
                         [](const ::testing::TestParamInfo<ConvertCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(ConvertRefusal, OtherSizesAndDepthsWriteNothing)
{
    const FrameLayout from = Layout(4, 2, 24, true);
    const std::vector<BYTE> source(64, 1);
    const FrameLayout refused[] = {Layout(4, 3, 24, true), Layout(5, 2, 24, true),
                                   Layout(4, 2, 32, true), Layout(4, 2, 16, true)};
    for (const FrameLayout& to : refused) {
        std::vector<BYTE> target(64, 0xEE);
        EXPECT_FALSE(ConvertFrame(source.data(), from, target.data(), to));
        EXPECT_EQ(target, std::vector<BYTE>(64, 0xEE));
    }
    std::vector<BYTE> target(64, 0xEE);
    EXPECT_FALSE(ConvertFrame(nullptr, from, target.data(), from));
    EXPECT_FALSE(ConvertFrame(source.data(), from, nullptr, from));
}

// --- the distributor --------------------------------------------------------------------------

constexpr const char kFastCamera[] =
    "[Fast]\nSN=SIM00001\nPresets=64x48,96x64\nCurrent=0\nMaxFps=0\n";

class DistributorTest : public SimTest {
protected:
    virtual const char* Camera() const { return kFastCamera; }
    void SetUp() override
    {
        SimTest::SetUp();
        m_config.reset(new SimConfigFile(m_sim, Camera()));
        m_setup.reset(new kvtest::CameraSetup());
        m_setup->BindSlot(kvcam::SlotClsid(0), "SIM00001");
        m_device = kvcam::AcquireCameraDevice(kvcam::SlotClsid(0));
        ASSERT_NE(m_device, nullptr);
    }
    void TearDown() override
    {
        if (m_device)
            kvcam::ReleaseCameraDevice(m_device);
        m_setup.reset();
        m_config.reset();
        SimTest::TearDown();
    }
    CFrameDistributor& Frames() { return kvcam::FramesOf(*m_device); }
    int Handle() const { return m_device->Handle(); }

    // One frame for the stream, in layout; its sequence number, 0 when none came.
    uint32_t Next(CFrameStream* stream, const FrameLayout& layout)
    {
        std::vector<BYTE> buffer(static_cast<size_t>(kvcam::SampleRoom(layout)));
        kvcam::FrameScratch scratch;
        FrameLayout in = layout;
        if (Frames().Fill(stream, buffer.data(), static_cast<long>(buffer.size()), &in,
                          &scratch) != kvcam::GrabResult::Frame)
            return 0;
        KvSimFrameInfo info = {};
        if (!KvSimDecodeFrame(buffer.data(), layout.width, layout.height, layout.bitCount,
                              static_cast<int>(layout.stride), layout.bottomUp, &info) ||
            !info.upright)
            return 0;
        return info.sequence;
    }

    std::unique_ptr<SimConfigFile> m_config;
    std::unique_ptr<kvtest::CameraSetup> m_setup;
    kvcam::CCameraDevice* m_device = nullptr;
};

// A stream that does not ask while another takes frames gets the newest of them kept for it,
// and counts the ones replaced; the camera is waited on once per frame.
TEST_F(DistributorTest, AStreamAwayGetsTheNewestFrameAndCountsTheOthers)
{
    const FrameLayout colour = Layout(64, 48, 24, true);
    const FrameLayout gray = Layout(64, 48, 8, false);
    CFrameStream a, b;
    ASSERT_EQ(Frames().Join(&a, colour), S_OK);
    ASSERT_EQ(Frames().Join(&b, gray), S_OK);
    EXPECT_EQ(Frames().StreamCount(), 2);

    const uint32_t first = Next(&b, gray);  // b waits on the camera itself
    ASSERT_NE(first, 0u);
    EXPECT_EQ(Next(&a, colour), first);     // a gets the frame kept for it
    uint32_t last = first;
    for (int i = 0; i < 5; ++i) {
        const uint32_t seq = Next(&a, colour);
        EXPECT_EQ(seq, last + 1);
        last = seq;
    }
    EXPECT_EQ(b.Dropped(), 4);              // five kept for it, each replacing the one before
    EXPECT_EQ(Next(&b, gray), last);        // the newest, in its own layout
    EXPECT_EQ(Next(&b, gray), last + 1);
    EXPECT_EQ(Next(&a, colour), last + 1);  // and the other gets that frame too
    EXPECT_EQ(a.Dropped(), 0);
    EXPECT_EQ(b.Dropped(), 4);
    EXPECT_EQ(m_sim.KvSimCountCalls(Handle(), "CameraGetImageBufferPriority"),
              static_cast<int>(last + 1 - first + 1));  // one wait per frame

    Frames().Leave(&a);
    EXPECT_EQ(m_sim.KvSimCountCalls(Handle(), "CameraStop"), 0);
    Frames().Leave(&b);
    EXPECT_EQ(m_sim.KvSimCountCalls(Handle(), "CameraStop"), 1);
    EXPECT_EQ(Frames().StreamCount(), 0);
}

// The first stream starts the camera at its size; another size is refused while it streams,
// and the refused stream's leave does not stop the camera under the first.
TEST_F(DistributorTest, OnlyTheStreamingSizeJoins)
{
    CFrameStream a, b;
    ASSERT_EQ(Frames().Join(&a, Layout(96, 64, 24, true)), S_OK);
    EXPECT_EQ(m_device->GetOutputWidth(m_device->CurrentResolution()), 96);
    EXPECT_EQ(m_sim.KvSimCountCalls(Handle(), "CameraPlay"), 1);
    EXPECT_EQ(Frames().Join(&b, Layout(64, 48, 24, true)), VFW_E_TYPE_NOT_ACCEPTED);
    EXPECT_FALSE(b.Joined());
    Frames().Leave(&b);
    EXPECT_EQ(m_sim.KvSimCountCalls(Handle(), "CameraStop"), 0);
    EXPECT_EQ(Frames().Join(&b, Layout(96, 64, 8, true)), S_OK);  // gray of the same size
    EXPECT_EQ(m_sim.KvSimCountCalls(Handle(), "CameraPlay"), 1);
    EXPECT_TRUE(Frames().Restart(&b));  // plays already: left alone
    EXPECT_EQ(m_sim.KvSimCountCalls(Handle(), "CameraPlay"), 1);
    Frames().Leave(&a);
    EXPECT_TRUE(Frames().Restart(&b));  // alone now: played again, as a single stream is
    EXPECT_EQ(m_sim.KvSimCountCalls(Handle(), "CameraPlay"), 2);
    Frames().Leave(&b);
    EXPECT_EQ(m_sim.KvSimCountCalls(Handle(), "CameraStop"), 1);
}

// Three threads taking frames as fast as they can: one camera wait per frame, each frame for
// every stream, and every frame a stream does not get is one it counts as dropped.
TEST_F(DistributorTest, ThreadsAtFullSpeedShareOneWaitPerFrame)
{
    const FrameLayout layout = Layout(64, 48, 24, true);
    CFrameStream streams[3];
    std::vector<uint32_t> got[3];
    for (CFrameStream& s : streams)
        ASSERT_EQ(Frames().Join(&s, layout), S_OK);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&, i] {
            for (int n = 0; n < 300; ++n)
                got[i].push_back(Next(&streams[i], layout));
        });
    for (std::thread& t : threads)
        t.join();
    for (CFrameStream& s : streams)
        Frames().Leave(&s);
    // Each frame went to every stream; a frame one missed between two it got is its drop.
    const int waits = m_sim.KvSimCountCalls(Handle(), "CameraGetImageBufferPriority");
    for (int i = 0; i < 3; ++i) {
        uint32_t missed = 0;
        for (size_t n = 1; n < got[i].size(); ++n) {
            ASSERT_NE(got[i][n], 0u) << "stream " << i << " sample " << n;
            ASSERT_GT(got[i][n], got[i][n - 1]) << "stream " << i << " went back";
            missed += got[i][n] - got[i][n - 1] - 1;
        }
        EXPECT_EQ(static_cast<LONG>(missed), streams[i].Dropped()) << "stream " << i;
        EXPECT_LE(missed * 10, got[i].size()) << "stream " << i << " missed many frames";
        printf("[distributor] stream %d: %zu frames, %u missed\n", i, got[i].size(), missed);
    }
    EXPECT_LE(waits, 330);  // 300 frames for each stream, about one wait each
}

// Streams joining and leaving while another streams at full speed: the stream that waits on
// the camera hands each frame to the streams it found, whatever joins meanwhile.
TEST_F(DistributorTest, StreamsJoiningWhileFramesAreHandedOutDisturbNothing)
{
    const FrameLayout layout = Layout(64, 48, 24, true);
    CFrameStream steady;
    ASSERT_EQ(Frames().Join(&steady, layout), S_OK);
    std::atomic<bool> done{false};
    std::vector<uint32_t> got;
    std::thread taker([&] {
        for (int n = 0; n < 200; ++n)
            got.push_back(Next(&steady, layout));
        done = true;
    });
    while (!done.load()) {
        std::vector<std::unique_ptr<CFrameStream>> others;
        for (int i = 0; i < 24 && !done.load(); ++i) {  // each join grows the list of streams
            others.emplace_back(new CFrameStream);
            ASSERT_EQ(Frames().Join(others.back().get(), layout), S_OK);
            Sleep(1);
        }
        for (auto& other : others)
            Frames().Leave(other.get());
    }
    taker.join();
    for (size_t n = 1; n < got.size(); ++n) {
        ASSERT_NE(got[n], 0u) << "sample " << n;
        ASSERT_EQ(got[n], got[n - 1] + 1) << "sample " << n;
    }
    Frames().Leave(&steady);
}

// A stream that asked while another waited on the camera takes the camera wait itself once that
// wait ends without a frame: a frame made then is its own, not missed for the rest of its wait.
TEST_F(DistributorTest, AStreamBehindAnEmptyCameraWaitWaitsOnTheCameraNext)
{
    const FrameLayout layout = Layout(64, 48, 24, true);
    CFrameStream first, second;
    ASSERT_EQ(Frames().Join(&first, layout), S_OK);
    ASSERT_EQ(Frames().Join(&second, layout), S_OK);
    ASSERT_EQ(kvcam::g_cameraSdk.CameraSetTriggerMode(Handle(), 2), 0);  // frames on a trigger
    const ULONGLONG start = GetTickCount64();
    uint32_t firstGot = 1;
    std::thread waiter([&] { firstGot = Next(&first, layout); });  // ends empty after a frame wait
    Sleep(500);
    uint32_t secondGot = 0;
    std::thread behind([&] { secondGot = Next(&second, layout); });  // waits until 1500 ms
    const ULONGLONG fire = start + kvcam::kFrameWaitMs + 200;  // the first wait has ended
    const ULONGLONG now = GetTickCount64();
    if (now < fire)
        Sleep(static_cast<DWORD>(fire - now));
    ASSERT_EQ(m_sim.KvSimFireTrigger(Handle()), 0);
    waiter.join();
    behind.join();
    EXPECT_EQ(firstGot, 0u);
    EXPECT_NE(secondGot, 0u) << "the frame after the empty wait was missed";
    Frames().Leave(&first);
    Frames().Leave(&second);
}

// A stream's sample goes downstream, which may write into it, as soon as its Fill returns. The
// stream that waited on the camera lends its sample as the source of the others' frames, which
// they copy in bands on their own threads, the picture's bottom rows last: it returns only after
// the last band, or another stream's frame would show what its downstream wrote. Each thread
// writes over the bottom rows of its sample the moment it has it (and puts them back to check its
// own frame); every frame must still be the camera's, in colour and in gray.
// At 30 fps the streams wait for each frame, so it goes to each of them from the sample of the
// one that waited on the camera.
class SharedFrameTest : public DistributorTest {
protected:
    const char* Camera() const override
    {
        return "[Paced]\nSN=SIM00001\nPresets=1920x1080\nCurrent=0\nMaxFps=30\n";
    }
};

TEST_F(SharedFrameTest, AStreamsSampleIsItsOwnOnceItHasItsFrame)
{
    const FrameLayout layouts[3] = {Layout(1920, 1080, 24, true), Layout(1920, 1080, 24, false),
                                    Layout(1920, 1080, 8, true)};
    constexpr int kFrames = 60;
    CFrameStream streams[3];
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(Frames().Join(&streams[i], layouts[i]), S_OK);
    std::atomic<int> bad[3] = {};
    std::atomic<int> frames[3] = {};
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i)
        threads.emplace_back([&, i] {
            const FrameLayout& l = layouts[i];
            std::vector<BYTE> buffer(static_cast<size_t>(kvcam::SampleRoom(l)));
            std::vector<BYTE> scene;  // the picture below the moving square: the same each frame
            const int block = KvSimBlockSize(l.width, l.height);
            const int sceneRows = l.height - (KvSimMoverFirstRow + KvSimMoverBlocks) * block;
            kvcam::FrameScratch scratch;
            for (int n = 0; n < kFrames; ++n) {
                FrameLayout in = l;
                if (Frames().Fill(&streams[i], buffer.data(), static_cast<long>(buffer.size()), &in,
                                  &scratch) != kvcam::GrabResult::Frame)
                    continue;
                ++frames[i];
                for (int pass = 0; pass < 2; ++pass)  // downstream's writing, and back
                    for (int y = l.height - 1; y >= l.height - sceneRows; --y) {  // bottom first
                        const int row = l.bottomUp ? l.height - 1 - y : y;
                        BYTE* p = buffer.data() + row * l.stride;
                        for (int64_t b = 0; b < l.stride; ++b)
                            p[b] ^= 0xA5;
                    }
                KvSimFrameInfo info = {};
                std::vector<BYTE> rows;  // the scene's rows, top first
                for (int y = l.height - sceneRows; y < l.height; ++y) {
                    const int row = l.bottomUp ? l.height - 1 - y : y;
                    const BYTE* p = buffer.data() + row * l.stride;
                    rows.insert(rows.end(), p, p + l.width * l.bitCount / 8);
                }
                if (scene.empty())
                    scene = rows;
                if (!KvSimDecodeFrame(buffer.data(), l.width, l.height, l.bitCount,
                                      static_cast<int>(l.stride), l.bottomUp, &info) ||
                    !info.upright || rows != scene)
                    ++bad[i];
            }
        });
    for (std::thread& t : threads)
        t.join();
    for (CFrameStream& s : streams)
        Frames().Leave(&s);
    for (int i = 0; i < 3; ++i) {
        EXPECT_GE(frames[i].load(), kFrames * 9 / 10) << "stream " << i;
        EXPECT_EQ(bad[i].load(), 0) << "stream " << i << ": frames not the camera's";
    }
}

}  // namespace

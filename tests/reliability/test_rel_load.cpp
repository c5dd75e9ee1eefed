// Load: filters of several slots streaming at once while application threads use them, and
// filters made and released on many threads at once. Every frame arrives whole and in order,
// no sample is overrun, and afterwards no object of the module and no camera is left.
#include "RelLoad.h"

namespace reltest {
namespace {

class LoadTest : public RelTest {
protected:
    void SetUp() override
    {
        RelTest::SetUp();
        UseIni(kLoadIni);
        for (const LoadSlot& s : kLoadSlots)
            m_setup->BindSlot(kvtest::SlotClsidOf(s.slot), s.serial, s.portType);
    }
    void TearDown() override
    {
        RelTest::TearDown();
        EXPECT_EQ(captest::KvModule::Get().CanUnloadNow(), S_OK) << "an object of the module is left";
    }
};

TEST_F(LoadTest, SlotsStreamTogetherWhileApplicationThreadsUseThem)
{
    std::vector<std::unique_ptr<StreamRig>> rigs;
    for (const LoadSlot& s : kLoadSlots) {
        rigs.emplace_back(new StreamRig());
        ASSERT_EQ(rigs.back()->Build(s.slot), S_OK) << "slot " << s.slot;
    }
    for (auto& rig : rigs)
        ASSERT_TRUE(SUCCEEDED(rig->Run()));

    constexpr int kThreads = 6;
    std::atomic<bool> done{false};
    CallTally tally;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            kvtest::ComScope com(COINIT_MULTITHREADED);
            Random rnd(("application thread " + std::to_string(t)).c_str());
            while (!done.load())
                UseStreamingFilter(rigs[rnd.Below(static_cast<uint32_t>(rigs.size()))]->Filter(), rnd, tally);
        });
    }
    Sleep(2000);
    done = true;
    for (std::thread& t : threads)
        t.join();

    for (size_t i = 0; i < rigs.size(); ++i) {
        SCOPED_TRACE("slot " + std::to_string(kLoadSlots[i].slot));
        StreamRig& rig = *rigs[i];
        EXPECT_FALSE(rig.Aborted());
        ASSERT_EQ(rig.Stop(), S_OK);
        const captest::FrameCheck check = captest::CheckFrames(rig.Log().Frames());
        EXPECT_GT(check.frames, 50u);
        EXPECT_EQ(check.undecoded, 0u) << check.first;
        EXPECT_EQ(rig.Guard()->CheckAll(), 0) << "a sample was overrun";
        printf("[reliability] slot %d: %zu frames, %zu gaps\n", kLoadSlots[i].slot, check.frames,
               check.gaps);
    }
    printf("[reliability] %d application threads, %ld calls while streaming\n", kThreads,
           tally.calls.load());
    EXPECT_EQ(tally.unexpected.load(), 0) << "first unexpected answer " << Hex(tally.firstBad.load());
    EXPECT_GT(tally.calls.load(), 500);
}

// Two filters of one slot share one camera: both stream on its handle, each stopping it when
// it stops. Neither overruns a sample or delivers a picture torn between frames.
TEST_F(LoadTest, TwoFiltersOfOneSlotStreamOnTheSharedCamera)
{
    StreamRig first, second;
    ASSERT_EQ(first.Build(0), S_OK);
    ASSERT_EQ(second.Build(0), S_OK);
    EXPECT_EQ(HandleOf(first.Filter()), HandleOf(second.Filter()));
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(SUCCEEDED(first.Run()));
        ASSERT_TRUE(SUCCEEDED(second.Run()));
        Sleep(150);
        ASSERT_EQ((round % 2 ? first : second).Stop(), S_OK);
        ASSERT_EQ((round % 2 ? second : first).Stop(), S_OK);
    }
    for (StreamRig* rig : {&first, &second}) {
        const captest::FrameCheck check = captest::CheckFrames(rig->Log().Frames());
        EXPECT_GT(check.frames, 0u);
        EXPECT_EQ(check.undecoded, 0u) << check.first;
        EXPECT_EQ(rig->Guard()->CheckAll(), 0);
    }
}

// Formats changed from other threads while the pin streams: other listed sizes in either
// subtype through SetFormat, and the output format through the custom interface. The stream
// may end (a frame no longer fits its buffers), and is then started again; no sample is ever
// written past its end.
TEST_F(LoadTest, FormatChangesFromOtherThreadsWhileStreamingNeverOverrun)
{
    StreamRig rig;
    ASSERT_EQ(rig.Build(0), S_OK);
    ComPtr<IAMStreamConfig> config = StreamConfigOf(rig.Filter());
    ComPtr<IKVCAM_DSHOW> kv = Query<IKVCAM_DSHOW>(rig.Filter(), IID_IKVCAM_DSHOW);
    std::vector<Capability> table;
    ASSERT_TRUE(TableIsSane(config.Get(), &table));
    std::atomic<bool> done{false};
    std::atomic<bool> hold{false};  // the changes wait while the pins are connected again
    std::atomic<long> changes{0}, refused{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            kvtest::ComScope com(COINIT_MULTITHREADED);
            Random rnd(("format thread " + std::to_string(t)).c_str());
            while (!done.load()) {
                if (hold.load()) {
                    Sleep(1);
                    continue;
                }
                const Capability& c = table[rnd.Below(static_cast<uint32_t>(table.size()))];
                OwnedType type;
                captest::MakeVideoType(type.Ptr(), rnd.Chance(50) ? MEDIASUBTYPE_RGB8 : MEDIASUBTYPE_RGB24,
                                       c.width, rnd.Chance(30) ? -c.height : c.height);
                // On a streaming pin a change that does not fit the buffers is refused as the
                // platform's contract has it (VFW_E_NOT_STOPPED), and a reconnection racing the
                // graph's own state change on the other thread fails with its error; a type
                // the rules take is never refused as a bad argument or a broken pin.
                const auto counts = [](HRESULT hr) {
                    return hr == E_INVALIDARG || hr == E_UNEXPECTED || hr == E_POINTER;
                };
                if (counts(config->SetFormat(type.Ptr())))
                    ++refused;
                if (counts(kv->SetOutputFormat(static_cast<int32_t>(rnd.Below(2)))))
                    ++refused;
                changes += 2;
                Sleep(rnd.Below(3));
            }
        });
    }
    int runs = 0, aborts = 0, reconnects = 0, disagreed = 0;
    const ULONGLONG end = GetTickCount64() + 2500;
    while (GetTickCount64() < end) {
        ++runs;
        ASSERT_TRUE(SUCCEEDED(rig.Run()));
        for (int i = 0; i < 10; ++i) {
            if (rig.Aborted()) {
                ++aborts;
                break;
            }
            Sleep(10);
        }
        ASSERT_EQ(rig.Stop(), S_OK);
        hold = true;
        const int again = rig.Reconnected();
        hold = false;
        ASSERT_GE(again, 0) << "the pins could not be connected again";
        reconnects += again > 0 ? 1 : 0;
        disagreed += again == 2 ? 1 : 0;
    }
    done = true;
    for (std::thread& t : threads)
        t.join();
    const long overruns = rig.Guard()->CheckAll();
    printf("[reliability] format changes while streaming: %ld changes, %d runs, %d ended by a "
           "change, %d reconnected after a change met the graph's start (%d with the sink's pin "
           "still connected), %zu samples, %ld overruns\n",
           changes.load(), runs, aborts, reconnects, disagreed, rig.Sink()->Count(), overruns);
    EXPECT_EQ(refused.load(), 0);
    EXPECT_EQ(overruns, 0) << "a sample was written past its end";
    EXPECT_GT(rig.Sink()->Count(), 20u);
    EXPECT_TRUE(TableIsSane(config.Get()));
}

TEST_F(LoadTest, FiltersAreMadeAndReleasedOnManyThreadsAtOnce)
{
    constexpr int kThreads = 8;
    constexpr int kEach = 60;
    std::atomic<long> made{0}, failed{0};
    // One slot streams meanwhile, so its device is shared by the filters made here.
    StreamRig rig;
    ASSERT_EQ(rig.Build(0), S_OK);
    ASSERT_TRUE(SUCCEEDED(rig.Run()));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            kvtest::ComScope com(COINIT_MULTITHREADED);
            Random rnd(("maker thread " + std::to_string(t)).c_str());
            for (int i = 0; i < kEach; ++i) {
                const LoadSlot& s = kLoadSlots[rnd.Below(3)];
                (CreateUseRelease(s.slot, rnd) ? made : failed)++;
            }
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_FALSE(rig.Aborted());
    ASSERT_EQ(rig.Stop(), S_OK);
    EXPECT_EQ(rig.Guard()->CheckAll(), 0);
    printf("[reliability] %d threads made and released %ld filters (%ld failed)\n", kThreads,
           made.load(), failed.load());
    EXPECT_EQ(failed.load(), 0);
    EXPECT_EQ(made.load(), kThreads * kEach);
    EXPECT_EQ(m_sim.KvSimOpenCameraCount(), 1);  // only the streaming one
}

}  // namespace
}  // namespace reltest

// The soak: thousands of run/stop cycles on filters of several slots, thousands of filters made
// and released on many threads while application threads use a streaming one, and tens of
// thousands of fuzzed inputs. Afterwards the module has no object left and no camera open,
// and the process's handles and memory are where they were after the first rounds.
//
// Sizes (environment): KV_SOAK_CYCLES run/stop cycles (default 20000), KV_SOAK_FILTERS filters
// made per thread (default 2500), KV_SOAK_THREADS threads (default 8), KV_SOAK_INPUTS fuzzed
// inputs (default 200000), KV_REL_SEED the seed.
#include "RelInput.h"
#include "RelLoad.h"

namespace reltest {
namespace {

int Setting(const char* name, int fallback)
{
    char text[32] = {};
    if (GetEnvironmentVariableA(name, text, sizeof text) == 0)
        return fallback;
    return atoi(text);
}

void Print(const char* when, const ProcessFigures& f)
{
    printf("[soak] %-24s handles %5lu  private %7.1f MiB  heap in use %7.2f MiB  working set "
           "%7.1f MiB\n",
           when, static_cast<unsigned long>(f.handles), f.privateBytes / 1048576.0,
           f.heapBytes / 1048576.0, f.workingSet / 1048576.0);
    fflush(stdout);
}

class Soak : public RelTest {
protected:
    void SetUp() override
    {
        RelTest::SetUp();
        UseIni(kLoadIni);
        for (const LoadSlot& s : kLoadSlots)
            m_setup->BindSlot(kvtest::SlotClsidOf(s.slot), s.serial, s.portType);
    }

    // Run, at least one new frame, stop: on each rig in turn.
    long RunStopCycles(std::vector<std::unique_ptr<StreamRig>>& rigs, int cycles, long* aborts)
    {
        long done = 0;
        for (int i = 0; i < cycles; ++i) {
            StreamRig& rig = *rigs[static_cast<size_t>(i) % rigs.size()];
            const size_t before = rig.Sink()->Count();
            if (FAILED(rig.Run()))
                break;
            const bool frame = rig.Sink()->WaitForSamples(before + 1, 3000);
            if (rig.Aborted())
                ++*aborts;
            if (rig.Stop() != S_OK || !frame)
                break;
            ++done;
        }
        return done;
    }

    // Filters made and released on threads while the first rig streams and other threads use it.
    long MakeFilters(StreamRig& streaming, int threads, int each, long* failed, CallTally* tally)
    {
        std::atomic<long> made{0}, bad{0};
        std::atomic<bool> done{false};
        if (FAILED(streaming.Run()))
            return 0;
        std::vector<std::thread> users, makers;
        for (int t = 0; t < 2; ++t) {
            users.emplace_back([&, t] {
                kvtest::ComScope com(COINIT_MULTITHREADED);
                Random rnd(("soak user " + std::to_string(t)).c_str());
                while (!done.load())
                    UseStreamingFilter(streaming.Filter(), rnd, *tally);
            });
        }
        for (int t = 0; t < threads; ++t) {
            makers.emplace_back([&, t] {
                kvtest::ComScope com(COINIT_MULTITHREADED);
                Random rnd(("soak maker " + std::to_string(t)).c_str());
                for (int i = 0; i < each; ++i)
                    (CreateUseRelease(kLoadSlots[rnd.Below(3)].slot, rnd) ? made : bad)++;
            });
        }
        for (std::thread& t : makers)
            t.join();
        done = true;
        for (std::thread& t : users)
            t.join();
        streaming.Stop();
        *failed = bad.load();
        return made.load();
    }

    // Fuzzed media types, resolution records and property calls on a filter of its own.
    long Inputs(int count)
    {
        ComPtr<IBaseFilter> filter;
        if (captest::KvModule::Get().CreateFilter(kvtest::SlotClsidOf(0), filter.Put()) != S_OK)
            return 0;
        ComPtr<IPin> pin = FindPin(filter.Get(), PINDIR_OUTPUT);
        ComPtr<IAMStreamConfig> config = StreamConfigOf(filter.Get());
        ComPtr<IKVCAM_DSHOW> kv = Query<IKVCAM_DSHOW>(filter.Get(), IID_IKVCAM_DSHOW);
        ComPtr<IAMVideoProcAmp> amp = Query<IAMVideoProcAmp>(filter.Get(), IID_IAMVideoProcAmp);
        std::vector<Capability> table;
        if (!pin || !config || !kv || !amp || !TableIsSane(config.Get(), &table))
            return 0;
        Random rnd("soak inputs");
        long tried = 0;
        for (int n = 0; n < count; ++n) {
            switch (n % 3) {
            case 0: {
                Proposal p(rnd, table);
                pin->QueryAccept(p.Get());
                config->SetFormat(p.Get());
                break;
            }
            case 1: {
                ResolutionRecord r;
                BYTE* bytes = reinterpret_cast<BYTE*>(&r);
                for (size_t i = 0; i < sizeof r; ++i)
                    bytes[i] = static_cast<BYTE>(rnd.Next());
                r.index = rnd.Chance(50) ? 255 : static_cast<int32_t>(rnd.Below(24)) - 1;
                r.zoomWidthA = r.zoomWidthB = 0;
                if (rnd.Chance(50))
                    r.width = rnd.Pick(EdgeInts());
                kv->SetResolution(&r);
                break;
            }
            default: {
                LONG property = static_cast<LONG>(rnd.Below(12)) - 1;
                if (property == VideoProcAmp_WhiteBalance || property == VideoProcAmp_Brightness)
                    property = rnd.AnyInt();  // no commands or exposures that slow the cameras
                LONG v = 0, f = 0;
                amp->Set(property, rnd.Pick(EdgeInts()), 2);
                amp->Get(property, &v, &f);
                break;
            }
            }
            ++tried;
            if (n % 1000 == 999 && !TableIsSane(config.Get(), &table))
                return -tried;
        }
        return TableIsSane(config.Get(), &table) ? tried : -tried;
    }
};

TEST_F(Soak, CyclesFiltersAndInputsLeaveNothingBehind)
{
    const int cycles = Setting("KV_SOAK_CYCLES", 20000);
    const int each = Setting("KV_SOAK_FILTERS", 2500);
    const int threads = Setting("KV_SOAK_THREADS", 8);
    const int inputs = Setting("KV_SOAK_INPUTS", 200000);
    const ULONGLONG t0 = GetTickCount64();
    printf("[soak] seed %u: %d run/stop cycles, %d threads x %d filters, %d inputs\n", Seed(),
           cycles, threads, each, inputs);
    Print("process at start", MeasureProcess());

    long aborts = 0, failed = 0;
    CallTally tally;
    long totalCycles = 0, totalFilters = 0, totalInputs = 0;
    size_t frames[3] = {}, undecoded = 0;
    long overruns = 0;
    // One round of every part on rigs of its own, released at its end: the warm-up with a
    // tenth of each (so what Wine and the run time make lazily exists before the baseline),
    // then the rest. Logs are emptied as they fill, so only what the module keeps could grow.
    auto round = [&](int share) {
        std::vector<std::unique_ptr<StreamRig>> rigs;
        for (const LoadSlot& s : kLoadSlots) {
            rigs.emplace_back(new StreamRig());
            EXPECT_EQ(rigs.back()->Build(s.slot), S_OK);
        }
        const bool warmUp = share == 10;
        auto part = [&](int total) { return warmUp ? total / 10 : total - total / 10; };
        auto drain = [&] {
            for (size_t i = 0; i < rigs.size(); ++i) {
                const captest::FrameCheck check = captest::CheckFrames(rigs[i]->Log().Frames());
                frames[i] += check.frames;
                undecoded += check.undecoded;
                rigs[i]->Log().Clear();
                rigs[i]->Sink()->Clear();
            }
            m_sim.KvSimClearCallLog(KVSIM_ALL_HANDLES);
        };
        const int cyclesNow = part(cycles);
        for (int done = 0; done < cyclesNow;) {
            const int batch = cyclesNow - done < 100 ? cyclesNow - done : 100;
            const long ran = RunStopCycles(rigs, batch, &aborts);
            totalCycles += ran;
            drain();
            if (ran != batch)
                break;
            done += batch;
        }
        if (!warmUp)
            Print("after run/stop cycles", MeasureProcess());
        totalFilters += MakeFilters(*rigs[0], threads, part(each), &failed, &tally);
        drain();
        if (!warmUp)
            Print("after filters made", MeasureProcess());
        totalInputs += Inputs(part(inputs));
        drain();
        if (!warmUp)
            Print("after inputs", MeasureProcess());
        for (auto& rig : rigs)
            overruns += rig->Guard()->CheckAll();
    };
    round(10);
    m_sim.KvSimClearCallLog(KVSIM_ALL_HANDLES);
    const ProcessFigures warm = MeasureProcess();
    Print("after warm-up, released", warm);
    round(9);
    m_graph.TearDown();
    m_filters.clear();
    m_sim.KvSimClearCallLog(KVSIM_ALL_HANDLES);
    const HRESULT unload = captest::KvModule::Get().CanUnloadNow();
    const int open = m_sim.KvSimOpenCameraCount();
    const ProcessFigures end = MeasureProcess();
    Print("at end, released", end);
    for (size_t i = 0; i < 3; ++i)
        printf("[soak] slot %d: %zu frames delivered\n", kLoadSlots[i].slot, frames[i]);
    EXPECT_EQ(undecoded, 0u) << "frames not whole";
    EXPECT_EQ(overruns, 0) << "a sample was overrun";

    const long handleGrowth = static_cast<long>(end.handles) - static_cast<long>(warm.handles);
    const double memoryGrowth =
        (static_cast<double>(end.privateBytes) - static_cast<double>(warm.privateBytes)) / 1048576.0;
    const double heapGrowth =
        (static_cast<double>(end.heapBytes) - static_cast<double>(warm.heapBytes)) / 1048576.0;
    printf("[soak] inputs tried %ld; run/stop cycles %ld (%ld aborted); threads %d makers + 2 "
           "users; filters made %ld (%ld failed); calls on the streaming filter %ld (%ld "
           "unexpected)\n",
           totalInputs, totalCycles, aborts, threads, totalFilters, failed, tally.calls.load(),
           tally.unexpected.load());
    printf("[soak] since warm-up: handles %+ld, private memory %+.1f MiB, heap in use %+.2f MiB; "
           "DllCanUnloadNow %s; cameras open %d; %.1f s\n",
           handleGrowth, memoryGrowth, heapGrowth, unload == S_OK ? "S_OK" : Hex(unload).c_str(), open,
           (GetTickCount64() - t0) / 1000.0);

    EXPECT_EQ(totalCycles, cycles);
    EXPECT_EQ(aborts, 0);
    EXPECT_EQ(totalFilters, static_cast<long>(threads) * each);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(tally.unexpected.load(), 0) << Hex(tally.firstBad.load());
    EXPECT_EQ(totalInputs, inputs) << "the table went wrong after an input";
    EXPECT_EQ(unload, S_OK);
    EXPECT_EQ(open, 0);
    // Flat: a few handles and a few MiB of heap slack, nothing that grows with the cycles.
    EXPECT_LE(handleGrowth, 16);
    EXPECT_LE(memoryGrowth, 16.0);
    EXPECT_LE(heapGrowth, 2.0);
    EXPECT_GT(warm.handles, 0u) << "no handle count";
}

}  // namespace
}  // namespace reltest

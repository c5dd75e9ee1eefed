// The module's debug trace: nothing unless the registry value is set; with it, a line for each
// camera open and close, connection, format, state change, failed frame wait and message box.
// The lines are read as OutputDebugString raises them, by a vectored handler in this process.
#include "CaptureFixture.h"

#include "sdk/Trace.h"

#include <algorithm>

namespace captest {
namespace {

// Every "kvcam_dshow: " line OutputDebugString passes in this process while it lives.
class DebugLines {
public:
    DebugLines()
    {
        s_self = this;
        m_handler = AddVectoredExceptionHandler(1, Handler);
    }
    ~DebugLines()
    {
        RemoveVectoredExceptionHandler(m_handler);
        s_self = nullptr;
    }
    DebugLines(const DebugLines&) = delete;
    DebugLines& operator=(const DebugLines&) = delete;

    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_lines;
    }
    // The lines that hold the text.
    size_t Count(const std::string& text)
    {
        const std::vector<std::string> lines = Lines();
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find(text) != std::string::npos;
        }));
    }

private:
    static LONG CALLBACK Handler(EXCEPTION_POINTERS* e)
    {
        const EXCEPTION_RECORD* r = e->ExceptionRecord;
        if (r->ExceptionCode != DBG_PRINTEXCEPTION_C || r->NumberParameters < 2 || !s_self)
            return EXCEPTION_CONTINUE_SEARCH;
        const char* text = reinterpret_cast<const char*>(r->ExceptionInformation[1]);
        const std::string line(text, strnlen(text, r->ExceptionInformation[0]));
        if (line.compare(0, 13, "kvcam_dshow: ") == 0) {
            std::lock_guard<std::mutex> lock(s_self->m_lock);
            s_self->m_lines.push_back(line);
        }
        return EXCEPTION_CONTINUE_SEARCH;
    }

    static DebugLines* s_self;
    PVOID m_handler = nullptr;
    std::mutex m_lock;
    std::vector<std::string> m_lines;
};
DebugLines* DebugLines::s_self = nullptr;

class TraceTest : public CaptureTest {
protected:
    // A stream started and stopped, a camera stall of two frame waits, a slot without a camera.
    void Exercise()
    {
        Sink sink;
        IBaseFilter* camera = NewFilterWithSink(sink);
        ASSERT_NE(camera, nullptr);
        ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
        ASSERT_TRUE(m_log.WaitFor(3, 5000));
        ASSERT_EQ(m_sim.KvSimStall(HandleOf(camera), 1500), 0);
        const size_t before = m_log.Count();
        ASSERT_TRUE(m_log.WaitFor(before + 3, 10000)) << "frames after the stall";
        ASSERT_EQ(m_graph.control->Stop(), S_OK);
        DropFilters();
        ++m_expectedBoxes;
        EXPECT_NE(NewFilter(1), nullptr);
        DropFilters();
    }
};

TEST_F(TraceTest, SaysNothingWithoutTheValueOrWithItZero)
{
    for (bool zero : {false, true}) {
        SCOPED_TRACE(zero ? "Trace = 0" : "no Trace value");
        kvtest::ScopedRegKey company(kvtest::kCompanyKey);
        if (zero)
            ASSERT_TRUE(company.SetDword(kvcam::kTraceValue, 0));
        DebugLines lines;
        Exercise();
        EXPECT_TRUE(lines.Lines().empty()) << ::testing::PrintToString(lines.Lines());
        m_log.Clear();
    }
}

TEST_F(TraceTest, NamesEachEventWithTheValueSet)
{
    kvtest::ScopedRegKey company(kvtest::kCompanyKey);
    ASSERT_TRUE(company.SetDword(kvcam::kTraceValue, 1));
    DebugLines lines;
    Exercise();
    const std::string all = ::testing::PrintToString(lines.Lines());
    EXPECT_EQ(lines.Count("camera SIM00001 open: status 0"), 1u) << all;
    EXPECT_EQ(lines.Count("camera SIM00001 closed"), 1u) << all;
    EXPECT_GE(lines.Count("pin connected: 0x00000000"), 1u) << all;
    EXPECT_GE(lines.Count("format 640x480, 24 bits"), 1u) << all;
    EXPECT_EQ(lines.Count("stream paused"), 1u) << all;
    EXPECT_EQ(lines.Count("stream running"), 1u) << all;
    EXPECT_EQ(lines.Count("stream stopped"), 1u) << all;
    EXPECT_GE(lines.Count("frame wait on handle"), 1u) << all;
    EXPECT_EQ(lines.Count("message \""), 1u) << all;
    for (const std::string& line : lines.Lines())
        EXPECT_EQ(line.back(), '\n') << line;
}

}  // namespace
}  // namespace captest

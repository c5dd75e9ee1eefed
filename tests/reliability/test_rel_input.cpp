// Bad input from applications, table-driven and fuzzed with the printed seed: media types to
// QueryAccept, SetFormat and connection; resolution records to SetResolution; property numbers,
// values and command codes; null pointers to every method that takes one. Every answer is a
// clear HRESULT, nothing crashes or hangs, and the capability table stays sane.
#include "GuardedAllocator.h"
#include "RelInput.h"

#include <functional>

namespace reltest {
namespace {

// Entries are compared position by position, so two tables with the same sizes in another order
// count as different. The order matters because a size of the caller's own is expected in the last
// entry. Just width and height are compared.
bool SameTable(const std::vector<Capability>& a, const std::vector<Capability>& b)
{
    // This check comes first because the loop below indexes b with a's count.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].width != b[i].width || a[i].height != b[i].height)
            return false;
    return true;
}

// Fixture shared by the tests below: one camera filter, its output pin, the pin's stream
// configuration and the capability table. The tests use m_table as their model of what the camera
// should list, so one that changes the table on purpose must store the new one there before its
// next case.
class InputTest : public RelTest {
protected:
    void SetUp() override
    {
        // The base class is set up before the first filter is created.
        RelTest::SetUp();
        m_camera = NewFilter();
        ASSERT_NE(m_camera, nullptr);
        m_pin = FindPin(m_camera, PINDIR_OUTPUT);
        m_config = StreamConfigOf(m_camera);
        ASSERT_TRUE(m_pin && m_config);
        // This call does two jobs: it checks the table and fills m_table with the starting state
        // that later answers are compared with.
        ASSERT_TRUE(TableIsSane(m_config.Get(), &m_table));
    }
    void TearDown() override
    {
        // The fixture gives up its own references to the pin and its configuration before the base
        // class tears down, so it holds neither interface by then.
        m_config.Reset();
        m_pin.Reset();
        RelTest::TearDown();
    }

    // The selected size, from GetFormat.
    bool CurrentFormat(LONG* width, LONG* height, WORD* bits)
    {
        // GetFormat hands over two allocations, the AM_MEDIA_TYPE itself and the format block it
        // points to, and they are dealt with separately below.
        AM_MEDIA_TYPE* mt = nullptr;
        if (m_config->GetFormat(&mt) != S_OK || !mt)
            return false;
        OwnedType owned;
        // This is a shallow copy, so owned now points to the same format block. After it just the
        // outer structure may be freed; freeing the block here as well would leave the header read
        // below dangling.
        owned.Get() = *mt;
        CoTaskMemFree(mt);
        const VIDEOINFOHEADER* vih = owned.Vih();
        // Without a video header the outputs are left as they were, so callers must check the
        // result before using them.
        if (!vih)
            return false;
        *width = vih->bmiHeader.biWidth;
        *height = vih->bmiHeader.biHeight;
        *bits = vih->bmiHeader.biBitCount;
        return true;
    }

    // A raw pointer that this fixture does not release. The test that calls DropFilters sets it to
    // null afterwards.
    IBaseFilter* m_camera = nullptr;
    ComPtr<IPin> m_pin;
    ComPtr<IAMStreamConfig> m_config;
    // The table as last read. Random proposals are built from it, and the expected answers depend
    // on it.
    std::vector<Capability> m_table;
};

// For each random proposal the expected answers of QueryAccept and SetFormat are worked out first,
// then compared with the real ones. The cases run on one pin and build on each other: a size set
// in one case may be a listed size in the next.
TEST_F(InputTest, QueryAcceptAndSetFormatAnswerEveryProposalAsTheRulesSay)
{
    Random rnd("media types");
    int accepted = 0, setOk = 0, tried = 0;
    for (int n = 0; n < 600; ++n) {
        Proposal p(rnd, m_table);
        SCOPED_TRACE("case " + std::to_string(n) + ": " + p.Describe());
        const bool frame = CanBeFrame(p.Width(), p.Height());
        // QueryAccept takes only a size that is in the table, while SetFormat also takes an
        // unlisted one. A well-formed frame of an unlisted size therefore gets S_FALSE here and
        // can still get S_OK from SetFormat. The frame interval plays no part in this answer.
        const bool acceptable = p.FieldsAccepted() && p.Get()->pbFormat && frame &&
                                p.SizeFits() && p.SizeListed(m_table);
        ++tried;
        ASSERT_EQ(m_pin->QueryAccept(p.Get()), acceptable ? S_OK : S_FALSE);
        accepted += acceptable;

        // The order of these tests is part of the rule: wrong fields win over a missing format
        // block. A type with both faults must give E_INVALIDARG, and E_UNEXPECTED is left for a
        // type whose fields are right but whose block is null.
        HRESULT want = S_OK;
        // A frame interval outside the capabilities' range is refused too.
        if (!p.FieldsAccepted() ||
            (p.Get()->pbFormat && (!frame || !p.SizeFits() || !p.IntervalAccepted())))
            want = E_INVALIDARG;
        else if (!p.Get()->pbFormat)
            want = E_UNEXPECTED;
        // The prediction starts as a copy of the current table, so a refusal or a size that is
        // already listed must leave every entry as it was.
        std::vector<Capability> expected = m_table;
        if (want == S_OK && !p.SizeListed(m_table))
            expected.back() = {p.Width(), p.Rows()};  // a size of its own replaces the last entry
        LONG w0 = 0, h0 = 0, w = 0, h = 0;
        WORD b0 = 0, b = 0;
        // The selection is read before the call, so that a refused format can be shown to have
        // changed nothing.
        ASSERT_TRUE(CurrentFormat(&w0, &h0, &b0));
        // These are assertions rather than expectations because the next case starts from this
        // one's state; after a mismatch the later predictions would mean little.
        ASSERT_EQ(m_config->SetFormat(p.Get()), want);
        std::vector<Capability> after;
        ASSERT_TRUE(TableIsSane(m_config.Get(), &after));
        ASSERT_TRUE(SameTable(after, expected));
        // The next proposal is drawn from this table and judged by it, including a last entry that
        // was just replaced.
        m_table = after;
        ASSERT_TRUE(CurrentFormat(&w, &h, &b));
        if (want == S_OK) {
            ++setOk;
            EXPECT_EQ(w, p.Width());
            EXPECT_EQ(h, p.Rows());
            EXPECT_EQ(b, p.Bits());
        } else {
            EXPECT_TRUE(w == w0 && h == h0 && b == b0) << "a refused format changed the selection";
        }
    }
    printf("[reliability] media types: %d tried, %d acceptable, %d set\n", tried, accepted, setOk);
    // Lower bounds on the accepted cases. Without them the test could pass on proposals that were
    // nearly all refused and say nothing about the accepting path.
    EXPECT_GT(accepted, 10);
    EXPECT_GT(setOk, 10);
}

// Every pair of edge sizes in a type that is otherwise right: a product past 32 or even 64 bits
// must not slip through as a small one.
TEST_F(InputTest, EveryPairOfEdgeSizesIsTakenOnlyWhenItCanBeAFrame)
{
    int taken = 0, refused = 0;
    for (int32_t w : EdgeInts()) {
        for (int32_t h : EdgeInts()) {
            SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
            // Each pair starts from a fresh, valid 640x480 type and just the two dimensions are
            // overwritten, so the other fields still hold what was made for 640x480 and the answer
            // turns on the dimensions.
            OwnedType type;
            captest::MakeVideoType(type.Ptr(), MEDIASUBTYPE_RGB24, 640, 480);
            type.Vih()->bmiHeader.biWidth = w;
            type.Vih()->bmiHeader.biHeight = h;
            const bool frame = CanBeFrame(w, h);
            bool listed = false;
            // A height matches with either sign: -480 matches an entry of 480. The negation is
            // done in 64 bits because INT32_MIN has no positive counterpart in 32 bits; here it
            // becomes 2147483648.
            for (const Capability& c : m_table)
                listed = listed || (c.width == w && (c.height == h || c.height == -static_cast<int64_t>(h)));
            // As in the random test, QueryAccept needs a listed size, while SetFormat needs no
            // more than a possible frame.
            ASSERT_EQ(m_pin->QueryAccept(type.Ptr()), frame && listed ? S_OK : S_FALSE);
            ASSERT_EQ(m_config->SetFormat(type.Ptr()), frame ? S_OK : E_INVALIDARG);
            // The table is read again after every pair, because an accepted size may have replaced
            // the last entry and the next pair's listed flag must be judged by the new table.
            ASSERT_TRUE(TableIsSane(m_config.Get(), &m_table));
            (frame ? taken : refused)++;
        }
    }
    printf("[reliability] edge size pairs: %d taken, %d refused\n", taken, refused);
}

// Connection: the proposal comes as the type the sink asks for, and as the type given to
// ConnectDirect. A refused proposal leaves the pin unconnected or connected with its own type;
// an accepted one gets buffers that hold a whole frame, whatever its image size said.
TEST_F(InputTest, ConnectionTakesOnlyFramesAndBuffersHoldThem)
{
    captest::Sink sink;
    // One graph, camera and sink serve all 240 cases, so each connection has to be undone
    // completely before the next case.
    ASSERT_EQ(m_graph.Create(), S_OK);
    ASSERT_EQ(m_graph.Add(m_camera, L"camera"), S_OK);
    ASSERT_EQ(m_graph.Add(sink->Filter(), L"sink"), S_OK);
    Random rnd("connection");
    int connected = 0, own = 0, refused = 0;
    for (int n = 0; n < 240; ++n) {
        Proposal p(rnd, m_table);
        SCOPED_TRACE("case " + std::to_string(n) + ": " + p.Describe());
        // The connection's type describes the image of its own size and bits, whatever image
        // size the proposal gave.
        const bool acceptable = p.FieldsAccepted() && p.Get()->pbFormat &&
                                CanBeFrame(p.Width(), p.Height()) && p.SizeFits() &&
                                p.SizeListed(m_table);
        // Odd cases hand the proposal to ConnectDirect, even cases let the sink offer it. The two
        // ways differ in what a bad proposal leads to, as the checks after the call show.
        const bool direct = n % 2 == 1;
        if (!direct) {
            std::vector<CMediaType> offered(1);
            // A proposal may claim a block length while its block pointer is null. Copying that
            // into a CMediaType would read from null, so the length is cleared, and on a copy,
            // which leaves the proposal itself as generated.
            if (p.Get()->pbFormat || p.Get()->cbFormat == 0)
                offered[0] = *p.Get();
            else {
                AM_MEDIA_TYPE copy = *p.Get();
                copy.cbFormat = 0;  // CMediaType copies cbFormat bytes of the block
                offered[0] = copy;
            }
            sink->SetOfferedTypes(offered);
        } else {
            // This clears the type left by the preceding even case; otherwise the sink would still
            // offer it during a direct connection.
            sink->SetOfferedTypes({});
        }
        const HRESULT hr =
            m_graph.graph->ConnectDirect(m_pin.Get(), sink->InputPin(), direct ? p.Get() : nullptr);
        // A type with GUID_NULL in it is a partial one, which the pin's own type may complete.
        const bool partial = IsEqualGUID(p.Get()->majortype, GUID_NULL) ||
                             IsEqualGUID(p.Get()->subtype, GUID_NULL) ||
                             IsEqualGUID(p.Get()->formattype, GUID_NULL);
        // A complete but unacceptable type given directly must fail. A type that the sink merely
        // offers never makes the connection fail, because the pin can fall back on a type of its
        // own. An unacceptable partial type given directly may go either way, so neither branch
        // checks its result; the connection, if there is one, is still examined below.
        if (direct && !acceptable && !partial) {
            EXPECT_TRUE(FAILED(hr)) << Hex(hr);
        } else if (!direct || acceptable) {
            EXPECT_EQ(hr, S_OK);
        }
        ComPtr<IPin> peer;
        // The pin is asked whether it is connected instead of relying on hr, so the cases whose
        // result was left open are covered as well.
        if (m_pin->ConnectedTo(peer.Put()) == S_OK) {
            AM_MEDIA_TYPE mt = {};
            // ConnectionMediaType fills the caller's structure but allocates the format block. The
            // copy in owned shares that block, and mt is used further on for its GUIDs alone.
            ASSERT_EQ(m_pin->ConnectionMediaType(&mt), S_OK);
            OwnedType owned;
            owned.Get() = mt;
            const VIDEOINFOHEADER* vih = owned.Vih();
            ASSERT_NE(vih, nullptr);
            // Only width, height and subtype are compared, so a type of the pin's own that agrees
            // in these three counts as the proposal too.
            const bool isProposal = vih->bmiHeader.biWidth == p.Width() &&
                                    vih->bmiHeader.biHeight == p.Height() &&
                                    IsEqualGUID(mt.subtype, p.Get()->subtype);
            // Whatever was proposed, the pin connects only with a type that describes a frame
            // of its table, in the bits of its subtype.
            const BITMAPINFOHEADER& h = vih->bmiHeader;
            const bool gray = IsEqualGUID(mt.subtype, MEDIASUBTYPE_RGB8) != 0;
            const bool nv12 = IsEqualGUID(mt.subtype, MEDIASUBTYPE_NV12) != 0;
            const bool rgb32 = IsEqualGUID(mt.subtype, MEDIASUBTYPE_RGB32) != 0;
            const bool known = gray || nv12 || rgb32 || IsEqualGUID(mt.subtype, MEDIASUBTYPE_RGB24);
            // An unknown subtype falls through to 24 bits here; it is the known flag that makes
            // the check below fail for it.
            const WORD bits = gray ? 8 : nv12 ? 12 : rgb32 ? 32 : 24;
            bool listed = false;
            for (const Capability& c : m_table)
                listed = listed || (c.width == h.biWidth && (c.height == h.biHeight || c.height == -h.biHeight));
            // The image size must not exceed 0x7FFFFFFF because the allocator's cbBuffer is a
            // signed 32-bit number and could not express a larger one.
            EXPECT_TRUE(IsEqualGUID(mt.majortype, MEDIATYPE_Video) && mt.bFixedSizeSamples &&
                        known && listed && h.biBitCount == bits && h.biSizeImage <= 0x7FFFFFFFu)
                << "connected with " << h.biWidth << "x" << h.biHeight << "x" << h.biBitCount
                << " image " << h.biSizeImage;
            (acceptable && isProposal ? connected : own)++;
            // The allocator holds a frame of the connection's rows.
            const BITMAPINFOHEADER& bmi = vih->bmiHeader;
            // A negative height marks a top-down image; its row count is the absolute value, taken
            // in 64 bits.
            const int64_t rows = bmi.biHeight < 0 ? -static_cast<int64_t>(bmi.biHeight) : bmi.biHeight;
            // NV12 takes one and a half bytes per pixel: 640x480 gives 460800. RGB rows are
            // rounded up to four bytes: 641 pixels of 24 bits are 15384 bits, (15384 + 31) / 32 is
            // 481, times 4 is 1924 bytes a row, and 480 rows make 923520. The 64-bit arithmetic
            // keeps large sizes from wrapping to a small requirement.
            const int64_t image =
                nv12 ? static_cast<int64_t>(bmi.biWidth) * rows * 3 / 2
                     : ((static_cast<int64_t>(bmi.biWidth) * bmi.biBitCount + 31) / 32) * 4 * rows;
            ALLOCATOR_PROPERTIES props = {};
            // The sizes are read from the allocator the sink was notified of, since that is the
            // one agreed on for this connection.
            IMemAllocator* allocator = sink->NotifiedAllocator();
            ASSERT_NE(allocator, nullptr);
            ASSERT_EQ(allocator->GetProperties(&props), S_OK);
            EXPECT_GE(static_cast<int64_t>(props.cbBuffer), image)
                << "buffers of " << props.cbBuffer << " bytes for an image of " << image;
            EXPECT_GT(props.cBuffers, 0);
            // The graph's Disconnect breaks just the side of the pin it is given, so both ends
            // need a call. With one left connected, the next case could not connect.
            ASSERT_EQ(m_graph.graph->Disconnect(m_pin.Get()), S_OK);
            ASSERT_EQ(m_graph.graph->Disconnect(sink->InputPin()), S_OK);
        } else {
            ++refused;
        }
        std::vector<Capability> after;
        ASSERT_TRUE(TableIsSane(m_config.Get(), &after));
        // Unlike SetFormat, connecting must not replace the last entry, so m_table stays valid for
        // all the cases without being updated.
        ASSERT_TRUE(SameTable(after, m_table)) << "a connection changed the capability table";
    }
    printf("[reliability] connections: %d with the proposal, %d with the pin's own type, %d "
           "refused\n", connected, own, refused);
    EXPECT_GT(connected, 5);
}

// Proposals whose image size field cannot describe a buffer: the connection is either refused
// or its buffers hold the frame. Run, they deliver frames without a write past a buffer.
TEST_F(InputTest, ImageSizeFieldsThatCannotBeBuffersNeitherBreakNorOverrunTheStream)
{
    // The frame used here needs 923520 bytes, so 0 and 1 are too small, and the two large values
    // turn negative when read as signed 32-bit numbers.
    const DWORD images[] = {0, 1, 0x80000000u, 0xFFFFFFFFu};
    for (DWORD image : images) {
        SCOPED_TRACE("biSizeImage " + std::to_string(image));
        captest::Sink sink;
        // The sink is given this allocator before connecting, so that the frames land in buffers
        // whose surroundings can be checked afterwards.
        GuardedAllocator* guard = GuardedAllocator::Create();
        sink->SetAllocator(guard);
        IBaseFilter* camera = NewFilter();
        ASSERT_NE(camera, nullptr);
        OwnedType type;
        // The odd width makes row padding count: 641 pixels take 1923 bytes but a row occupies
        // 1924. A size worked out without padding would be 480 bytes short over 480 rows.
        captest::MakeVideoType(type.Ptr(), MEDIASUBTYPE_RGB24, 641, 480);
        type.Vih()->bmiHeader.biSizeImage = image;
        type.Get().lSampleSize = image;
        ASSERT_EQ(m_graph.Create(), S_OK);
        ASSERT_EQ(m_graph.Add(camera, L"camera"), S_OK);
        ASSERT_EQ(m_graph.Add(sink->Filter(), L"sink"), S_OK);
        // The pin returned by FindPin is a temporary that lives until the end of this whole
        // statement, so the raw pointer taken from it stays valid during the call.
        const HRESULT hr = m_graph.graph->ConnectDirect(FindPin(camera, PINDIR_OUTPUT).Get(),
                                                        sink->InputPin(), type.Ptr());
        // Refusing the type is a permitted outcome too; then there is nothing to run, and the
        // check of the allocator still follows.
        if (SUCCEEDED(hr)) {
            ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
            EXPECT_TRUE(sink->WaitForSamples(3, 5000));
            EXPECT_FALSE(WaitAbort(0));
            // The graph is stopped before the buffers are checked, so that the check does not run
            // alongside streaming.
            ASSERT_EQ(m_graph.control->Stop(), S_OK);
        }
        EXPECT_EQ(guard->CheckAll(), 0);
        printf("[reliability] biSizeImage 0x%08lX: connection %s\n",
               static_cast<unsigned long>(image), Hex(hr).c_str());
        // The order matters: the filters go first, then the sink lets go of the allocator, and the
        // test's own reference is given up last, after its final use of guard.
        DropFilters();
        sink->SetAllocator(nullptr);
        guard->Release();
        // The pointer is cleared after DropFilters so that nothing later can use a stale one.
        m_camera = nullptr;
    }
}

TEST_F(InputTest, SetResolutionTakesPresetsAndFramesAndRefusesTheRest)
{
    // The interface is obtained from both the filter and the pin, and the records alternate
    // between them. The table model is shared by both, so a change made through one must show in
    // the cases run through the other.
    ComPtr<IKVCAM_DSHOW> kvs[] = {Query<IKVCAM_DSHOW>(m_camera, IID_IKVCAM_DSHOW),
                                  Query<IKVCAM_DSHOW>(m_pin.Get(), IID_IKVCAM_DSHOW)};
    ASSERT_TRUE(kvs[0] && kvs[1]);
    Random rnd("resolution records");
    // The index of the last entry, which holds the custom size. The presets are the entries before
    // it.
    const int last = static_cast<int>(m_table.size()) - 1;
    int refused = 0, custom = 0, presets = 0;
    // Indices inside the table, around its end, next to the special value 255 and at the limits of
    // the type. Since 255 is in the list as well, custom records come from both arms of the choice
    // below.
    const int32_t indices[] = {0, 1, 2, 3, 4, 5, 6, 20, 21, 254, 255, 256, -1, INT32_MIN, 0x7FFFFFFF};
    for (int n = 0; n < 500; ++n) {
        ResolutionRecord r;
        BYTE* bytes = reinterpret_cast<BYTE*>(&r);
        // The whole record starts as random bytes, so the fields not set below carry arbitrary
        // values; the byte comparison after a successful call covers those too.
        for (size_t i = 0; i < sizeof r; ++i)
            bytes[i] = static_cast<BYTE>(rnd.Next());
        r.index = rnd.Chance(50) ? 255 : rnd.Pick(indices);
        int32_t* sizes[] = {&r.width, &r.height, &r.zoomWidthA, &r.zoomHeightA, &r.zoomWidthB,
                            &r.zoomHeightB, &r.fieldWidth, &r.fieldHeight};
        for (int32_t* s : sizes) {
            // Each size field becomes an edge value, zero, a plausible 1 to 4000, or keeps its
            // random bytes. The zeros matter because they switch a zoom pair off and let the next
            // one decide.
            const uint32_t pick = rnd.Below(4);
            *s = pick == 0 ? rnd.Pick(EdgeInts()) : pick == 1 ? 0 : pick == 2 ? static_cast<int32_t>(1 + rnd.Below(4000)) : *s;
        }
        SCOPED_TRACE("record " + std::to_string(n) + " index " + std::to_string(r.index));
        // The output size: zoom B, else zoom A, else width and height.
        int64_t w = r.width, h = r.height;
        if (r.zoomWidthB > 0 && r.zoomHeightB > 0)
            w = r.zoomWidthB, h = r.zoomHeightB;
        else if (r.zoomWidthA > 0 && r.zoomHeightA > 0)
            w = r.zoomWidthA, h = r.zoomHeightA;
        IKVCAM_DSHOW* kv = kvs[n % 2].Get();
        ResolutionRecord before = {};
        // This is read through the same interface as the call under test, as the reference for a
        // refused record.
        ASSERT_EQ(kv->GetCurrentResolution(&before), S_OK);
        const HRESULT hr = kv->SetResolution(&r);
        ResolutionRecord now = {};
        ASSERT_EQ(kv->GetCurrentResolution(&now), S_OK);
        std::vector<Capability> after;
        ASSERT_TRUE(TableIsSane(m_config.Get(), &after));
        if (r.index == 255) {
            // The separate test for h < 0 means a negative height is refused here whatever
            // CanBeFrame says about it.
            if (!CanBeFrame(w, h) || h < 0) {
                ASSERT_EQ(hr, E_INVALIDARG);
                // A refusal must leave no trace: the stored record is the same byte for byte and
                // the table is unchanged.
                ASSERT_EQ(memcmp(&now, &before, sizeof now), 0);
                ASSERT_TRUE(SameTable(after, m_table));
                ++refused;
            } else {
                ASSERT_EQ(hr, S_OK);
                ASSERT_EQ(memcmp(&now, &r, sizeof now), 0);
                // The size that ends up in the last table entry is the one picked from the zoom
                // fields, which need not be the record's own width and height.
                ASSERT_EQ(after.back().width, w);
                ASSERT_EQ(after.back().height, h);
                ++custom;
            }
        } else {
            ASSERT_EQ(hr, S_OK);
            // An index outside the presets is not an error but selects preset 0. With a table of 7
            // entries last is 6: index 5 stays 5, while 6, 21 and -1 all become 0. The record's
            // sizes play no part in this branch.
            const int chosen = r.index >= 0 && r.index < last ? r.index : 0;
            EXPECT_EQ(now.index, chosen);
            ++presets;
        }
        // The table is carried over after presets and custom sizes alike, since the next refused
        // record is compared with it.
        m_table = after;
    }
    printf("[reliability] resolution records: %d presets, %d custom, %d refused\n", presets,
           custom, refused);
    // The lower bounds make sure that both branches for custom records really ran.
    EXPECT_GT(refused, 20);
    EXPECT_GT(custom, 20);
}

// Property numbers, values and flags from the edges and at random, on VideoProcAmp (whose
// WhiteBalance runs camera commands) and CameraControl; commands include every table code.
// Each answer is one the interfaces define; afterwards the camera still streams.
TEST_F(InputTest, PropertyNumbersValuesAndCommandsGetDefinedAnswers)
{
    ComPtr<IAMVideoProcAmp> amp = Query<IAMVideoProcAmp>(m_camera, IID_IAMVideoProcAmp);
    ComPtr<IAMCameraControl> control = Query<IAMCameraControl>(m_camera, IID_IAMCameraControl);
    ASSERT_TRUE(amp && control);
    Random rnd("properties");
    // The complete set of results allowed for the random calls. Other failure codes fail the test
    // too, not just crashes.
    const HRESULT defined[] = {S_OK, E_INVALIDARG, E_NOTIMPL, E_PROP_ID_UNSUPPORTED};
    auto isDefined = [&](HRESULT hr) {
        for (HRESULT d : defined)
            if (hr == d)
                return true;
        return false;
    };
    int calls = 0;
    for (int n = 0; n < 3000; ++n) {
        // Most numbers lie from -1 to 10, which covers the properties of both interfaces and a
        // step beyond each end; the rest are edge values.
        const LONG property = rnd.Chance(60) ? static_cast<LONG>(rnd.Below(12)) - 1 : rnd.Pick(EdgeInts());
        LONG value = rnd.Chance(50) ? rnd.Pick(EdgeInts()) : rnd.AnyInt();
        // 0 to 3 are all the combinations of the automatic flag (1) and the manual flag (2); the
        // remaining draws set arbitrary bits.
        const LONG flags = rnd.Chance(70) ? static_cast<LONG>(rnd.Below(4)) : rnd.AnyInt();
        // Command codes: the table's, its gaps and the coded ranges.
        if (property == VideoProcAmp_WhiteBalance && rnd.Chance(70)) {
            // A coded command has its range in the top byte and its argument in the low 24 bits.
            // The fixed rate set after the loop is built that way: 0x04000000 plus 0x1E, which is
            // 30.
            const LONG ranges[] = {0, 0x01000000, 0x02000000, 0x03000000, 0x04000000};
            value = rnd.Chance(50) ? static_cast<LONG>(rnd.Below(130))
                                   : rnd.Pick(ranges) + static_cast<LONG>(rnd.Below(0x1000000));
            if (value == 1 || value == 2)
                value = 0;  // trigger modes that stop the free run are tried below
        }
        // The getters need somewhere to write. What they write is not examined; only the result
        // code is.
        LONG a = 0, b = 0, c = 0, d = 0, e = 0;
        HRESULT hr = S_OK;
        // The same property number goes to either interface, so each also receives numbers that
        // mean something only to the other. The value and flags matter to the two Set calls alone.
        switch (rnd.Below(6)) {
        case 0: hr = amp->Set(property, value, flags); break;
        case 1: hr = amp->Get(property, &a, &b); break;
        case 2: hr = amp->GetRange(property, &a, &b, &c, &d, &e); break;
        case 3: hr = control->Set(property, value, flags); break;
        case 4: hr = control->Get(property, &a, &b); break;
        default: hr = control->GetRange(property, &a, &b, &c, &d, &e); break;
        }
        ++calls;
        ASSERT_TRUE(isDefined(hr)) << "property " << property << " value " << value << ": " << Hex(hr);
    }
    // Mode 0 comes last on purpose: it ends the trigger modes, so the camera runs freely again for
    // the streaming check below.
    for (LONG mode : {1, 2, 3, 0})
        EXPECT_EQ(amp->Set(VideoProcAmp_WhiteBalance, mode, 2), S_OK);
    // Back to a pace of its own: manual exposure of 10 ms, normal frame speed, and a fixed rate
    // (which no command undoes) of 30 frames per second.
    for (LONG command : {80, 51, 0x0400001E})
        EXPECT_EQ(amp->Set(VideoProcAmp_WhiteBalance, command, 2), S_OK);
    // Brightness may have been left at a random value by the loop, so it gets a fixed one before
    // streaming.
    EXPECT_EQ(amp->Set(VideoProcAmp_Brightness, 10000, 2), S_OK);
    ASSERT_TRUE(TableIsSane(m_config.Get()));
    printf("[reliability] property calls: %d\n", calls);

    // The graph is built only now, after all the calls, so the samples show that no command
    // sequence left the camera unable to start.
    captest::Sink sink;
    BuildSinkGraph(m_camera, sink.Get());
    ASSERT_TRUE(SUCCEEDED(m_graph.control->Run()));
    EXPECT_TRUE(sink->WaitForSamples(3, 5000)) << "the camera no longer streams";
    EXPECT_FALSE(WaitAbort(0));
    ASSERT_EQ(m_graph.control->Stop(), S_OK);
}

// One call of a method with a null pointer, and what it answers. "fails" accepts any failure
// code; optional outputs list their success.
struct NullCall {
    std::string name;
    // The call is stored and not made until the test invokes it. The lambdas hold copies of the
    // interface pointers, so the objects stay alive as long as the table does.
    std::function<HRESULT()> call;
    HRESULT want;  // S_OK, S_FALSE or a code; kAnyFailure for any failure
};
// A marker, not an expected code: the test must look for it before comparing results for equality.
constexpr HRESULT kAnyFailure = static_cast<HRESULT>(0xFFFFFFFF);

// Builds the table of calls for one filter. It takes the interfaces from the filter and its output
// pin and binds them into the lambdas, so a table belongs to the filter it was built from and the
// test builds one for each.
std::vector<NullCall> NullCalls(IBaseFilter* filter)
{
    ComPtr<IPin> pin = FindPin(filter, PINDIR_OUTPUT);
    ComPtr<IAMStreamConfig> config = Query<IAMStreamConfig>(pin.Get(), IID_IAMStreamConfig);
    ComPtr<IKsPropertySet> ks = Query<IKsPropertySet>(pin.Get(), IID_IKsPropertySet);
    ComPtr<ISpecifyPropertyPages> pinPages =
        Query<ISpecifyPropertyPages>(pin.Get(), IID_ISpecifyPropertyPages);
    ComPtr<ISpecifyPropertyPages> pages =
        Query<ISpecifyPropertyPages>(filter, IID_ISpecifyPropertyPages);
    ComPtr<IKVCAM_DSHOW> kvf = Query<IKVCAM_DSHOW>(filter, IID_IKVCAM_DSHOW);
    ComPtr<IKVCAM_DSHOW> kvp = Query<IKVCAM_DSHOW>(pin.Get(), IID_IKVCAM_DSHOW);
    ComPtr<IAMVideoProcAmp> amp = Query<IAMVideoProcAmp>(filter, IID_IAMVideoProcAmp);
    ComPtr<IAMCameraControl> cc = Query<IAMCameraControl>(filter, IID_IAMCameraControl);
    ComPtr<IAMDroppedFrames> dropped = Query<IAMDroppedFrames>(filter, IID_IAMDroppedFrames);
    ComPtr<IAMVideoControl> vc = Query<IAMVideoControl>(filter, IID_IAMVideoControl);
    ComPtr<IPersist> persist = Query<IPersist>(filter, IID_IPersist);
    ComPtr<IBaseFilter> f(filter);
    // These are static because the lambdas capture by value: a captured local would be a read-only
    // copy, while a static is not captured and can be written through its address after this
    // function has returned.
    static LONG s;
    static int i1, i2;
    // Where a method needs two pointers, as FindPin and GetNumberOfCapabilities do, each has its
    // own entry with the other one valid. Passing null for both would let a check of the first
    // hide a missing check of the second.
    std::vector<NullCall> calls = {
        {"IUnknown::QueryInterface (filter)", [=] { return f->QueryInterface(IID_IBaseFilter, nullptr); }, E_POINTER},
        {"IUnknown::QueryInterface (pin)", [=] { return pin->QueryInterface(IID_IPin, nullptr); }, E_POINTER},
        {"IPersist::GetClassID", [=] { return persist->GetClassID(nullptr); }, E_POINTER},
        {"IBaseFilter::GetState", [=] { return f->GetState(0, nullptr); }, E_POINTER},
        {"IBaseFilter::GetSyncSource", [=] { return f->GetSyncSource(nullptr); }, E_POINTER},
        {"IBaseFilter::EnumPins", [=] { return f->EnumPins(nullptr); }, E_POINTER},
        {"IBaseFilter::FindPin id", [=] { IPin* p = nullptr; return f->FindPin(nullptr, &p); }, E_POINTER},
        {"IBaseFilter::FindPin out", [=] { return f->FindPin(L"Out", nullptr); }, E_POINTER},
        {"IBaseFilter::QueryFilterInfo", [=] { return f->QueryFilterInfo(nullptr); }, E_POINTER},
        {"IBaseFilter::QueryVendorInfo", [=] { return f->QueryVendorInfo(nullptr); }, kAnyFailure},
        {"IPin::Connect", [=] { return pin->Connect(nullptr, nullptr); }, E_POINTER},
        {"IPin::ReceiveConnection", [=] { return pin->ReceiveConnection(nullptr, nullptr); }, kAnyFailure},
        {"IPin::ConnectedTo", [=] { return pin->ConnectedTo(nullptr); }, E_POINTER},
        {"IPin::ConnectionMediaType", [=] { return pin->ConnectionMediaType(nullptr); }, E_POINTER},
        {"IPin::QueryPinInfo", [=] { return pin->QueryPinInfo(nullptr); }, E_POINTER},
        {"IPin::QueryDirection", [=] { return pin->QueryDirection(nullptr); }, E_POINTER},
        {"IPin::QueryId", [=] { return pin->QueryId(nullptr); }, E_POINTER},
        {"IPin::QueryAccept", [=] { return pin->QueryAccept(nullptr); }, E_POINTER},
        {"IPin::EnumMediaTypes", [=] { return pin->EnumMediaTypes(nullptr); }, E_POINTER},
        {"IPin::QueryInternalConnections", [=] { ULONG n = 0; return pin->QueryInternalConnections(nullptr, &n); }, kAnyFailure},
        {"IAMStreamConfig::SetFormat", [=] { return config->SetFormat(nullptr); }, E_POINTER},
        {"IAMStreamConfig::GetFormat", [=] { return config->GetFormat(nullptr); }, E_POINTER},
        {"IAMStreamConfig::GetNumberOfCapabilities count", [=] { return config->GetNumberOfCapabilities(nullptr, &i2); }, E_POINTER},
        {"IAMStreamConfig::GetNumberOfCapabilities size", [=] { return config->GetNumberOfCapabilities(&i1, nullptr); }, E_POINTER},
        {"IAMStreamConfig::GetStreamCaps both optional", [=] { return config->GetStreamCaps(0, nullptr, nullptr); }, S_OK},
        {"IKsPropertySet::Get", [=] { return ks->Get(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr, 0, nullptr, 0, nullptr); }, E_POINTER},
        {"IKsPropertySet::QuerySupported", [=] { return ks->QuerySupported(AMPROPSETID_Pin, AMPROPERTY_PIN_CATEGORY, nullptr); }, S_OK},
        {"ISpecifyPropertyPages::GetPages (pin)", [=] { return pinPages->GetPages(nullptr); }, E_POINTER},
        {"ISpecifyPropertyPages::GetPages (filter)", [=] { return pages->GetPages(nullptr); }, E_POINTER},
        {"IAMVideoProcAmp::Get value", [=] { return amp->Get(VideoProcAmp_Brightness, nullptr, &s); }, E_POINTER},
        {"IAMVideoProcAmp::Get flags", [=] { return amp->Get(VideoProcAmp_Brightness, &s, nullptr); }, E_POINTER},
        {"IAMVideoProcAmp::GetRange", [=] { return amp->GetRange(VideoProcAmp_Gain, nullptr, &s, &s, &s, &s); }, E_POINTER},
        {"IAMVideoProcAmp::GetRange flags", [=] { return amp->GetRange(VideoProcAmp_Gain, &s, &s, &s, &s, nullptr); }, E_POINTER},
        {"IAMCameraControl::Get", [=] { return cc->Get(CameraControl_Exposure, nullptr, nullptr); }, E_POINTER},
        {"IAMCameraControl::GetRange", [=] { return cc->GetRange(CameraControl_Exposure, &s, nullptr, &s, &s, &s); }, E_POINTER},
        {"IAMDroppedFrames::GetNumDropped", [=] { return dropped->GetNumDropped(nullptr); }, E_POINTER},
        {"IAMDroppedFrames::GetNumNotDropped", [=] { return dropped->GetNumNotDropped(nullptr); }, E_POINTER},
        {"IAMDroppedFrames::GetDroppedInfo", [=] { return dropped->GetDroppedInfo(4, nullptr, nullptr); }, kAnyFailure},
        {"IAMDroppedFrames::GetAverageFrameSize", [=] { return dropped->GetAverageFrameSize(nullptr); }, kAnyFailure},
        {"IAMVideoControl::GetCaps", [=] { return vc->GetCaps(nullptr, nullptr); }, E_POINTER},
        {"IAMVideoControl::GetMode", [=] { return vc->GetMode(nullptr, nullptr); }, E_POINTER},
        {"IAMVideoControl::GetCurrentActualFrameRate", [=] { return vc->GetCurrentActualFrameRate(nullptr, nullptr); }, kAnyFailure},
        {"IAMVideoControl::GetMaxAvailableFrameRate", [=] { SIZE z = {640, 480}; return vc->GetMaxAvailableFrameRate(nullptr, 0, z, nullptr); }, kAnyFailure},
        {"IAMVideoControl::GetFrameRateList", [=] { SIZE z = {640, 480}; return vc->GetFrameRateList(nullptr, 0, z, nullptr, nullptr); }, kAnyFailure},
    };
    // Next and Clone can be called only on a live enumerator, so one of each kind is created here
    // and kept by the lambdas.
    ComPtr<IEnumPins> pinList;
    f->EnumPins(pinList.Put());
    ComPtr<IEnumMediaTypes> typeList;
    pin->EnumMediaTypes(typeList.Put());
    ComPtr<IMediaFilter> mediaFilter = Query<IMediaFilter>(filter, IID_IMediaFilter);
    calls.push_back({"IEnumPins::Next", [=] { return pinList->Next(1, nullptr, nullptr); }, E_POINTER});
    calls.push_back({"IEnumPins::Clone", [=] { return pinList->Clone(nullptr); }, E_POINTER});
    calls.push_back({"IEnumMediaTypes::Next", [=] { return typeList->Next(1, nullptr, nullptr); }, E_POINTER});
    calls.push_back({"IEnumMediaTypes::Clone", [=] { return typeList->Clone(nullptr); }, E_POINTER});
    // Null is a legal argument here: it means running without a reference clock, so success is
    // expected.
    calls.push_back({"IMediaFilter::SetSyncSource (none)", [=] { return mediaFilter->SetSyncSource(nullptr); }, S_OK});
    // A null graph is how a filter is told that it has left its graph, so this too must succeed.
    calls.push_back({"IBaseFilter::JoinFilterGraph (leaving)", [=] { return f->JoinFilterGraph(nullptr, nullptr); }, S_OK});
    // The vendor interface is tested on the filter and on the pin, and the suffix in the name
    // tells the two apart in a failure message.
    for (const auto& kv : {std::make_pair("filter", kvf), std::make_pair("pin", kvp)}) {
        ComPtr<IKVCAM_DSHOW> k = kv.second;
        const std::string where = std::string(" (") + kv.first + ")";
        calls.push_back({"IKVCAM_DSHOW::GetCameraHandle" + where, [=] { return k->GetCameraHandle(nullptr); }, E_POINTER});
        calls.push_back({"IKVCAM_DSHOW::GetFriendlyName" + where, [=] { return k->GetFriendlyName(nullptr); }, E_POINTER});
        calls.push_back({"IKVCAM_DSHOW::Reserved" + where, [=] { return k->Reserved(nullptr); }, E_POINTER});
        calls.push_back({"IKVCAM_DSHOW::GetCurrentResolution" + where, [=] { return k->GetCurrentResolution(nullptr); }, E_POINTER});
        calls.push_back({"IKVCAM_DSHOW::SetResolution" + where, [=] { return k->SetResolution(nullptr); }, E_POINTER});
        calls.push_back({"IKVCAM_DSHOW::GetOutputFormat" + where, [=] { return k->GetOutputFormat(nullptr); }, E_POINTER});
    }
    return calls;
}

TEST_F(InputTest, NullPointersAreRefusedByEveryMethodWithOrWithoutACamera)
{
    IBaseFilter* cameraless = NewFilter(1);  // slot 1 has no key: "No device was found!"
    ASSERT_NE(cameraless, nullptr);
    // Creating the filter without a camera brings up one message box, which the base class must be
    // told to expect.
    m_expectedBoxes = 1;
    int calls = 0;
    for (IBaseFilter* filter : {m_camera, cameraless}) {
        // The table is built anew for each filter and goes away at the end of the pass, and with
        // it the references its lambdas hold.
        const std::vector<NullCall> table = NullCalls(filter);
        for (const NullCall& c : table) {
            SCOPED_TRACE(c.name + (filter == cameraless ? " without a camera" : ""));
            const HRESULT hr = c.call();
            ++calls;
            // The marker is tested first because no method is expected to return it literally. The
            // middle branch concerns a single entry, GetStreamCaps with both outputs null: it
            // succeeds with a camera but has no entry 0 to report without one.
            if (c.want == kAnyFailure)
                EXPECT_TRUE(FAILED(hr)) << Hex(hr);
            else if (filter == cameraless && c.want == S_OK &&
                     c.name.find("IAMStreamConfig") != std::string::npos)
                EXPECT_EQ(hr, E_POINTER);  // without a camera nothing is listed
            else
                EXPECT_EQ(hr, c.want) << Hex(hr);
        }
    }
    // The module's exports and class objects.
    using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
    // GetModuleHandleA finds a module but does not load it, so this relies on the filters created
    // above having brought the module into the process. The cast goes by way of void* because the
    // signature of GetProcAddress's result differs from the real one.
    const auto getClassObject = reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleA("kvcam_dshow.ax"), "DllGetClassObject")));
    ASSERT_NE(getClassObject, nullptr);
    EXPECT_EQ(getClassObject(kvtest::SlotClsidOf(0), IID_IClassFactory, nullptr), E_POINTER);
    ComPtr<IClassFactory> factory;
    // This call is meant to succeed: the two checks after it need a real class factory.
    ASSERT_EQ(getClassObject(kvtest::SlotClsidOf(0), IID_IClassFactory, factory.PutVoid()), S_OK);
    EXPECT_EQ(factory->CreateInstance(nullptr, IID_IBaseFilter, nullptr), E_POINTER);
    EXPECT_EQ(factory->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    // The three null-pointer calls on the module and its factory are counted; the successful one
    // that fetched the factory is not.
    calls += 3;
    // After all the null calls the first camera must still list a sane table.
    ASSERT_TRUE(TableIsSane(m_config.Get()));
    printf("[reliability] null-pointer calls: %d\n", calls);
}

}  // namespace
}  // namespace reltest

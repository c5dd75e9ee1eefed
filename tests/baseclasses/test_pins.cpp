// Filters, pins and enumerators of the base-class layer, driven directly: identity and info,
// the enumerators, the connection protocol, allocator negotiation, activation and shutdown.
#include "baseclasses/streams.h"

#include "KvTestSink.h"
#include "KvTestSupport.h"
#include "TestPushSource.h"

#include <gtest/gtest.h>

#include <process.h>

#include <cwchar>

using kvbase::ComPtr;
using kvtest::CKvTestSink;
using kvtest::CTestPushSource;
using kvtest::MakeVideoType;

namespace {

// Fixture with one source filter and one sink filter, fresh for each test and not yet connected. A
// test connects them through Connect, drives them by their public interfaces and may leave them
// running or connected, because TearDown stops and disconnects both. TearDown then checks that the
// final Release of each filter returns zero and that the count of live base objects is back where
// it started, so a reference leaked by a test fails that test.
class PinTest : public kvtest::ComTest {
protected:
    void SetUp() override
    {
        kvtest::ComTest::SetUp();
        // Taken before either filter exists, so that TearDown can compare against a count without
        // them.
        m_baseline = CBaseObject::ObjectsActive();
        m_source = CTestPushSource::Create();
        m_sink = CKvTestSink::Create();
        // A failed assertion leaves SetUp at once, but TearDown still runs. That is why it tests
        // both pointers before using them.
        ASSERT_NE(m_source, nullptr);
        ASSERT_NE(m_sink, nullptr);
    }
    void TearDown() override
    {
        // Each connected pin holds a reference on the other filter: stop, disconnect, release.
        if (m_source) m_source->Stop();
        if (m_sink) m_sink->Stop();
        // Each pin drops only its own side of the connection, so both need the call. The results
        // are ignored because a test may have disconnected already.
        if (m_source) m_source->OutputPin()->Disconnect();
        if (m_sink) m_sink->InputPin()->Disconnect();
        if (m_source) {
            // The test holds the last reference. Anything above zero means a pin, enumerator or
            // connection still refers to the filter.
            EXPECT_EQ(m_source->Release(), 0u);
        }
        if (m_sink) {
            EXPECT_EQ(m_sink->Release(), 0u);
        }
        EXPECT_EQ(CBaseObject::ObjectsActive(), m_baseline);
        kvtest::ComTest::TearDown();
    }
    // The attempt starts at the output pin. With a null pmt the pins choose the type themselves.
    HRESULT Connect(const AM_MEDIA_TYPE* pmt = nullptr)
    {
        return m_source->OutputPin()->Connect(m_sink->InputPin(), pmt);
    }

    LONG m_baseline = 0;
    CTestPushSource* m_source = nullptr;
    CKvTestSink* m_sink = nullptr;
};

TEST_F(PinTest, FilterAndPinAnswerTheirInterfacesAndInfo)
{
    IBaseFilter* filter = m_source->Filter();
    IPin* pin = m_source->OutputPin();

    const IID* filterYes[] = {&IID_IUnknown, &IID_IBaseFilter, &IID_IMediaFilter, &IID_IPersist, &IID_IAMovieSetup};
    const IID* filterNo[] = {&IID_IPin, &IID_IMemInputPin, &IID_IEnumPins, &IID_IQualityControl};
    const IID* pinYes[] = {&IID_IUnknown, &IID_IPin, &IID_IQualityControl};
    const IID* pinNo[] = {&IID_IBaseFilter, &IID_IMemInputPin, &IID_IEnumMediaTypes};
    // The sizes are passed by hand and must follow the arrays above. The ComPtr gives back the
    // reference of each successful query, so the loop leaves the counts unchanged.
    auto expectQi = [](IUnknown* obj, const IID* const* iids, size_t n, bool yes) {
        for (size_t i = 0; i < n; ++i) {
            ComPtr<IUnknown> p;
            EXPECT_EQ(obj->QueryInterface(*iids[i], p.PutVoid()), yes ? S_OK : E_NOINTERFACE) << i;
            EXPECT_EQ(static_cast<bool>(p), yes);
        }
    };
    expectQi(filter, filterYes, 5, true);
    expectQi(filter, filterNo, 4, false);
    expectQi(pin, pinYes, 3, true);
    expectQi(pin, pinNo, 3, false);

    // The pin is an object of its own, but counts its references on the filter.
    ComPtr<IUnknown> filterUnk, pinUnk;
    ASSERT_EQ(filter->QueryInterface(IID_IUnknown, filterUnk.PutVoid()), S_OK);
    ASSERT_EQ(pin->QueryInterface(IID_IUnknown, pinUnk.PutVoid()), S_OK);
    // COM identity is decided by comparing IUnknown pointers, so different ones mean two separate
    // objects.
    EXPECT_NE(filterUnk.Get(), pinUnk.Get());
    // before already includes the filter's own AddRef. The pin's AddRef lands on the same counter
    // and therefore returns before + 1; the two Releases undo both.
    ULONG before = filter->AddRef();
    EXPECT_EQ(pin->AddRef(), before + 1);
    pin->Release();
    filter->Release();

    CLSID clsid = GUID_NULL;
    EXPECT_EQ(filter->GetClassID(&clsid), S_OK);
    EXPECT_FALSE(IsEqualCLSID(clsid, GUID_NULL));
    EXPECT_EQ(filter->GetClassID(nullptr), E_POINTER);
    LPWSTR vendor = nullptr;
    EXPECT_EQ(filter->QueryVendorInfo(&vendor), E_NOTIMPL);
    // Starts at a value other than the expected one, so the check proves that GetState wrote it.
    FILTER_STATE state = State_Running;
    EXPECT_EQ(filter->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);
    EXPECT_EQ(m_source->Register(), S_FALSE);  // no setup data

    FILTER_INFO fi;
    ASSERT_EQ(filter->QueryFilterInfo(&fi), S_OK);
    // Before the filter joins a graph it has neither a name nor a graph. With pGraph null there is
    // no reference to release.
    EXPECT_EQ(fi.achName[0], L'\0');
    EXPECT_EQ(fi.pGraph, nullptr);
    // A null graph is accepted, and the name is still taken over.
    ASSERT_EQ(filter->JoinFilterGraph(nullptr, L"Named source"), S_OK);
    ASSERT_EQ(filter->QueryFilterInfo(&fi), S_OK);
    EXPECT_STREQ(fi.achName, L"Named source");

    PIN_INFO pi;
    ASSERT_EQ(pin->QueryPinInfo(&pi), S_OK);
    EXPECT_STREQ(pi.achName, L"Out");
    EXPECT_EQ(pi.dir, PINDIR_OUTPUT);
    EXPECT_EQ(pi.pFilter, filter);
    // QueryPinInfo hands out a reference on the filter with the structure. Without this Release
    // the final count in TearDown would not reach zero.
    pi.pFilter->Release();
    LPWSTR id = nullptr;
    ASSERT_EQ(pin->QueryId(&id), S_OK);
    EXPECT_STREQ(id, L"Out");
    // The id string is allocated for the caller, who frees it as task memory.
    CoTaskMemFree(id);
    PIN_DIRECTION dir = PINDIR_INPUT;
    EXPECT_EQ(pin->QueryDirection(&dir), S_OK);
    EXPECT_EQ(dir, PINDIR_OUTPUT);

    IPin* found = nullptr;
    ASSERT_EQ(filter->FindPin(L"Out", &found), S_OK);
    EXPECT_EQ(found, pin);
    found->Release();
    // A junk pointer, so the null seen afterwards must have been written by the failing FindPin.
    found = reinterpret_cast<IPin*>(0x1);
    EXPECT_EQ(filter->FindPin(L"In", &found), VFW_E_NOT_FOUND);
    EXPECT_EQ(found, nullptr);

    // An output pin that is not connected, and the calls only input pins take.
    IPin* peer = reinterpret_cast<IPin*>(0x1);
    EXPECT_EQ(pin->ConnectedTo(&peer), VFW_E_NOT_CONNECTED);
    EXPECT_EQ(peer, nullptr);
    AM_MEDIA_TYPE mt;
    // mt is left uninitialised on purpose: the call must clear it even when it fails, so that a
    // caller can free it without harm.
    EXPECT_EQ(pin->ConnectionMediaType(&mt), VFW_E_NOT_CONNECTED);
    EXPECT_TRUE(IsEqualGUID(mt.majortype, GUID_NULL));
    EXPECT_EQ(mt.pbFormat, nullptr);
    ULONG n = 0;
    EXPECT_EQ(pin->QueryInternalConnections(nullptr, &n), E_NOTIMPL);
    EXPECT_EQ(pin->EndOfStream(), E_UNEXPECTED);
    EXPECT_EQ(pin->BeginFlush(), E_UNEXPECTED);
    EXPECT_EQ(pin->EndFlush(), E_UNEXPECTED);
    CMediaType ours = MakeVideoType(320, 240, 24);
    EXPECT_EQ(pin->ReceiveConnection(m_sink->InputPin(), &ours), VFW_E_INVALID_DIRECTION);
    EXPECT_EQ(pin->QueryAccept(&ours), S_OK);
    // One pixel wider than an accepted type. The refusal is S_FALSE, a success code, so callers
    // must compare with S_OK and not use SUCCEEDED.
    CMediaType other = MakeVideoType(321, 240, 24);
    EXPECT_EQ(pin->QueryAccept(&other), S_FALSE);
}

TEST_F(PinTest, PinEnumeratorNextSkipResetCloneAndVersion)
{
    ComPtr<IEnumPins> e;
    ASSERT_EQ(m_source->EnumPins(e.Put()), S_OK);

    IPin* pins[3] = {};
    ULONG fetched = 99;
    // Asking for more than there is gives S_FALSE, and fetched tells how many entries of the array
    // are filled and hold a reference.
    EXPECT_EQ(e->Next(3, pins, &fetched), S_FALSE);  // only one pin
    ASSERT_EQ(fetched, 1u);
    EXPECT_EQ(pins[0], m_source->OutputPin());
    pins[0]->Release();
    EXPECT_EQ(e->Next(1, pins, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(e->Next(2, pins, nullptr), E_INVALIDARG);  // a count above 1 needs pcFetched
    EXPECT_EQ(e->Next(1, nullptr, &fetched), E_POINTER);

    EXPECT_EQ(e->Reset(), S_OK);
    // Skipping the only pin lands exactly on the end, which still succeeds. The second Skip has
    // nothing left to pass over and gives S_FALSE.
    EXPECT_EQ(e->Skip(1), S_OK);
    EXPECT_EQ(e->Skip(1), S_FALSE);
    // Back to the start, so that the clone below begins before the only pin.
    EXPECT_EQ(e->Reset(), S_OK);

    // A clone keeps the position and walks on its own.
    ComPtr<IEnumPins> clone;
    ASSERT_EQ(e->Clone(clone.Put()), S_OK);
    ASSERT_EQ(clone->Next(1, pins, nullptr), S_OK);
    pins[0]->Release();
    ComPtr<IEnumPins> clone2;
    ASSERT_EQ(clone->Clone(clone2.Put()), S_OK);
    EXPECT_EQ(clone2->Next(1, pins, &fetched), S_FALSE);  // clone was at the end
    ASSERT_EQ(e->Next(1, pins, nullptr), S_OK);          // the original was not moved
    pins[0]->Release();

    // Adding a pin puts every enumerator out of sync until Reset.
    ASSERT_EQ(m_source->AddExtraPin(), S_OK);
    // The version is checked in Next, Skip and Clone alike; the checks below take them in turn.
    EXPECT_EQ(e->Next(1, pins, &fetched), VFW_E_ENUM_OUT_OF_SYNC);
    EXPECT_EQ(e->Skip(1), VFW_E_ENUM_OUT_OF_SYNC);
    ComPtr<IEnumPins> none;
    EXPECT_EQ(e->Clone(none.Put()), VFW_E_ENUM_OUT_OF_SYNC);
    // A refused Clone hands out no object.
    EXPECT_FALSE(none);
    EXPECT_EQ(e->Reset(), S_OK);
    // Reset picks up the new pin list, so the enumerator now finds two pins where it had one.
    // Three were asked for, hence S_FALSE.
    ASSERT_EQ(e->Next(3, pins, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 2u);
    PIN_INFO pi;
    ASSERT_EQ(pins[1]->QueryPinInfo(&pi), S_OK);
    EXPECT_STREQ(pi.achName, L"Extra");
    pi.pFilter->Release();
    pins[0]->Release();
    pins[1]->Release();
    // Called only after the references on the extra pin have been given back.
    m_source->RemoveExtraPin();
    // Resetting e did nothing for its clone: each enumerator keeps its own version and stays out
    // of sync until its own Reset.
    EXPECT_EQ(clone->Skip(1), VFW_E_ENUM_OUT_OF_SYNC);
}

TEST_F(PinTest, MediaTypeEnumeratorNextSkipResetCloneAndVersion)
{
    // Three types that differ in subtype, so each position in the list can be told by its GUID.
    m_source->Pin()->SetTypes({MakeVideoType(320, 240, 24), MakeVideoType(320, 240, 8),
                               MakeVideoType(160, 120, 32)});
    ComPtr<IEnumMediaTypes> e;
    ASSERT_EQ(m_source->OutputPin()->EnumMediaTypes(e.Put()), S_OK);

    AM_MEDIA_TYPE* types[4] = {};
    ULONG fetched = 0;
    // The request is met in full, hence S_OK. Each entry is an allocation of its own that the
    // caller frees with DeleteMediaType.
    ASSERT_EQ(e->Next(2, types, &fetched), S_OK);
    ASSERT_EQ(fetched, 2u);
    EXPECT_TRUE(IsEqualGUID(types[0]->subtype, MEDIASUBTYPE_RGB24));
    EXPECT_TRUE(IsEqualGUID(types[1]->subtype, MEDIASUBTYPE_RGB8));
    EXPECT_EQ(types[1]->cbFormat, sizeof(VIDEOINFOHEADER));
    DeleteMediaType(types[0]);
    DeleteMediaType(types[1]);
    // Two of the three types were taken, so four are asked for and one comes back.
    ASSERT_EQ(e->Next(4, types, &fetched), S_FALSE);
    ASSERT_EQ(fetched, 1u);
    EXPECT_TRUE(IsEqualGUID(types[0]->subtype, MEDIASUBTYPE_RGB32));
    DeleteMediaType(types[0]);
    EXPECT_EQ(e->Next(2, types, nullptr), E_INVALIDARG);

    EXPECT_EQ(e->Reset(), S_OK);
    // The position is now 2, and the clone made from here starts with the third type, RGB32.
    EXPECT_EQ(e->Skip(2), S_OK);
    ComPtr<IEnumMediaTypes> clone;
    ASSERT_EQ(e->Clone(clone.Put()), S_OK);
    ASSERT_EQ(clone->Next(1, types, nullptr), S_OK);
    EXPECT_TRUE(IsEqualGUID(types[0]->subtype, MEDIASUBTYPE_RGB32));
    DeleteMediaType(types[0]);
    // The clone's Next did not move e, which still has one type left. Skipping two runs past the
    // end.
    EXPECT_EQ(e->Skip(2), S_FALSE);

    // A change of the pin's types puts the enumerator out of sync until Reset.
    m_source->Pin()->SetTypes({MakeVideoType(64, 48, 8)});
    EXPECT_EQ(e->Next(1, types, &fetched), VFW_E_ENUM_OUT_OF_SYNC);
    EXPECT_EQ(e->Skip(1), VFW_E_ENUM_OUT_OF_SYNC);
    ComPtr<IEnumMediaTypes> none;
    EXPECT_EQ(e->Clone(none.Put()), VFW_E_ENUM_OUT_OF_SYNC);
    EXPECT_EQ(e->Reset(), S_OK);
    // After Reset the enumerator serves the new list, as the width of 64 below shows.
    ASSERT_EQ(e->Next(1, types, &fetched), S_OK);
    EXPECT_EQ(reinterpret_cast<VIDEOINFOHEADER*>(types[0]->pbFormat)->bmiHeader.biWidth, 64);
    DeleteMediaType(types[0]);

    // A pin with no types enumerates none, and that is no error.
    m_source->Pin()->SetTypes({});
    // SetTypes changed the list once more, so Next would report out of sync without this Reset.
    EXPECT_EQ(e->Reset(), S_OK);
    EXPECT_EQ(e->Next(1, types, &fetched), S_FALSE);
    EXPECT_EQ(fetched, 0u);
}

// One connection attempt: how the source and the sink are set up, what the caller proposes and
// what should come of it. Bit depths stand for 320x240 types of that depth.
struct ConnectCase {
    const char* name;
    std::vector<WORD> sourceTypes;       // bit depths of 320x240 types the source lists
    std::vector<WORD> sourceAlsoAccepts; // accepted without being listed
    std::vector<GUID> sinkAccepts;       // subtypes; empty accepts all
    // Types the sink's own enumerator lists, for the source to try when none of its own is taken.
    std::vector<WORD> sinkOffers;
    int proposal;                        // 0 none, 1 partial subtype, 2 complete type
    // Read only when proposal is not 0.
    WORD proposalBits;
    HRESULT expected;
    // The depth both pins should end up with; read only when the connection succeeds.
    WORD connectedBits;
};

// Any depth other than 8 and 32 falls through to RGB24, so a case with a new depth needs a branch
// of its own here. It returns a reference to the global GUID, so callers may take its address.
const GUID& SubtypeOf(WORD bits)
{
    return bits == 8 ? MEDIASUBTYPE_RGB8 : bits == 32 ? MEDIASUBTYPE_RGB32 : MEDIASUBTYPE_RGB24;
}

TEST_F(PinTest, ConnectionAgreesOnATypeOrFailsCleanly)
{
    const ConnectCase cases[] = {
        {"our first type", {24, 8}, {}, {}, {}, 0, 0, S_OK, 24},
        {"our type the sink takes", {24, 8}, {}, {MEDIASUBTYPE_RGB8}, {}, 0, 0, S_OK, 8},
        {"partial proposal", {24, 8}, {}, {}, {}, 1, 8, S_OK, 8},
        {"complete proposal", {24, 8}, {}, {}, {}, 2, 8, S_OK, 8},
        {"complete proposal we refuse", {24}, {}, {}, {}, 2, 32, VFW_E_TYPE_NOT_ACCEPTED, 0},
        {"the receiver's type", {24}, {32}, {MEDIASUBTYPE_RGB32}, {32}, 0, 0, S_OK, 32},
        {"no common type", {24, 8}, {}, {MEDIASUBTYPE_RGB32}, {32}, 0, 0, VFW_E_NO_ACCEPTABLE_TYPES, 0},
        {"partial matching nothing", {24}, {}, {}, {}, 1, 32, VFW_E_NO_ACCEPTABLE_TYPES, 0},
    };
    for (const ConnectCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The same two filters serve all cases, so every round replaces all four settings, with
        // empty lists where a case names none. For "the receiver's type" the source lists 24 bits,
        // the sink takes only RGB32 and offers it, and the source accepts that as an extra: the
        // result is 32. In "no common type" the extra is missing and the attempt fails.
        std::vector<CMediaType> listed, extra, offered;
        for (WORD b : c.sourceTypes) listed.push_back(MakeVideoType(320, 240, b));
        for (WORD b : c.sourceAlsoAccepts) extra.push_back(MakeVideoType(320, 240, b));
        for (WORD b : c.sinkOffers) offered.push_back(MakeVideoType(320, 240, b));
        std::vector<kvtest::AcceptRule> rules;
        // A case without subtypes yields no rules, which lets the sink accept everything.
        for (const GUID& g : c.sinkAccepts) rules.push_back({MEDIATYPE_Video, g, FORMAT_VideoInfo});
        m_source->Pin()->SetTypes(listed);
        m_source->Pin()->SetExtraAccepted(extra);
        m_sink->SetAcceptRules(rules);
        m_sink->SetOfferedTypes(offered);

        CMediaType proposal;
        // A partial proposal names the major type and subtype and leaves the format type empty.
        // The source has to find a full type of its own that fits.
        if (c.proposal == 1) {
            proposal.SetType(&MEDIATYPE_Video);
            proposal.SetSubtype(&SubtypeOf(c.proposalBits));
        } else if (c.proposal == 2) {
            proposal = MakeVideoType(320, 240, c.proposalBits);
        }
        HRESULT hr = Connect(c.proposal ? &proposal : nullptr);
        EXPECT_EQ(hr, c.expected);

        ComPtr<IPin> peer;
        if (SUCCEEDED(hr)) {
            ASSERT_EQ(m_source->OutputPin()->ConnectedTo(peer.Put()), S_OK);
            EXPECT_EQ(peer.Get(), m_sink->InputPin());
            ASSERT_EQ(m_sink->InputPin()->ConnectedTo(peer.Put()), S_OK);
            EXPECT_EQ(peer.Get(), m_source->OutputPin());
            CMediaType out, in;
            ASSERT_EQ(m_source->OutputPin()->ConnectionMediaType(&out), S_OK);
            ASSERT_EQ(m_sink->InputPin()->ConnectionMediaType(&in), S_OK);
            // Both pins must report the same type, block included, and not merely the same
            // subtype.
            EXPECT_TRUE(out == in);
            EXPECT_TRUE(IsEqualGUID(out.subtype, SubtypeOf(c.connectedBits)));
            // A successful connection includes the allocator: the sink must have been told of one
            // by now.
            EXPECT_NE(m_sink->NotifiedAllocator(), nullptr);
            // A connected pin refuses a second attempt and keeps the connection it has, as the two
            // Disconnect calls returning S_OK then show.
            EXPECT_EQ(Connect(), VFW_E_ALREADY_CONNECTED);
            EXPECT_EQ(m_source->OutputPin()->Disconnect(), S_OK);
            EXPECT_EQ(m_sink->InputPin()->Disconnect(), S_OK);
        }
        // Nothing is left half connected.
        EXPECT_EQ(m_source->OutputPin()->ConnectedTo(peer.Put()), VFW_E_NOT_CONNECTED);
        EXPECT_EQ(m_sink->InputPin()->ConnectedTo(peer.Put()), VFW_E_NOT_CONNECTED);
        // Disconnecting an unconnected pin is no error, only S_FALSE.
        EXPECT_EQ(m_source->OutputPin()->Disconnect(), S_FALSE);
    }

    // Pins of the same direction never connect.
    CTestPushSource* other = CTestPushSource::Create();
    ASSERT_NE(other, nullptr);
    // A type that worked before, so the refusal below comes from the direction and not from the
    // type.
    m_source->Pin()->SetTypes({MakeVideoType(320, 240, 24)});
    EXPECT_EQ(m_source->OutputPin()->Connect(other->OutputPin(), nullptr), VFW_E_INVALID_DIRECTION);
    EXPECT_EQ(m_source->OutputPin()->Connect(nullptr, nullptr), E_POINTER);
    // Zero shows that the refused connection left no reference on the other filter.
    EXPECT_EQ(other->Release(), 0u);

    // Nor while the filter is not stopped.
    ASSERT_EQ(m_source->Pause(), S_OK);
    EXPECT_EQ(Connect(), VFW_E_NOT_STOPPED);
    ASSERT_EQ(m_source->Stop(), S_OK);
}

// The buffer count comes from the sink's requirements when they name one. Without requirements, or
// with a count of 0, the pin's own 3 stands. The case without requirements must come first, since
// the loop sets them on the sink and does not take them back.
TEST_F(PinTest, AllocatorFollowsTheDownstreamRequirements)
{
    struct Case {
        bool hasRequirements;
        long cBuffers;
        long expectedBuffers;
    } cases[] = {{false, 0, 3}, {true, 5, 5}, {true, 0, 3}};
    for (const Case& c : cases) {
        if (c.hasRequirements) {
            ALLOCATOR_PROPERTIES req = {};
            req.cBuffers = c.cBuffers;
            req.cbAlign = 1;
            m_sink->SetAllocatorRequirements(req);
        }
        ASSERT_EQ(Connect(), S_OK);
        IMemAllocator* alloc = m_sink->NotifiedAllocator();
        ASSERT_NE(alloc, nullptr);
        ALLOCATOR_PROPERTIES actual = {};
        ASSERT_EQ(alloc->GetProperties(&actual), S_OK);
        EXPECT_EQ(actual.cBuffers, c.expectedBuffers);
        // One 320x240 frame at 3 bytes a pixel is 230400 bytes. More is allowed, less is not.
        EXPECT_GE(actual.cbBuffer, 320 * 240 * 3);
        // Both sides are disconnected so that the next round's Connect negotiates a new allocator.
        EXPECT_EQ(m_source->OutputPin()->Disconnect(), S_OK);
        EXPECT_EQ(m_sink->InputPin()->Disconnect(), S_OK);
    }
}

// The source's thread-create hook is made to fail, and Pause has to undo all it had begun: no
// thread, no committed allocator, state still stopped. The same pin must then start normally.
TEST_F(PinTest, FailedActivationLeavesNoThreadAndNoCommittedAllocator)
{
    ASSERT_EQ(Connect(), S_OK);
    // The sink runs first, so an empty sample count later means the source delivered nothing, not
    // that the sink was turning samples away.
    ASSERT_EQ(m_sink->Run(0), S_OK);
    m_source->Pin()->SetThreadCreateResult(E_ACCESSDENIED);

    // The hook's own error code reaches the caller unchanged.
    EXPECT_EQ(m_source->Pause(), E_ACCESSDENIED);
    FILTER_STATE state = State_Running;
    EXPECT_EQ(m_source->GetState(0, &state), S_OK);
    EXPECT_EQ(state, State_Stopped);
    EXPECT_EQ(m_source->Pin()->ThreadCreates(), 1);
    // The destroy hook runs once even though the create hook failed, so a pin can free there what
    // a half-done create left behind.
    EXPECT_EQ(m_source->Pin()->ThreadDestroys(), 1);
    EXPECT_FALSE(m_source->Pin()->ThreadExists());
    IMediaSample* sample = nullptr;
    // VFW_E_NOT_COMMITTED proves that the activation's commit was undone. A committed allocator
    // would hand out a buffer here.
    EXPECT_EQ(m_sink->NotifiedAllocator()->GetBuffer(&sample, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
    EXPECT_EQ(m_sink->Count(), 0u);

    // Once the hook succeeds the same pin streams.
    m_source->Pin()->SetThreadCreateResult(S_OK);
    ASSERT_EQ(m_source->Run(0), S_OK);
    // Five samples are more than the three buffers the pin asks for by default, so buffers must
    // also come back and be used again.
    EXPECT_TRUE(m_sink->WaitForSamples(5, 5000));
    EXPECT_EQ(m_source->Stop(), S_OK);
    EXPECT_FALSE(m_source->Pin()->ThreadExists());
    // One from the failed start and one from this Stop.
    EXPECT_EQ(m_source->Pin()->ThreadDestroys(), 2);
}

// Thread entry that carries Stop's HRESULT out as the exit code. The test casts it back after the
// wait.
unsigned __stdcall StopOnThread(void* pv)
{
    return static_cast<unsigned>(static_cast<CTestPushSource*>(pv)->Stop());
}

TEST_F(PinTest, StopReleasesAWorkerBlockedOnTheAllocator)
{
    // The sink keeps every sample, so the worker runs out of buffers and blocks in
    // GetDeliveryBuffer; only decommitting before the stop command frees it.
    CCritSec heldLock;
    std::vector<IMediaSample*> held;
    // The callback runs while the worker delivers, so the list is locked. It captures heldLock and
    // held by reference and must be removed from the sink before they go out of scope.
    m_sink->SetCallback([&](IMediaSample* s, const kvtest::SampleRecord&) {
        // This extra reference keeps the buffer from returning to the allocator.
        s->AddRef();
        CAutoLock lock(&heldLock);
        held.push_back(s);
    });
    ASSERT_EQ(Connect(), S_OK);
    ASSERT_EQ(m_sink->Run(0), S_OK);
    ASSERT_EQ(m_source->Run(0), S_OK);
    ASSERT_TRUE(m_sink->WaitForSamples(3, 5000));
    // Gives the worker time to try for a fourth buffer. If one existed, the count below would be
    // above 3.
    Sleep(200);
    EXPECT_EQ(m_sink->Count(), 3u);  // all three buffers are held downstream

    // Stop runs on a thread of its own so that the test can limit the wait and report a Stop that
    // hangs.
    uintptr_t h = _beginthreadex(nullptr, 0, StopOnThread, m_source, 0, nullptr);
    ASSERT_NE(h, 0u);
    HANDLE thread = reinterpret_cast<HANDLE>(h);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0) << "Stop did not return";
    // Not S_OK to begin with, so a failed GetExitCodeThread cannot pass for success.
    DWORD code = 1;
    GetExitCodeThread(thread, &code);
    EXPECT_EQ(static_cast<HRESULT>(code), S_OK);
    CloseHandle(thread);
    EXPECT_FALSE(m_source->Pin()->ThreadExists());

    m_sink->SetCallback(nullptr);
    // No lock is needed any more, as the worker has ended. The samples must go before TearDown,
    // because a held sample keeps its allocator alive and would spoil the object count.
    for (IMediaSample* s : held) s->Release();
}

}  // namespace

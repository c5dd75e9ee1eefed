// The output pin's own allocator, driven directly: properties it grants and refuses, buffers
// that honour count, alignment and prefix, the free list (the most recent buffer first), a
// GetBuffer that waits released by a returned sample or a decommit, samples held across a
// decommit and the allocator's last reference, and the sample's own properties.
#include "baseclasses/PooledSample.h"
#include "baseclasses/SampleAllocator.h"
#include "baseclasses/streams.h"

#include "KvTestSupport.h"

#include <gtest/gtest.h>

#include <stdint.h>
#include <string.h>

#include <atomic>
#include <set>
#include <thread>

using kvbase::ComPtr;

namespace {

// The arguments follow the field order of ALLOCATOR_PROPERTIES, so the tables below read like the
// structure itself.
ALLOCATOR_PROPERTIES Props(long count, long size, long align, long prefix)
{
    ALLOCATOR_PROPERTIES p = {};
    p.cBuffers = count;
    p.cbBuffer = size;
    p.cbAlign = align;
    p.cbPrefix = prefix;
    return p;
}

// Fixture with one fresh allocator, which has no properties and is not committed until a test
// calls Ready. Samples are locals of the test and are gone by TearDown, so dropping m_alloc there
// must bring the count of live base objects back to the baseline.
class AllocatorTest : public kvtest::ComTest {
protected:
    void SetUp() override
    {
        kvtest::ComTest::SetUp();
        m_baseline = CBaseObject::ObjectsActive();
        ASSERT_EQ(CSampleAllocator::Create(m_alloc.Put()), S_OK);
    }
    void TearDown() override
    {
        // Has to come before the count is compared; the allocator is itself one of the counted
        // objects.
        m_alloc.Reset();
        EXPECT_EQ(CBaseObject::ObjectsActive(), m_baseline);
        kvtest::ComTest::TearDown();
    }
    // Sets the properties and commits, after which GetBuffer can succeed. A failed assertion here
    // leaves only this helper, not the calling test.
    void Ready(long count, long size, long align = 16, long prefix = 32)
    {
        ALLOCATOR_PROPERTIES want = Props(count, size, align, prefix);
        ALLOCATOR_PROPERTIES got = {};
        ASSERT_EQ(m_alloc->SetProperties(&want, &got), S_OK);
        ASSERT_EQ(m_alloc->Commit(), S_OK);
    }

    LONG m_baseline = 0;
    ComPtr<IMemAllocator> m_alloc;
};

// A request and the answer SetProperties should give. For S_OK the granted values must equal the
// request exactly.
struct PropsCase {
    const char* name;
    ALLOCATOR_PROPERTIES request;
    HRESULT expected;
};

TEST_F(AllocatorTest, GrantsWhatIsAskedAndRefusesWhatCannotBe)
{
    const PropsCase cases[] = {
        {"alignment 0", Props(3, 100, 0, 0), VFW_E_BADALIGN},
        {"alignment 3", Props(3, 100, 3, 0), VFW_E_BADALIGN},
        {"no buffers", Props(0, 100, 1, 0), E_INVALIDARG},
        {"empty buffers", Props(3, 0, 1, 0), E_INVALIDARG},
        {"negative prefix", Props(3, 100, 1, -1), E_INVALIDARG},
        {"plain", Props(1, 1, 1, 0), S_OK},
        {"the pin's", Props(3, 921600, 16, 32), S_OK},
        {"large alignment and prefix", Props(5, 1000, 8192, 100), S_OK},
    };
    for (const PropsCase& c : cases) {
        // A new allocator for each case, so a refused request cannot be hidden by properties
        // granted earlier.
        ComPtr<IMemAllocator> alloc;
        ASSERT_EQ(CSampleAllocator::Create(alloc.Put()), S_OK);
        ALLOCATOR_PROPERTIES request = c.request;
        // Values no case asks for. If they are still there afterwards, a refused request wrote
        // nothing.
        ALLOCATOR_PROPERTIES actual = Props(-7, -7, -7, -7);
        EXPECT_EQ(alloc->SetProperties(&request, &actual), c.expected) << c.name;
        if (c.expected != S_OK) {
            EXPECT_EQ(actual.cBuffers, -7) << c.name;
            // The refusal also left the allocator without properties, so there is nothing to
            // commit.
            EXPECT_EQ(alloc->Commit(), VFW_E_SIZENOTSET) << c.name;
            continue;
        }
        // The structure holds only longs and has no padding, so comparing the bytes is the same as
        // comparing the fields.
        EXPECT_EQ(memcmp(&actual, &c.request, sizeof actual), 0) << c.name;
        ASSERT_EQ(alloc->Commit(), S_OK) << c.name;
        EXPECT_EQ(alloc->SetProperties(&request, &actual), VFW_E_ALREADY_COMMITTED) << c.name;

        // Every buffer: the size, aligned, with the prefix in front of it writable.
        std::vector<ComPtr<IMediaSample>> out(static_cast<size_t>(c.request.cBuffers));
        std::set<BYTE*> distinct;
        for (auto& sample : out) {
            ASSERT_EQ(alloc->GetBuffer(sample.Put(), nullptr, nullptr, 0), S_OK) << c.name;
            BYTE* data = nullptr;
            ASSERT_EQ(sample->GetPointer(&data), S_OK);
            EXPECT_EQ(sample->GetSize(), c.request.cbBuffer) << c.name;
            // The alignment applies to the data and not to the start of the prefix. In the largest
            // case the address is a multiple of 8192 and the 100 bytes in front of it belong to
            // the buffer as well.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % static_cast<uintptr_t>(c.request.cbAlign),
                      0u) << c.name;
            // Writes the whole prefix and the whole buffer, so an allocation that is too small can
            // show up as heap damage.
            memset(data - c.request.cbPrefix, 0xA5, static_cast<size_t>(c.request.cbPrefix));
            memset(data, 0x5A, static_cast<size_t>(c.request.cbBuffer));
            distinct.insert(data);
        }
        // As many addresses as samples: no buffer was handed out twice.
        EXPECT_EQ(distinct.size(), out.size()) << c.name;
        ComPtr<IMediaSample> more;
        // AM_GBF_NOWAIT is essential here. All buffers are held by this thread, so a waiting call
        // would not return.
        EXPECT_EQ(alloc->GetBuffer(more.Put(), nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT)
            << c.name << ": only the asked count exists";
        EXPECT_EQ(alloc->SetProperties(&request, &actual), VFW_E_ALREADY_COMMITTED);
        EXPECT_EQ(alloc->Decommit(), S_OK);
        // Decommit succeeds with samples still out, but the properties stay locked until the last
        // one is back. Clearing the vector returns them, and the same request is granted again.
        EXPECT_EQ(alloc->SetProperties(&request, &actual), VFW_E_BUFFERS_OUTSTANDING) << c.name;
        out.clear();
        EXPECT_EQ(alloc->SetProperties(&request, &actual), S_OK) << c.name;
    }
}

TEST_F(AllocatorTest, HandsTheLastReturnedBufferOutFirstAndRefusesWhenDecommitted)
{
    ComPtr<IMediaSample> sample;
    EXPECT_EQ(m_alloc->GetBuffer(sample.Put(), nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
    // Three buffers for two samples: one stays free throughout, so getting the same buffer each
    // time is a matter of order and not the only choice.
    Ready(3, 4096);

    ComPtr<IMediaSample> a, b;
    ASSERT_EQ(m_alloc->GetBuffer(a.Put(), nullptr, nullptr, 0), S_OK);
    ASSERT_EQ(m_alloc->GetBuffer(b.Put(), nullptr, nullptr, 0), S_OK);
    BYTE* pa = nullptr;
    BYTE* pb = nullptr;
    a->GetPointer(&pa);
    b->GetPointer(&pb);
    a.Reset();  // a back last but one... then b: b comes out first
    b.Reset();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(m_alloc->GetBuffer(sample.Put(), nullptr, nullptr, 0), S_OK);
        BYTE* p = nullptr;
        sample->GetPointer(&p);
        // b went back last and so comes out first. Each round returns it to the front, which keeps
        // the answer the same for all 1000 rounds.
        ASSERT_EQ(p, pb) << "round " << i;
        sample.Reset();
    }

    EXPECT_EQ(m_alloc->Decommit(), S_OK);
    // A second Decommit changes nothing and is no error.
    EXPECT_EQ(m_alloc->Decommit(), S_OK);
    EXPECT_EQ(m_alloc->GetBuffer(sample.Put(), nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
    // The properties survive a decommit, so Commit works again without another SetProperties.
    EXPECT_EQ(m_alloc->Commit(), S_OK);
    EXPECT_EQ(m_alloc->GetBuffer(sample.Put(), nullptr, nullptr, 0), S_OK);
    // Samples go back through their own Release; this entry point does nothing but check for null.
    EXPECT_EQ(m_alloc->ReleaseBuffer(sample.Get()), E_NOTIMPL);
    EXPECT_EQ(m_alloc->ReleaseBuffer(nullptr), E_POINTER);
}

TEST_F(AllocatorTest, AWaitingGetBufferTakesAReturnedSampleOrEndsAtDecommit)
{
    // The test takes both buffers, so a further GetBuffer has to wait.
    Ready(2, 1024);
    ComPtr<IMediaSample> first, second;
    ASSERT_EQ(m_alloc->GetBuffer(first.Put(), nullptr, nullptr, 0), S_OK);
    ASSERT_EQ(m_alloc->GetBuffer(second.Put(), nullptr, nullptr, 0), S_OK);
    BYTE* firstData = nullptr;
    first->GetPointer(&firstData);

    // Returned from another thread while one waits.
    std::atomic<HRESULT> result{E_PENDING};
    // Not atomic: the waiter writes it, and the test reads it only after join.
    BYTE* got = nullptr;
    std::thread waiter([&] {
        IMediaSample* s = nullptr;
        // With no flags the call blocks until a sample returns or the allocator is decommitted.
        // Until then result stays at E_PENDING.
        result = m_alloc->GetBuffer(&s, nullptr, nullptr, 0);
        if (s) {
            s->GetPointer(&got);
            s->Release();
        }
    });
    // Time for the thread to start and enter the wait. On a slow machine the check below still
    // holds, as the result is then simply not written yet.
    Sleep(50);
    EXPECT_EQ(result.load(), E_PENDING) << "GetBuffer waits while every buffer is out";
    // This is the last reference on the sample, so its buffer goes back and wakes the waiter.
    first.Reset();
    waiter.join();
    EXPECT_EQ(result.load(), S_OK);
    // The waiter got the very buffer that was just returned.
    EXPECT_EQ(got, firstData);

    // A decommit ends the wait.
    ASSERT_EQ(m_alloc->GetBuffer(first.Put(), nullptr, nullptr, 0), S_OK);
    // The waiter gave its sample back, the test has taken it again and second was never released,
    // so both buffers are out and the next call waits too.
    result = E_PENDING;
    std::thread stopped([&] {
        IMediaSample* s = nullptr;
        result = m_alloc->GetBuffer(&s, nullptr, nullptr, 0);
        if (s)
            s->Release();
    });
    Sleep(50);
    EXPECT_EQ(result.load(), E_PENDING);
    // No sample is returned this time. Only the decommit can end the wait, and the waiter gets an
    // error and no sample.
    EXPECT_EQ(m_alloc->Decommit(), S_OK);
    stopped.join();
    EXPECT_EQ(result.load(), VFW_E_NOT_COMMITTED);
}

TEST_F(AllocatorTest, HeldSamplesOutliveTheDecommitAndTheLastAllocatorReference)
{
    Ready(3, 64 * 1024);
    // Taken with the allocator alive and committed, to tell below whether it is still there.
    const LONG withAllocator = CBaseObject::ObjectsActive();
    ComPtr<IMediaSample> held;
    ASSERT_EQ(m_alloc->GetBuffer(held.Put(), nullptr, nullptr, 0), S_OK);
    BYTE* data = nullptr;
    held->GetPointer(&data);
    memset(data, 0x11, 64 * 1024);

    EXPECT_EQ(m_alloc->Decommit(), S_OK);
    // The fixture's pointer is now empty, so TearDown's Reset has nothing left to drop.
    m_alloc.Reset();  // the holder's reference alone keeps the allocator and the buffer
    EXPECT_EQ(CBaseObject::ObjectsActive(), withAllocator);
    memset(data, 0x22, 64 * 1024);  // still ours to write
    EXPECT_EQ(data[64 * 1024 - 1], 0x22);
    REFERENCE_TIME start = 5, stop = 6;
    // The sample's own methods go on working after the decommit, not just its memory.
    EXPECT_EQ(held->SetTime(&start, &stop), S_OK);
    held.Reset();
    EXPECT_EQ(CBaseObject::ObjectsActive(), m_baseline);  // the allocator went with the sample
}

TEST_F(AllocatorTest, SampleKeepsItsPropertiesUntilHandedOutAgain)
{
    // A single buffer, so the GetBuffer at the end must hand out this same sample again.
    Ready(1, 1000);
    ComPtr<IMediaSample> sample;
    ASSERT_EQ(m_alloc->GetBuffer(sample.Put(), nullptr, nullptr, 0), S_OK);
    REFERENCE_TIME start = 0, stop = 0;
    EXPECT_EQ(sample->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);
    // A fresh sample counts its whole buffer as data until a length is set.
    EXPECT_EQ(sample->GetActualDataLength(), 1000);

    REFERENCE_TIME s = 100, e = 200;
    EXPECT_EQ(sample->SetTime(&s, &e), S_OK);
    EXPECT_EQ(sample->GetTime(&start, &stop), S_OK);
    EXPECT_EQ(start, 100);
    EXPECT_EQ(stop, 200);
    EXPECT_EQ(sample->SetTime(&s, nullptr), S_OK);
    // Without a stop time the call still succeeds, with a code of its own, and gives start + 1 as
    // the stop: 100 + 1 = 101.
    EXPECT_EQ(sample->GetTime(&start, &stop), VFW_S_NO_STOP_TIME);
    EXPECT_EQ(stop, 101);
    EXPECT_EQ(sample->SetTime(nullptr, nullptr), S_OK);
    EXPECT_EQ(sample->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);

    // The limit is the buffer size of 1000, and a refused length is not applied.
    EXPECT_EQ(sample->SetActualDataLength(1001), VFW_E_BUFFER_OVERFLOW);
    EXPECT_EQ(sample->SetActualDataLength(10), S_OK);
    EXPECT_EQ(sample->IsSyncPoint(), S_FALSE);
    EXPECT_EQ(sample->SetSyncPoint(TRUE), S_OK);
    EXPECT_EQ(sample->IsSyncPoint(), S_OK);
    sample->SetPreroll(TRUE);
    sample->SetDiscontinuity(TRUE);
    LONGLONG ms = 0, me = 0;
    EXPECT_EQ(sample->GetMediaTime(&ms, &me), VFW_E_MEDIA_TIME_NOT_SET);
    LONGLONG m1 = 7, m2 = 8;
    EXPECT_EQ(sample->SetMediaTime(&m1, &m2), S_OK);
    EXPECT_EQ(sample->GetMediaTime(&ms, &me), S_OK);
    EXPECT_EQ(me, 8);

    // A junk pointer, so the null below must come from GetMediaType. S_FALSE means that the sample
    // carries no type.
    AM_MEDIA_TYPE* type = reinterpret_cast<AM_MEDIA_TYPE*>(1);
    EXPECT_EQ(sample->GetMediaType(&type), S_FALSE);
    EXPECT_EQ(type, nullptr);
    CMediaType video(&MEDIATYPE_Video);
    video.SetSubtype(&MEDIASUBTYPE_RGB24);
    EXPECT_EQ(sample->SetMediaType(&video), S_OK);
    ASSERT_EQ(sample->GetMediaType(&type), S_OK);
    ASSERT_NE(type, nullptr);
    EXPECT_TRUE(IsEqualGUID(type->subtype, MEDIASUBTYPE_RGB24));
    // GetMediaType allocates a new type on each call, and the caller frees it.
    DeleteMediaType(type);

    // IMediaSample2 shows the same.
    ComPtr<IMediaSample2> sample2;
    ASSERT_EQ(sample->QueryInterface(IID_IMediaSample2, sample2.PutVoid()), S_OK);
    AM_SAMPLE2_PROPERTIES props = {};
    ASSERT_EQ(sample2->GetProperties(sizeof props, reinterpret_cast<BYTE*>(&props)), S_OK);
    EXPECT_EQ(props.cbData, sizeof props);
    EXPECT_EQ(props.lActual, 10);
    EXPECT_EQ(props.cbBuffer, 1000);
    // Setting a media type is what raised AM_SAMPLE_TYPECHANGED; the other three come from their
    // setters. The mask leaves out flags this check is not about.
    EXPECT_EQ(props.dwSampleFlags & (AM_SAMPLE_SPLICEPOINT | AM_SAMPLE_PREROLL |
                                     AM_SAMPLE_DATADISCONTINUITY | AM_SAMPLE_TYPECHANGED),
              static_cast<DWORD>(AM_SAMPLE_SPLICEPOINT | AM_SAMPLE_PREROLL |
                                 AM_SAMPLE_DATADISCONTINUITY | AM_SAMPLE_TYPECHANGED));
    // SetProperties replaces the flags as a whole. The splice point is not among the new ones, so
    // IsSyncPoint turns false below, and the two time flags make tStart and tStop count.
    props.dwSampleFlags = AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID;
    props.tStart = 1;
    props.tStop = 2;
    props.lActual = 20;
    EXPECT_EQ(sample2->SetProperties(sizeof props, reinterpret_cast<BYTE*>(&props)), S_OK);
    EXPECT_EQ(sample->GetTime(&start, &stop), S_OK);
    EXPECT_EQ(stop, 2);
    EXPECT_EQ(sample->GetActualDataLength(), 20);
    EXPECT_EQ(sample->IsSyncPoint(), S_FALSE);
    // The same limit holds on this path: 5000 is more than the buffer's 1000 bytes.
    props.lActual = 5000;
    EXPECT_EQ(sample2->SetProperties(sizeof props, reinterpret_cast<BYTE*>(&props)),
              VFW_E_BUFFER_OVERFLOW);
    // This second reference has to go too. While it lived, the sample would not return to the
    // allocator, and the waiting GetBuffer below would block for good.
    sample2.Reset();

    // Handed out again: all of it fresh.
    sample->SetSyncPoint(TRUE);
    sample.Reset();
    ASSERT_EQ(m_alloc->GetBuffer(sample.Put(), nullptr, nullptr, 0), S_OK);
    EXPECT_EQ(sample->GetTime(&start, &stop), VFW_E_SAMPLE_TIME_NOT_SET);
    EXPECT_EQ(sample->IsSyncPoint(), S_FALSE);
    EXPECT_EQ(sample->IsPreroll(), S_FALSE);
    EXPECT_EQ(sample->IsDiscontinuity(), S_FALSE);
    // Back to the full 1000 from the 20 set above.
    EXPECT_EQ(sample->GetActualDataLength(), 1000);
    EXPECT_EQ(sample->GetMediaTime(&ms, &me), VFW_E_MEDIA_TIME_NOT_SET);
    EXPECT_EQ(sample->GetMediaType(&type), S_FALSE);
}

}  // namespace

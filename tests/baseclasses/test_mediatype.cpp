// CMediaType and the task-memory media-type helpers.
#include "baseclasses/streams.h"

#include "TestPushSource.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Counts its references, so a media type's pUnk handling shows.
class CountingUnknown : public IUnknown {
public:
    // Answers only IID_IUnknown and nulls *ppv for everything else. A successful call counts as
    // one more reference, so it shows up in m_refs too.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        *ppv = IsEqualIID(riid, IID_IUnknown) ? this : nullptr;
        if (!*ppv) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    // Plain arithmetic, not interlocked: the object is used from one thread only. Release does not
    // delete at zero, because the object lives on the test's stack.
    STDMETHODIMP_(ULONG) AddRef() override { return ++m_refs; }
    STDMETHODIMP_(ULONG) Release() override { return --m_refs; }
    // Starts at 1 for the test itself, so a count back at 1 means every media type has let go.
    ULONG m_refs = 1;
};

// Reads the format block as a VIDEOINFOHEADER without checking its type or length. Call it only on
// types built by MakeVideoType whose block is known to be present.
const VIDEOINFOHEADER* Vih(const CMediaType& mt)
{
    return reinterpret_cast<const VIDEOINFOHEADER*>(mt.Format());
}

TEST(MediaType, CopiesOwnTheirFormatBlockAndReferToPUnk)
{
    CountingUnknown unk;
    CMediaType original = kvtest::MakeVideoType(320, 240, 24);
    original.pUnk = &unk;
    unk.AddRef();  // the reference the type holds
    {
        CMediaType copy(original);
        CMediaType assigned;
        assigned = original;
        CMediaType fromRaw(static_cast<const AM_MEDIA_TYPE&>(original));
        for (const CMediaType* c : {&copy, &assigned, &fromRaw}) {
            EXPECT_TRUE(*c == original);
            ASSERT_NE(c->Format(), nullptr);
            // Equal contents at a different address show a deep copy. A shared block would be
            // freed once by each owner.
            EXPECT_NE(c->Format(), original.Format());
            EXPECT_EQ(c->FormatLength(), sizeof(VIDEOINFOHEADER));
            EXPECT_EQ(c->pUnk, &unk);
        }
        // One reference of the test, one of the original and one for each of the three copies: 1 +
        // 1 + 3 = 5.
        EXPECT_EQ(unk.m_refs, 5u);
        // A change to a copy leaves the original alone.
        reinterpret_cast<VIDEOINFOHEADER*>(copy.Format())->bmiHeader.biWidth = 640;
        EXPECT_EQ(Vih(original)->bmiHeader.biWidth, 320);
        // Only the width inside the block differs here, so the comparison has to look at the
        // block's contents and not just at the GUIDs.
        EXPECT_TRUE(copy != original);
        // Self-assignment keeps the block.
        assigned = assigned;
        // Fatal on failure, since the next check reads through the block.
        ASSERT_NE(assigned.Format(), nullptr);
        EXPECT_EQ(Vih(assigned)->bmiHeader.biWidth, 320);
        EXPECT_EQ(unk.m_refs, 5u);
    }
    // The three copies went out of scope and each released its reference: 5 - 3 = 2.
    EXPECT_EQ(unk.m_refs, 2u);
    // Besides freeing the block and releasing pUnk, the call clears the fields. The destructor of
    // the original, which runs later, then finds nothing to free or release a second time.
    FreeMediaType(original);
    EXPECT_EQ(unk.m_refs, 1u);
    EXPECT_EQ(original.pUnk, nullptr);
    EXPECT_EQ(original.pbFormat, nullptr);
    EXPECT_EQ(original.cbFormat, 0u);
}

TEST(MediaType, TaskMemoryHelpers)
{
    CMediaType src = kvtest::MakeVideoType(64, 48, 8);
    AM_MEDIA_TYPE* p = CreateMediaType(&src);
    ASSERT_NE(p, nullptr);
    // The cast serves only to reach CMediaType's comparison operator.
    EXPECT_TRUE(*static_cast<CMediaType*>(p) == src);
    EXPECT_NE(p->pbFormat, src.pbFormat);
    DeleteMediaType(p);
    DeleteMediaType(nullptr);
    EXPECT_EQ(CreateMediaType(nullptr), nullptr);

    // A source without a length hands over no block, whatever its pointer says.
    AM_MEDIA_TYPE noBlock = src;
    // noBlock is a plain struct copy that owns nothing and is not freed; src still frees its own
    // block. The pointer set next is no readable address, so a copy that followed it would fault.
    noBlock.cbFormat = 0;
    noBlock.pbFormat = reinterpret_cast<BYTE*>(0x1234);
    AM_MEDIA_TYPE target;
    // Filled with junk so that a null pointer and a zero length can only come from CopyMediaType
    // writing them.
    std::memset(&target, 0xCD, sizeof(target));
    ASSERT_EQ(CopyMediaType(&target, &noBlock), S_OK);
    EXPECT_EQ(target.pbFormat, nullptr);
    EXPECT_EQ(target.cbFormat, 0u);
    EXPECT_TRUE(IsEqualGUID(target.subtype, MEDIASUBTYPE_RGB8));
    FreeMediaType(target);

    EXPECT_EQ(CopyMediaType(nullptr, &src), E_POINTER);
    EXPECT_EQ(CopyMediaType(&target, nullptr), E_POINTER);
}

TEST(MediaType, FormatBlockAndSampleSizeOperations)
{
    CMediaType mt;
    // A default type has no major type, which makes it invalid, yet its sample size is already
    // fixed at 1.
    EXPECT_FALSE(mt.IsValid());
    EXPECT_TRUE(mt.IsPartiallySpecified());
    EXPECT_TRUE(mt.IsFixedSize());
    EXPECT_EQ(mt.GetSampleSize(), 1u);

    const BYTE bytes[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_TRUE(mt.SetFormat(bytes, sizeof(bytes)));
    ASSERT_EQ(mt.FormatLength(), 6u);
    EXPECT_EQ(std::memcmp(mt.Format(), bytes, 6), 0);
    // Growing from 6 to 10 bytes keeps the first six. The other four are not checked, so rely on
    // nothing about their contents.
    BYTE* grown = mt.ReallocFormatBuffer(10);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(mt.FormatLength(), 10u);
    EXPECT_EQ(std::memcmp(grown, bytes, 6), 0);  // the leading bytes stay
    // Resizing may move the block, so the pointer from the previous call must not be used after
    // this one.
    BYTE* shrunk = mt.ReallocFormatBuffer(3);
    ASSERT_NE(shrunk, nullptr);
    EXPECT_EQ(std::memcmp(shrunk, bytes, 3), 0);
    ASSERT_NE(mt.AllocFormatBuffer(88), nullptr);
    EXPECT_EQ(mt.FormatLength(), 88u);
    mt.ResetFormatBuffer();
    EXPECT_EQ(mt.Format(), nullptr);
    EXPECT_EQ(mt.FormatLength(), 0u);

    // A sample size of 0 is how a type says its samples vary in size, so IsFixedSize turns false.
    mt.SetSampleSize(0);
    EXPECT_FALSE(mt.IsFixedSize());
    EXPECT_EQ(mt.GetSampleSize(), 0u);
    mt.SetSampleSize(4096);
    EXPECT_TRUE(mt.IsFixedSize());
    EXPECT_EQ(mt.GetSampleSize(), 4096u);
    mt.SetVariableSize();
    EXPECT_FALSE(mt.IsFixedSize());
    mt.SetTemporalCompression(TRUE);
    EXPECT_TRUE(mt.IsTemporalCompressed());

    mt.SetType(&MEDIATYPE_Video);
    mt.SetSubtype(&MEDIASUBTYPE_RGB24);
    EXPECT_TRUE(mt.IsValid());
    EXPECT_TRUE(mt.IsPartiallySpecified());  // no format type yet
    mt.SetFormatType(&FORMAT_VideoInfo);
    // The type now counts as complete although its format block was reset above: the GUIDs decide
    // this, not the block.
    EXPECT_FALSE(mt.IsPartiallySpecified());
    EXPECT_TRUE(IsEqualGUID(*mt.Type(), MEDIATYPE_Video));
    EXPECT_TRUE(IsEqualGUID(*mt.Subtype(), MEDIASUBTYPE_RGB24));
    EXPECT_TRUE(IsEqualGUID(*mt.FormatType(), FORMAT_VideoInfo));
}

TEST(MediaType, MatchesPartialComparesOnlyWhatThePartialTypeGives)
{
    const CMediaType rgb24 = kvtest::MakeVideoType(320, 240, 24);
    // Same GUIDs as rgb24 but another frame size, so only the contents of the block can make the
    // match fail.
    CMediaType otherBlock = kvtest::MakeVideoType(640, 480, 24);

    auto partial = [](const GUID& major, const GUID& sub, const GUID& format) {
        CMediaType p;
        p.majortype = major;
        p.subtype = sub;
        p.formattype = format;
        return p;
    };
    struct Case {
        CMediaType partial;
        bool matches;
    } cases[] = {
        {partial(GUID_NULL, GUID_NULL, GUID_NULL), true},
        {partial(MEDIATYPE_Video, GUID_NULL, GUID_NULL), true},
        {partial(MEDIATYPE_Audio, GUID_NULL, GUID_NULL), false},
        {partial(MEDIATYPE_Video, MEDIASUBTYPE_RGB24, GUID_NULL), true},
        {partial(MEDIATYPE_Video, MEDIASUBTYPE_RGB8, GUID_NULL), false},
        {partial(GUID_NULL, GUID_NULL, FORMAT_VideoInfo), true},  // no block: any block
        {partial(GUID_NULL, GUID_NULL, FORMAT_WaveFormatEx), false},
        {otherBlock, false},
        {rgb24, true},
    };
    // The index goes into the failure message because the cases have no names.
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
        EXPECT_EQ(rgb24.MatchesPartial(&cases[i].partial) != FALSE, cases[i].matches) << "case " << i;
    }
    // A null partial type demands nothing, so it matches.
    EXPECT_TRUE(rgb24.MatchesPartial(nullptr));
}

}  // namespace

// COM core of the base-class layer: QueryInterface rules, aggregation, reference counts, the
// class factory and the server exports over this program's own factory table.
#include "baseclasses/streams.h"

#include "KvTestSupport.h"

#include <gtest/gtest.h>

#include <new>

namespace {

// Two interfaces of our own, so nothing else in the process answers them.
// {0B1E6C60-3A57-4E0C-8E5C-1A2B3C4D5E01}
constexpr IID IID_ITestA = {0x0B1E6C60, 0x3A57, 0x4E0C, {0x8E, 0x5C, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x01}};
// {0B1E6C60-3A57-4E0C-8E5C-1A2B3C4D5E02}
constexpr IID IID_ITestB = {0x0B1E6C60, 0x3A57, 0x4E0C, {0x8E, 0x5C, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E, 0x02}};

// Both test interfaces derive from IUnknown separately, so an object with both has several
// IUnknown bases and must choose one as its identity.
struct ITestA : IUnknown {
    virtual int STDMETHODCALLTYPE A() = 0;
};
struct ITestB : IUnknown {
    virtual int STDMETHODCALLTYPE B() = 0;
};

// An aggregatable object answering ITestA and ITestB.
class CTestObject : public CUnknown, public ITestA, public ITestB {
public:
    // The live count lets tests see that an object was really destroyed, even where they never
    // held a pointer to it.
    CTestObject(LPUNKNOWN pUnk, int tag) : CUnknown("Test object", pUnk), m_tag(tag) { ++s_alive; }
    ~CTestObject() override { --s_alive; }

    // Supplies the IUnknown methods for both interfaces. They forward to the owner, which is the
    // outer object when there is one and otherwise the object itself; the NonDelegating methods
    // act on this object alone.
    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        if (IsEqualIID(riid, IID_ITestA)) return GetInterface(static_cast<ITestA*>(this), ppv);
        if (IsEqualIID(riid, IID_ITestB)) return GetInterface(static_cast<ITestB*>(this), ppv);
        // The base class answers IUnknown here and refuses the rest, clearing *ppv.
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    // The tag tells which create function made the object, and the sign tells which interface was
    // called: tag 2 gives 2 from A and -2 from B.
    int STDMETHODCALLTYPE A() override { return m_tag; }
    int STDMETHODCALLTYPE B() override { return -m_tag; }

    static int s_alive;

private:
    int m_tag;
};
int CTestObject::s_alive = 0;

// A plain COM object that aggregates a CTestObject and exposes its interfaces as its own.
class COuter final : public IUnknown {
public:
    // Returns the outer object even when creating the inner one fails, so callers must look at
    // *phr. The caller owns one reference.
    static COuter* Create(IClassFactory* pFactory, HRESULT* phr)
    {
        COuter* p = new COuter();
        // Set before the inner object is created: a reference taken and released on the outer
        // during creation would otherwise bring the count to zero and delete it.
        p->m_cRef = 1;
        *phr = pFactory->CreateInstance(p, IID_IUnknown, reinterpret_cast<void**>(&p->m_pInner));
        return p;
    }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv) return E_POINTER;
        // Answered here and not by the inner object, so that the pair has one identity, that of
        // the outer.
        if (IsEqualIID(riid, IID_IUnknown)) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        if (m_pInner && (IsEqualIID(riid, IID_ITestA) || IsEqualIID(riid, IID_ITestB))) {
            // The inner object takes the reference through the interface it hands out, which
            // delegates, so it is this object's count that rises.
            return m_pInner->QueryInterface(riid, ppv);
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(InterlockedIncrement(&m_cRef)); }
    STDMETHODIMP_(ULONG) Release() override
    {
        LONG n = InterlockedDecrement(&m_cRef);
        if (n == 0) {
            m_cRef = 1;  // stabilise while the inner object goes
            if (m_pInner) m_pInner->Release();
            delete this;
        }
        // n is a local copy, so it can still be returned after the object has been deleted.
        return static_cast<ULONG>(n);
    }
    IUnknown* Inner() const { return m_pInner; }
    LONG Refs() const { return m_cRef; }

private:
    volatile LONG m_cRef = 0;
    IUnknown* m_pInner = nullptr;  // the inner object's non-delegating IUnknown
};

// The factory table of this program.
HRESULT g_presetSeen = E_FAIL;
int g_initCalls[2] = {0, 0};  // [bLoading]
// Keeps the pointer itself, so a test can check that the address from the table record was passed
// on.
const CLSID* g_initClsid = nullptr;

// Notes what *phr held on entry; the lookup test expects S_OK there.
CUnknown* CALLBACK CreateFirst(LPUNKNOWN pUnk, HRESULT* phr)
{
    g_presetSeen = *phr;
    return new (std::nothrow) CTestObject(pUnk, 1);
}
// Shares its CLSID with the first record. A tag of 2 in a test would show that the lookup passed
// over the first match.
CUnknown* CALLBACK CreateSecond(LPUNKNOWN pUnk, HRESULT*)
{
    return new (std::nothrow) CTestObject(pUnk, 2);
}
// Leaves *phr untouched, so the factory has only the null pointer to go by and is expected to
// answer E_OUTOFMEMORY.
CUnknown* CALLBACK CreateNullNoCode(LPUNKNOWN, HRESULT*)
{
    return nullptr;
}
CUnknown* CALLBACK CreateNullWithCode(LPUNKNOWN, HRESULT* phr)
{
    *phr = E_ACCESSDENIED;
    return nullptr;
}
// Gives back an object and a failure together. The factory is expected to report the failure and
// destroy the object, which s_alive makes visible.
CUnknown* CALLBACK CreateObjectButFail(LPUNKNOWN pUnk, HRESULT* phr)
{
    *phr = E_ABORT;
    return new (std::nothrow) CTestObject(pUnk, 3);
}
void CALLBACK InitRoutine(BOOL bLoading, const CLSID* rclsid)
{
    ++g_initCalls[bLoading ? 1 : 0];
    g_initClsid = rclsid;
}

// {5D7A2F10-8C1B-4E3A-9F00-00000000000N}
constexpr CLSID MakeClsid(unsigned char last)
{
    // The test classes differ in their last byte only, so a lookup has to compare the whole CLSID
    // to tell them apart.
    return {0x5D7A2F10, 0x8C1B, 0x4E3A, {0x9F, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, last}};
}
constexpr CLSID CLSID_First = MakeClsid(1);
constexpr CLSID CLSID_NullNoCode = MakeClsid(2);
constexpr CLSID CLSID_NullWithCode = MakeClsid(3);
constexpr CLSID CLSID_ObjectButFail = MakeClsid(4);
constexpr CLSID CLSID_NoCreate = MakeClsid(5);

}  // namespace

// The table and its count stand outside the unnamed namespace because the layer's class factory
// code refers to them by name and needs external linkage.
CFactoryTemplate g_Templates[] = {
    {L"First", &CLSID_First, CreateFirst, InitRoutine, nullptr},
    {L"Second, same CLSID", &CLSID_First, CreateSecond, nullptr, nullptr},
    {L"Null without code", &CLSID_NullNoCode, CreateNullNoCode, nullptr, nullptr},
    {L"Null with code", &CLSID_NullWithCode, CreateNullWithCode, nullptr, nullptr},
    {L"Object with failure", &CLSID_ObjectButFail, CreateObjectButFail, nullptr, nullptr},
    {L"No create function", &CLSID_NoCreate, nullptr, nullptr, nullptr},
};
int g_cTemplates = sizeof(g_Templates) / sizeof(g_Templates[0]);

namespace {

class ComCoreTest : public kvtest::ComTest {
protected:
    void SetUp() override
    {
        kvtest::ComTest::SetUp();
        m_baseline = CBaseObject::ObjectsActive();
        // Reset so that an object leaked by an earlier failed test is not charged to this one.
        CTestObject::s_alive = 0;
    }
    void TearDown() override
    {
        EXPECT_EQ(CTestObject::s_alive, 0);
        EXPECT_EQ(CBaseObject::ObjectsActive(), m_baseline);
        kvtest::ComTest::TearDown();
    }
    // The caller must release the result. A failed lookup is recorded but does not stop the test,
    // and the pointer is then null, so callers assert on it before use.
    IClassFactory* Factory(REFCLSID clsid)
    {
        IClassFactory* pFactory = nullptr;
        EXPECT_EQ(DllGetClassObject(clsid, IID_IClassFactory, reinterpret_cast<void**>(&pFactory)), S_OK);
        return pFactory;
    }
    LONG m_baseline = 0;
};

TEST_F(ComCoreTest, QueryInterfaceKeepsIdentityReflexivitySymmetryAndTransitivity)
{
    CTestObject* pObj = new CTestObject(nullptr, 7);
    IUnknown* pUnk = nullptr;
    // The object starts with a count of zero, and this takes its first reference. The
    // non-delegating call yields the IUnknown against which identity is checked below.
    ASSERT_EQ(pObj->NonDelegatingQueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pUnk)), S_OK);

    const IID* supported[] = {&IID_IUnknown, &IID_ITestA, &IID_ITestB};
    for (const IID* from : supported) {
        IUnknown* pFrom = nullptr;
        ASSERT_EQ(pUnk->QueryInterface(*from, reinterpret_cast<void**>(&pFrom)), S_OK);
        // Identity: every interface leads to the same IUnknown.
        IUnknown* pId = nullptr;
        ASSERT_EQ(pFrom->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pId)), S_OK);
        EXPECT_EQ(pId, pUnk);
        pId->Release();
        // Together with the outer loop this covers all nine pairs of the three interfaces,
        // including each one with itself.
        for (const IID* to : supported) {
            // Reflexive, symmetric and transitive: any interface reaches any other and back
            // to the same pointer.
            IUnknown* pTo = nullptr;
            ASSERT_EQ(pFrom->QueryInterface(*to, reinterpret_cast<void**>(&pTo)), S_OK);
            IUnknown* pBack = nullptr;
            ASSERT_EQ(pTo->QueryInterface(*from, reinterpret_cast<void**>(&pBack)), S_OK);
            EXPECT_EQ(pBack, pFrom);
            pBack->Release();
            pTo->Release();
        }
        pFrom->Release();
    }

    const IID* unsupported[] = {&IID_IPersist, &IID_IClassFactory, &IID_IBaseFilter};
    for (const IID* iid : unsupported) {
        // Starts as a non-null value so that the check for null proves the failing call cleared
        // it.
        void* pv = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(pUnk->QueryInterface(*iid, &pv), E_NOINTERFACE);
        EXPECT_EQ(pv, nullptr);
    }
    EXPECT_EQ(pUnk->QueryInterface(IID_ITestA, nullptr), E_POINTER);
    EXPECT_EQ(GetInterface(pUnk, nullptr), E_POINTER);

    // Every reference taken in the loops was released there, so this must be the last one.
    EXPECT_EQ(pUnk->Release(), 0u);
    EXPECT_EQ(CTestObject::s_alive, 0);
}

TEST_F(ComCoreTest, ReferenceCountsReachZeroOnTheFinalRelease)
{
    CTestObject* pObj = new CTestObject(nullptr, 1);
    ITestA* pA = nullptr;
    ASSERT_EQ(pObj->NonDelegatingQueryInterface(IID_ITestA, reinterpret_cast<void**>(&pA)), S_OK);
    // Both interfaces share one count: the first query makes it 1, this AddRef 2 and the query for
    // ITestB 3. The three releases that follow give 2, 1 and 0.
    EXPECT_EQ(pA->AddRef(), 2u);
    ITestB* pB = nullptr;
    ASSERT_EQ(pA->QueryInterface(IID_ITestB, reinterpret_cast<void**>(&pB)), S_OK);
    EXPECT_EQ(pB->Release(), 2u);
    EXPECT_EQ(pA->Release(), 1u);
    EXPECT_EQ(CTestObject::s_alive, 1);
    EXPECT_EQ(pA->Release(), 0u);
    EXPECT_EQ(CTestObject::s_alive, 0);
}

TEST_F(ComCoreTest, AggregatedObjectDelegatesToItsOuterObject)
{
    IClassFactory* pFactory = Factory(CLSID_First);
    ASSERT_NE(pFactory, nullptr);

    HRESULT hr = E_FAIL;
    COuter* pOuter = COuter::Create(pFactory, &hr);
    ASSERT_EQ(hr, S_OK);
    ASSERT_NE(pOuter->Inner(), nullptr);
    EXPECT_EQ(pOuter->Refs(), 1);  // the inner object holds no reference on its outer

    ITestA* pA = nullptr;
    ASSERT_EQ(pOuter->QueryInterface(IID_ITestA, reinterpret_cast<void**>(&pA)), S_OK);
    EXPECT_EQ(pA->A(), 1);
    EXPECT_EQ(pOuter->Refs(), 2);  // the inner interface counts on the outer object
    // The inner interface answers IUnknown with the outer one, and the outer's interfaces.
    IUnknown* pId = nullptr;
    ASSERT_EQ(pA->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pId)), S_OK);
    EXPECT_EQ(pId, static_cast<IUnknown*>(pOuter));
    pId->Release();
    ITestB* pB = nullptr;
    ASSERT_EQ(pA->QueryInterface(IID_ITestB, reinterpret_cast<void**>(&pB)), S_OK);
    EXPECT_EQ(pB->B(), -1);
    // The outer count was 1, pA made it 2 and pB 3; pId was already returned. This fourth
    // reference shows that AddRef on an inner interface reaches the outer object.
    EXPECT_EQ(pB->AddRef(), 4u);
    pB->Release();
    pB->Release();
    pA->Release();
    EXPECT_EQ(CTestObject::s_alive, 1);
    // The releases above brought the count back to 1. The inner object still lives at that point,
    // because the outer one holds its non-delegating IUnknown until the end.
    EXPECT_EQ(pOuter->Release(), 0u);  // takes the inner object with it
    EXPECT_EQ(CTestObject::s_alive, 0);

    // An outer object may only ask for the inner IUnknown.
    void* pv = reinterpret_cast<void*>(0x1);
    IUnknown* pFakeOuter = static_cast<IUnknown*>(pFactory);  // never called
    EXPECT_EQ(pFactory->CreateInstance(pFakeOuter, IID_ITestA, &pv), E_NOINTERFACE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(CTestObject::s_alive, 0);
    pFactory->Release();
}

TEST_F(ComCoreTest, ClassObjectLookupAnswersOnlyItsInterfacesAndKnownClasses)
{
    struct Case {
        const CLSID* clsid;
        const IID* iid;
        HRESULT expected;
    } cases[] = {
        {&CLSID_First, &IID_IUnknown, S_OK},
        {&CLSID_First, &IID_IClassFactory, S_OK},
        {&CLSID_First, &IID_ITestA, E_NOINTERFACE},
        {&CLSID_First, &IID_IPersist, E_NOINTERFACE},
        {&CLSID_NoCreate, &IID_IClassFactory, S_OK},
        {&GUID_NULL, &IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE},
        {&CLSID_ObjectButFail, &IID_ITestA, E_NOINTERFACE},  // interface checked first
    };
    // Differs from a registered CLSID in its last byte alone, so a lookup that compared less than
    // the whole value would accept it.
    CLSID nearMiss = CLSID_First;
    nearMiss.Data4[7] = 0x18;
    // A record without a create function still yields a class object; its lack shows only in
    // CreateInstance, which the next test covers.
    for (const Case& c : cases) {
        void* pv = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(DllGetClassObject(*c.clsid, *c.iid, &pv), c.expected);
        if (c.expected == S_OK) {
            ASSERT_NE(pv, nullptr);
            static_cast<IUnknown*>(pv)->Release();
        } else {
            EXPECT_EQ(pv, nullptr);
        }
    }
    void* pv = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(DllGetClassObject(nearMiss, IID_IClassFactory, &pv), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(pv, nullptr);
    EXPECT_EQ(DllGetClassObject(CLSID_First, IID_IClassFactory, nullptr), E_POINTER);

    // The first record of a CLSID wins.
    IClassFactory* pFactory = Factory(CLSID_First);
    ASSERT_NE(pFactory, nullptr);
    ITestA* pA = nullptr;
    // Set to a failure first, so that S_OK below can only come from this call.
    g_presetSeen = E_FAIL;
    ASSERT_EQ(pFactory->CreateInstance(nullptr, IID_ITestA, reinterpret_cast<void**>(&pA)), S_OK);
    EXPECT_EQ(pA->A(), 1);
    EXPECT_EQ(g_presetSeen, S_OK);  // the create function starts from S_OK
    pA->Release();
    // The class factory is an object of its own that answers IUnknown and IClassFactory.
    IUnknown* pUnk = nullptr;
    ASSERT_EQ(pFactory->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&pUnk)), S_OK);
    EXPECT_EQ(pUnk, static_cast<IUnknown*>(pFactory));
    pUnk->Release();
    EXPECT_EQ(pFactory->QueryInterface(IID_ITestA, reinterpret_cast<void**>(&pUnk)), E_NOINTERFACE);
    EXPECT_EQ(pFactory->Release(), 0u);
}

TEST_F(ComCoreTest, CreateInstanceReportsTheCreateFunctionsFailures)
{
    struct Case {
        const CLSID* clsid;
        const IID* iid;
        HRESULT expected;
    } cases[] = {
        {&CLSID_NullNoCode, &IID_IUnknown, E_OUTOFMEMORY},
        {&CLSID_NullWithCode, &IID_IUnknown, E_ACCESSDENIED},
        {&CLSID_ObjectButFail, &IID_IUnknown, E_ABORT},  // the object is destroyed
        {&CLSID_NoCreate, &IID_IUnknown, E_UNEXPECTED},
        {&CLSID_First, &IID_IPersist, E_NOINTERFACE},  // the unasked object is destroyed
    };
    for (const Case& c : cases) {
        IClassFactory* pFactory = Factory(*c.clsid);
        ASSERT_NE(pFactory, nullptr);
        void* pv = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(pFactory->CreateInstance(nullptr, *c.iid, &pv), c.expected);
        EXPECT_EQ(pv, nullptr);
        EXPECT_EQ(CTestObject::s_alive, 0);
        // A null result pointer is expected to give E_POINTER for each record, even those whose
        // create function would report another failure.
        EXPECT_EQ(pFactory->CreateInstance(nullptr, *c.iid, nullptr), E_POINTER);
        pFactory->Release();
    }
}

TEST_F(ComCoreTest, DllCanUnloadNowWaitsForObjectsAndServerLocks)
{
    // DllCanUnloadNow looks at objects of the whole process, so one left over from elsewhere would
    // spoil the checks below.
    ASSERT_EQ(CBaseObject::ObjectsActive(), 0);
    EXPECT_EQ(DllCanUnloadNow(), S_OK);

    IClassFactory* pFactory = Factory(CLSID_First);
    ASSERT_NE(pFactory, nullptr);
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // the factory itself is an object

    IUnknown* pObj = nullptr;
    ASSERT_EQ(pFactory->CreateInstance(nullptr, IID_IUnknown, reinterpret_cast<void**>(&pObj)), S_OK);
    EXPECT_EQ(pFactory->LockServer(TRUE), S_OK);
    // The factory goes while its lock stays, which shows that the lock belongs to the server and
    // not to the factory object that took it.
    pFactory->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // an object and a lock
    pObj->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_FALSE);  // the lock alone

    // A new factory is needed to undo the lock, as the first one is gone. It is released before
    // the final check because it counts as an object too.
    ASSERT_EQ(DllGetClassObject(CLSID_First, IID_IClassFactory, reinterpret_cast<void**>(&pFactory)), S_OK);
    EXPECT_EQ(pFactory->LockServer(FALSE), S_OK);
    pFactory->Release();
    EXPECT_EQ(DllCanUnloadNow(), S_OK);
}

TEST_F(ComCoreTest, EntryPointRecordsTheInstanceAndRunsInitRoutines)
{
    HINSTANCE self = GetModuleHandleA(nullptr);
    // Cleared so that the counts of exactly one show calls made by this test.
    g_initCalls[0] = g_initCalls[1] = 0;
    EXPECT_TRUE(DllEntryPoint(self, DLL_PROCESS_ATTACH, nullptr));
    EXPECT_EQ(g_hInst, self);
    EXPECT_EQ(g_initCalls[1], 1);  // only the first record has one
    EXPECT_EQ(g_initClsid, &CLSID_First);
    EXPECT_TRUE(DllEntryPoint(self, DLL_PROCESS_DETACH, nullptr));
    // Detaching runs the same routine with bLoading false, which counts in element 0.
    EXPECT_EQ(g_initCalls[0], 1);
}

}  // namespace

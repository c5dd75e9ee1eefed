#include "baseclasses/AMThread.h"

#include <objbase.h>
#include <process.h>

CAMThread::CAMThread(HRESULT* phr) : m_EventSend(TRUE, phr), m_EventComplete(FALSE, phr) {}

CAMThread::~CAMThread()
{
    Close();
}

BOOL CAMThread::Create()
{
    CAutoLock lock(&m_AccessLock);
    if (ThreadExists()) return FALSE;
    m_requestPending.store(false, std::memory_order_relaxed);
    m_EventSend.Reset();
    uintptr_t h = _beginthreadex(nullptr, 0, &CAMThread::InitialThreadProc, this, 0, nullptr);
    if (h == 0) return FALSE;
    m_hThread = reinterpret_cast<HANDLE>(h);
    return TRUE;
}

unsigned __stdcall CAMThread::InitialThreadProc(void* pv)
{
    HRESULT hrCom = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    CAMThread* pThread = static_cast<CAMThread*>(pv);
    DWORD result = pThread->ThreadProc();
    if (SUCCEEDED(hrCom)) CoUninitialize();
    return result;
}

DWORD CAMThread::CallWorker(DWORD dwParam)
{
    CAutoLock lock(&m_AccessLock);
    if (!ThreadExists()) return static_cast<DWORD>(E_FAIL);
    m_dwParam = dwParam;
    // Before the event: the worker may reply (and clear the flag) as soon as the event is set.
    m_requestPending.store(true, std::memory_order_release);
    m_EventSend.Set();
    // A thread that ends without replying must not leave the caller waiting for ever.
    HANDLE handles[2] = {m_EventComplete, m_hThread};
    DWORD w = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    if (w != WAIT_OBJECT_0) {
        m_requestPending.store(false, std::memory_order_relaxed);
        m_EventSend.Reset();
        return static_cast<DWORD>(E_FAIL);
    }
    return m_dwReturnVal;
}

void CAMThread::Close()
{
    HANDLE h = static_cast<HANDLE>(InterlockedExchangePointer(&m_hThread, nullptr));
    if (h) {
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
    }
}

DWORD CAMThread::GetRequest()
{
    m_EventSend.Wait(INFINITE);
    return m_dwParam;
}

BOOL CAMThread::CheckRequest(DWORD* pParam)
{
    if (!m_requestPending.load(std::memory_order_acquire)) return FALSE;
    if (!m_EventSend.Check()) return FALSE;
    if (pParam) *pParam = m_dwParam;
    return TRUE;
}

void CAMThread::Reply(DWORD dw)
{
    m_dwReturnVal = dw;
    // The request is answered: clear it before waking the caller.
    m_requestPending.store(false, std::memory_order_relaxed);
    m_EventSend.Reset();
    m_EventComplete.Set();
}

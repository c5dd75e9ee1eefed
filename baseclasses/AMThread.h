// CAMThread: a worker thread driven by request/reply commands.
#pragma once

#include "baseclasses/AMEvent.h"
#include "baseclasses/CritSec.h"

#include <atomic>

// A caller posts one request at a time with CallWorker and waits for the worker's Reply. The
// request stays pending (CheckRequest sees it again) until the worker replies.
//
// Locking: m_AccessLock serialises callers of CallWorker and Create; m_WorkerLock is free for
// the derived class. m_dwParam/m_dwReturnVal pass through the two events.
class CAMThread {
public:
    explicit CAMThread(HRESULT* phr = nullptr);
    virtual DWORD ThreadProc() = 0;
    virtual ~CAMThread();  // waits for the thread (Close)
    CAMThread(const CAMThread&) = delete;
    CAMThread& operator=(const CAMThread&) = delete;

    // Starts the thread (with COM initialised for it, multithreaded); FALSE if it already
    // exists or cannot start.
    BOOL Create();
    // Posts a request and waits for the reply; E_FAIL without a thread or when the thread
    // ends without replying.
    DWORD CallWorker(DWORD dwParam);
    // Waits for the thread to end and closes it.
    void Close();
    BOOL ThreadExists() const { return m_hThread != nullptr; }

    // On the worker: wait for a request / look for one without waiting / answer it.
    DWORD GetRequest();
    BOOL CheckRequest(DWORD* pParam);
    void Reply(DWORD dw);

    static unsigned __stdcall InitialThreadProc(void* pv);

    // Set while a request is pending (manual reset): a worker waiting for something else
    // may wait on it too, to answer a request at once. Only CallWorker and the reply change it.
    HANDLE RequestEvent() const { return m_EventSend; }

    CCritSec m_AccessLock;
    CCritSec m_WorkerLock;

protected:
    HANDLE m_hThread = nullptr;

private:
    CAMEvent m_EventSend;      // manual reset: set while a request is pending
    // Mirrors m_EventSend, so that looking for a request between frames costs no kernel call.
    std::atomic<bool> m_requestPending{false};
    CAMEvent m_EventComplete;  // auto reset: the reply
    DWORD m_dwParam = 0;
    DWORD m_dwReturnVal = 0;
};

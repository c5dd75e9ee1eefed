// An unnamed Win32 event owned by the object.
#pragma once

#include <windows.h>

class CAMEvent {
public:
    // Auto-reset unless fManualReset; starts unsignalled. *phr (if given) becomes a failure
    // code when the event cannot be created; it is not written otherwise.
    explicit CAMEvent(BOOL fManualReset = FALSE, HRESULT* phr = nullptr);
    ~CAMEvent();
    CAMEvent(const CAMEvent&) = delete;
    CAMEvent& operator=(const CAMEvent&) = delete;

    operator HANDLE() const { return m_hEvent; }
    void Set() { SetEvent(m_hEvent); }
    void Reset() { ResetEvent(m_hEvent); }
    // TRUE when the event was signalled within the time-out.
    BOOL Wait(DWORD dwTimeout = INFINITE);
    BOOL Check() { return Wait(0); }

private:
    HANDLE m_hEvent;
};

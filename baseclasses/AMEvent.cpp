/*
 * Wraps one Win32 event handle: created in the constructor, waited on through Wait, and closed in
 * the destructor if creation succeeded.
 */
#include "baseclasses/AMEvent.h"

CAMEvent::CAMEvent(BOOL fManualReset, HRESULT* phr)
    : m_hEvent(CreateEventA(nullptr, fManualReset, FALSE, nullptr))
{
    if (!m_hEvent && phr) *phr = HRESULT_FROM_WIN32(GetLastError());
}

CAMEvent::~CAMEvent()
{
    if (m_hEvent) CloseHandle(m_hEvent);
}

BOOL CAMEvent::Wait(DWORD dwTimeout)
{
    return WaitForSingleObject(m_hEvent, dwTimeout) == WAIT_OBJECT_0;
}

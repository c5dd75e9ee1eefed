/*
 * Runs a worker thread that fills samples and delivers them while the filter is active. Active and
 * Inactive send commands and block until the worker replies; ThreadProc serves them when idle, and
 * DoBufferProcessingLoop polls for them between samples. Each command needs exactly one reply,
 * from one of those two places.
 */
#include "baseclasses/SourceStream.h"

#include "baseclasses/Source.h"

#include <evcode.h>
#include <vfwmsgs.h>

CSourceStream::CSourceStream(LPCTSTR pObjectName, HRESULT* phr, CSource* pms, LPCWSTR pName)
    : CAMThread(phr),
      CBaseOutputPin(pObjectName, pms, pms->pStateLock(), phr, pName),
      m_pFilter(pms)
{
    HRESULT hr = m_pFilter->AddPin(this);
    if (FAILED(hr) && phr) *phr = hr;
}

CSourceStream::~CSourceStream()
{
    m_pFilter->RemovePin(this);
}

HRESULT CSourceStream::Active()
{
    CAutoLock lock(m_pFilter->pStateLock());
    if (m_pFilter->IsActive()) return S_FALSE;
    if (!IsConnected()) return S_OK;

    HRESULT hr = CBaseOutputPin::Active();
    if (FAILED(hr)) return hr;
    if (!Create()) {
        CBaseOutputPin::Inactive();
        return E_FAIL;
    }
    hr = Init();
    if (FAILED(hr)) {
        // The thread has run OnThreadDestroy and is ending; do not leave it or a committed
        // allocator behind.
        Close();
        CBaseOutputPin::Inactive();
        return hr;
    }
    // The worker replies before it enters the loop, so this does not wait for a first sample.
    return Pause();
}

HRESULT CSourceStream::Inactive()
{
    CAutoLock lock(m_pFilter->pStateLock());
    if (!IsConnected()) return S_OK;

    // Decommit first: the worker may be blocked in GetDeliveryBuffer, and only a decommit
    // releases it to see the stop command.
    HRESULT hr = CBaseOutputPin::Inactive();
    if (ThreadExists()) {
        // Stop has to precede Exit: the processing loop answers CMD_EXIT with E_UNEXPECTED and
        // carries on, and only CMD_STOP gets the worker back to ThreadProc.
        HRESULT hrStop = Stop();
        HRESULT hrExit = Exit();
        Close();
        // The earliest failure wins: decommit, then stop, then exit.
        if (SUCCEEDED(hr)) hr = FAILED(hrStop) ? hrStop : hrExit;
    }
    return FAILED(hr) ? hr : S_OK;
}

BOOL CSourceStream::CheckRequest(Command* pCom)
{
    DWORD param = 0;
    // This only peeks. The request stays pending until a Reply, which lets the loop leave a stop
    // for ThreadProc's GetRequest.
    BOOL pending = CAMThread::CheckRequest(&param);
    if (pending && pCom) *pCom = static_cast<Command>(param);
    return pending;
}

DWORD CSourceStream::ThreadProc()
{
    Command com;
    do {
        com = GetRequest();
        if (com != CMD_INIT) Reply(static_cast<DWORD>(E_UNEXPECTED));
    } while (com != CMD_INIT);

    HRESULT hr = OnThreadCreate();
    if (FAILED(hr)) {
        OnThreadDestroy();
        // Replying after OnThreadDestroy means Init returns the failure only once the clean-up
        // hook has run.
        Reply(static_cast<DWORD>(hr));
        return 1;
    }
    Reply(S_OK);

    do {
        com = GetRequest();
        switch (com) {
        case CMD_EXIT:
        case CMD_STOP:
            // A stop arrives here either while the worker is idle or left unanswered by the
            // processing loop.
            Reply(S_OK);
            break;
        case CMD_PAUSE:
        case CMD_RUN:
            // Reply first: the caller is blocked until then and would otherwise wait for the whole
            // stream.
            Reply(S_OK);
            DoBufferProcessingLoop();
            break;
        default:
            Reply(static_cast<DWORD>(E_NOTIMPL));
            break;
        }
    } while (com != CMD_EXIT);

    OnThreadDestroy();
    return 0;
}

HRESULT CSourceStream::DoBufferProcessingLoop()
{
    OnThreadStartPlay();
    Command com = CMD_INIT;
    do {
        while (!CheckRequest(&com)) {
            IMediaSample* pSample = nullptr;
            HRESULT hr = GetDeliveryBuffer(&pSample, nullptr, nullptr, 0);
            if (FAILED(hr)) {
                // Decommitted: the stop command is on its way.
                Sleep(1);
                // Goes back to CheckRequest, so the stop is noticed; the short sleep keeps the
                // retries from spinning.
                continue;
            }
            hr = FillBuffer(pSample);
            if (hr == S_OK) {
                hr = Deliver(pSample);
                pSample->Release();
                // Downstream wants no more; it has said why, or will.
                if (hr != S_OK) return S_OK;
            } else if (hr == S_FALSE) {
                pSample->Release();
                DeliverEndOfStream();
                return S_OK;
            } else {
                pSample->Release();
                DeliverEndOfStream();
                m_pFilter->NotifyEvent(EC_ERRORABORT, hr, 0);
                return hr;
            }
        }
        // A command: answer all but stop, which ThreadProc answers.
        if (com == CMD_RUN || com == CMD_PAUSE) {
            // Already running, so the command is only acknowledged and filling goes on.
            Reply(S_OK);
        } else if (com != CMD_STOP) {
            Reply(static_cast<DWORD>(E_UNEXPECTED));
        }
    } while (com != CMD_STOP);
    return S_FALSE;
}

HRESULT CSourceStream::GetMediaType(int iPosition, CMediaType* pMediaType)
{
    CAutoLock lock(m_pFilter->pStateLock());
    if (iPosition < 0) return E_INVALIDARG;
    // A success code, not a failure: it tells an enumeration that the single type at position 0
    // was the last.
    if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
    return GetMediaType(pMediaType);
}

HRESULT CSourceStream::CheckMediaType(const CMediaType* pMediaType)
{
    if (!pMediaType) return E_POINTER;
    CAutoLock lock(m_pFilter->pStateLock());
    CMediaType mt;
    // The type is asked for afresh on each check, so an override whose answer changes is followed
    // at once.
    HRESULT hr = GetMediaType(&mt);
    if (FAILED(hr)) return hr;
    return mt == *pMediaType ? S_OK : E_FAIL;
}

// CSourceStream: an output pin of a CSource that pushes samples from its own worker thread.
#pragma once

#include "baseclasses/AMThread.h"
#include "baseclasses/BaseOutputPin.h"

class CSource;

// Activation (filter leaves Stopped, pin connected): commit the allocator, create the thread,
// CMD_INIT (runs OnThreadCreate; on failure the thread runs OnThreadDestroy and ends, the
// allocator is decommitted again and Active returns the code), then CMD_PAUSE, which starts
// DoBufferProcessingLoop.
// Deactivation: decommit the allocator FIRST, since the worker may be blocked in
// GetDeliveryBuffer; then CMD_STOP, CMD_EXIT and wait for the thread to end.
// All hooks and FillBuffer run on the worker thread. The filter's state lock is held by the
// caller of Active/Inactive, so the worker must not take it.
class CSourceStream : public CAMThread, public CBaseOutputPin {
public:
    // Adds the pin to pms; *phr becomes AddPin's failure code if it fails (left alone
    // otherwise).
    CSourceStream(LPCTSTR pObjectName, HRESULT* phr, CSource* pms, LPCWSTR pName);
    ~CSourceStream() override;  // removes the pin from the filter

protected:
    CSource* m_pFilter;  // the owning filter, hiding CBasePin's

    // Fill the sample: S_OK delivers it; S_FALSE ends the stream (base loop); a failure ends
    // it with EC_ERRORABORT.
    virtual HRESULT FillBuffer(IMediaSample* pSamp) = 0;
    virtual HRESULT OnThreadCreate() { return S_OK; }
    virtual HRESULT OnThreadDestroy() { return S_OK; }
    virtual HRESULT OnThreadStartPlay() { return S_OK; }

public:
    HRESULT Active() override;
    HRESULT Inactive() override;

    enum Command { CMD_INIT, CMD_PAUSE, CMD_RUN, CMD_STOP, CMD_EXIT };
    HRESULT Init() { return static_cast<HRESULT>(CallWorker(CMD_INIT)); }
    HRESULT Exit() { return static_cast<HRESULT>(CallWorker(CMD_EXIT)); }
    HRESULT Run() { return static_cast<HRESULT>(CallWorker(CMD_RUN)); }
    HRESULT Pause() { return static_cast<HRESULT>(CallWorker(CMD_PAUSE)); }
    HRESULT Stop() { return static_cast<HRESULT>(CallWorker(CMD_STOP)); }
    using CBasePin::Run;  // IPin's Run(REFERENCE_TIME) stays visible

protected:
    Command GetRequest() { return static_cast<Command>(CAMThread::GetRequest()); }
    BOOL CheckRequest(Command* pCom);

    // Waits for CMD_INIT, runs OnThreadCreate, replies, then serves commands until CMD_EXIT,
    // entering DoBufferProcessingLoop on CMD_PAUSE and CMD_RUN; OnThreadDestroy at the end.
    DWORD ThreadProc() override;
    // Until a CMD_STOP arrives: buffer, FillBuffer, Deliver, release. A refused delivery or
    // S_FALSE from FillBuffer ends the stream (end of stream downstream); a failure also
    // notifies EC_ERRORABORT. Returns S_FALSE on CMD_STOP, leaving it for ThreadProc.
    virtual HRESULT DoBufferProcessingLoop();

public:
    // Position 0 is GetMediaType(CMediaType*), which answers E_UNEXPECTED here; above 0 there
    // are no more types.
    virtual HRESULT GetMediaType(CMediaType* pMediaType) { return E_UNEXPECTED; }
    HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
    // Accepts exactly GetMediaType(CMediaType*)'s type.
    HRESULT CheckMediaType(const CMediaType* pMediaType) override;
};

// CPinCamera: the capture filter's only output pin, "Out". It holds one claim on the slot's
// camera device from construction to destruction, offers the selected resolution as its one
// media type, and runs the worker thread that delivers the camera's frames.
//
// Locking, in the order they may be taken:
//   1. the filter state lock (m_pFilter->pStateLock()): state changes, the connection protocol
//      and every change of the format (SetMediaType, SetFormat, SetResolution). A stop holds it
//      while it waits for the worker thread, so neither the worker nor anything a downstream
//      filter calls from inside Receive or a sample callback on that thread ever takes it;
//   2. the device's own lock (CCameraDevice), taken inside its methods: the resolution table,
//      the selection, the output format and the streams' size. The format queries
//      (GetMediaType, CheckMediaType, GetFormat, GetStreamCaps, GetCurrentResolution) ask the
//      device alone; changes ask it under 1;
//   3. the base pin's m_typeLock (m_Connected, m_mt for ConnectionMediaType), m_layoutLock
//      (m_layout, the connection type's row layout that the worker reads, the type a change
//      carries with the next sample, the pin's own rate) and the filter's clock lock: leaves,
//      held for a copy or a change only. At a format change carried by a
//      sample the worker replaces m_mt under m_typeLock and m_layout under m_layoutLock alone.
//   m_cameraLock is held around starting the camera (worker thread; it may take 2 inside).
//   Inside it, and on the worker threads only, the camera's frame distributor takes its own
//   lock (frames/FrameDistributor.h), before 2 and never after it. Another pin's worker may call
//   this pin's AcceptShape while this pin's worker waits in the distributor for that frame.
//   Locks 2 and 3 are never held across a call into another filter or pin, nor a wait for a
//   thread. The counters, the capture state and the run flag are atomics: the worker thread
//   writes them and application threads read them.
// Stream shutdown order (base classes): the allocator is decommitted before the worker is
// told to stop, so a worker blocked in GetDeliveryBuffer wakes up; the worker then finishes the
// sample it is filling (at most one frame wait of 1000 ms); a fixed-rate clock wait ends as soon
// as the stop request is posted.
#pragma once

#include "baseclasses/streams.h"
#include "camera/CameraDevice.h"
#include "filter/kvcam_dshow.h"
#include "pin/CaptureFormats.h"
#include "frames/CaptureLayout.h"
#include "pin/FixedRatePacer.h"
#include "frames/FrameDistributor.h"
#include "pin/PropertyParts.h"

#include <atomic>
#include <stdint.h>
#include <vector>

class CPinCamera : public CSourceStream,
                   public kvcam::FrameShapeChange,
                   public IAMStreamConfig,
                   public IKsPropertySet,
                   public ISpecifyPropertyPages,
                   public IKVCAM_DSHOW,
                   public kvcam::CVideoProcAmpPart,
                   public kvcam::CCameraControlPart,
                   public kvcam::CameraPresenceListener {
public:
    // Adds the pin to the filter (the base class writes *phr) and claims the slot's camera;
    // a slot without a camera leaves m_pCamera null, which is no failure.
    CPinCamera(HRESULT* phr, CSource* pFilter, const CLSID& clsid);
    ~CPinCamera() override;

    DECLARE_IUNKNOWN
    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

    // Media types (all E_POINTER without a camera).
    HRESULT GetMediaType(int iPosition, CMediaType* pmt) override;
    HRESULT CheckMediaType(const CMediaType* pmt) override;
    HRESULT SetMediaType(const CMediaType* pmt) override;
    HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProperties) override;
    // The pin's own allocator (CSampleAllocator) is proposed first; the downstream pin's when
    // that is refused.
    HRESULT DecideAllocator(IMemInputPin* pPin, IMemAllocator** ppAlloc) override;
    HRESULT InitAllocator(IMemAllocator** ppAlloc) override;
    // The camera takes the connection's format and size once the connection is complete.
    HRESULT CompleteConnect(IPin* pReceivePin) override;

    // Remembers that the stream has a start time (see FillBuffer).
    HRESULT Run(REFERENCE_TIME tStart) override;

    // IQualityControl: the camera cannot change its rate on request.
    STDMETHODIMP Notify(IBaseFilter* pSender, Quality q) override;

    // IAMStreamConfig
    STDMETHODIMP SetFormat(AM_MEDIA_TYPE* pmt) override;
    STDMETHODIMP GetFormat(AM_MEDIA_TYPE** ppmt) override;
    STDMETHODIMP GetNumberOfCapabilities(int* piCount, int* piSize) override;
    STDMETHODIMP GetStreamCaps(int iIndex, AM_MEDIA_TYPE** ppmt, BYTE* pSCC) override;

    // IKsPropertySet: the pin category (PIN_CATEGORY_CAPTURE), read only.
    STDMETHODIMP Set(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData,
                     DWORD cbInstanceData, LPVOID pPropData, DWORD cbPropData) override;
    STDMETHODIMP Get(REFGUID guidPropSet, DWORD dwPropID, LPVOID pInstanceData,
                     DWORD cbInstanceData, LPVOID pPropData, DWORD cbPropData,
                     DWORD* pcbReturned) override;
    STDMETHODIMP QuerySupported(REFGUID guidPropSet, DWORD dwPropID,
                                DWORD* pTypeSupport) override;

    // ISpecifyPropertyPages: the resolution and format page.
    STDMETHODIMP GetPages(CAUUID* pPages) override;

    // IKVCAM_DSHOW
    STDMETHODIMP GetCameraHandle(int32_t* handle) override;
    STDMETHODIMP GetFriendlyName(char* name) override;
    STDMETHODIMP Reserved(void* unused) override;
    STDMETHODIMP RegisterPointer(UINT_PTR value) override;
    STDMETHODIMP GetCurrentResolution(ResolutionRecord* resolution) override;
    STDMETHODIMP SetResolution(const ResolutionRecord* resolution) override;
    STDMETHODIMP GetOutputFormat(int32_t* format) override;
    STDMETHODIMP SetOutputFormat(int32_t format) override;

    // The WhiteBalance command channel: 1 for a known code, 0 otherwise, E_POINTER without a
    // camera.
    int ExecuteCameraCommand(long code);

    // Frames filled since the stream last started (IAMDroppedFrames::GetNumNotDropped).
    LONG FramesDelivered() const { return m_framesDelivered.load(std::memory_order_relaxed); }
    // Camera frames this pin did not get since the stream last started, because its
    // downstream held it while other pins of the slot took them
    // (IAMDroppedFrames::GetNumDropped).
    // Frames missed while the camera was away are counted by time at the stream's rate, those
    // of a gap still open up to now.
    LONG FramesDropped() const
    {
        const ULONGLONG since = m_awaySince.load(std::memory_order_acquire);
        return m_stream.Dropped() + m_missedAway.load(std::memory_order_relaxed) +
               (since ? FramesIn(since, GetTickCount64(),
                                 m_awayInterval.load(std::memory_order_relaxed))
                      : 0);
    }
    // The camera went away or came back: EC_DEVICE_LOST to the filter's graph (0 away, 1 back).
    void CameraPresenceChanged(bool present) override;
    kvcam::CCameraDevice* Camera() const { return m_pCamera; }

    // IAMVideoProcAmp and IAMCameraControl work on the camera (the filter forwards here).
    HRESULT ProcAmpGetRange(LONG property, LONG* pMin, LONG* pMax, LONG* pSteppingDelta,
                            LONG* pDefault, LONG* pCapsFlags) override;
    HRESULT ProcAmpSet(LONG property, LONG value, LONG flags) override;
    HRESULT ProcAmpGet(LONG property, LONG* pValue, LONG* pFlags) override;
    HRESULT CameraGetRange(LONG property, LONG* pMin, LONG* pMax, LONG* pSteppingDelta,
                           LONG* pDefault, LONG* pCapsFlags) override;
    HRESULT CameraSet(LONG property, LONG value, LONG flags) override;
    HRESULT CameraGet(LONG property, LONG* pValue, LONG* pFlags) override;

protected:
    // Worker thread.
    HRESULT OnThreadCreate() override;
    HRESULT OnThreadDestroy() override;
    HRESULT OnThreadStartPlay() override;
    HRESULT DoBufferProcessingLoop() override;
    HRESULT FillBuffer(IMediaSample* pSample) override;

    // FrameShapeChange (a streaming thread of the slot): a frame the camera now makes in
    // another size or format goes downstream in a type of its own when downstream accepts it
    // and it fits; one of the size this pin streamed at before a change it asked for is skipped.
    kvcam::GrabResult AcceptShape(int width, int height, kvcam::FrameFormat pixels,
                                  long sampleSize, kvcam::FrameLayout* layout) override;

private:
    // SetFormat on a pin that is not connected: the output format and the selected entry.
    HRESULT ApplyMediaType(const AM_MEDIA_TYPE& mt);
    // The output format asked of the camera for the next connection is gray.
    bool IsMono() const { return m_pCamera->IsMono(); }
    // The sensor, not the output: it orders the all-formats capabilities.
    bool IsMonoCamera() const { return m_pCamera->Capability().monoSensor != 0; }
    // The output size of each resolution entry.
    std::vector<kvcam::CaptureFormats::EntrySize> EntrySizes();
    // The type the pin streams for a proposal (FormatChange.cpp): the proposal's size, format
    // (RGB24, RGB8 with the gray palette, Y800) and orientation, the image size its rows give, the
    // interval given (0: the one in force). E_INVALIDARG / E_UNEXPECTED for what no frame is.
    HRESULT ConnectionTypeFor(const AM_MEDIA_TYPE& proposal, int64_t interval, CMediaType* out);
    // The camera's output format and selected entry, and the worker's layout, from a type the
    // pin streams (state lock held).
    void CommitToCamera(const CMediaType& type);
    // SetFormat and SetOutputFormat on a connected pin (FormatChange.cpp): stopped, with the
    // downstream filter stopped too, the type is proposed downstream and the pin reconnects;
    // paused or running, a change downstream accepts that fits the buffers goes with the next
    // sample (a size change only while no other stream of the camera runs:
    // VFW_E_TYPE_NOT_ACCEPTED); otherwise VFW_E_NOT_STOPPED. A refusal leaves pins and camera
    // as they were.
    HRESULT ChangeConnectedFormat(const CMediaType& wanted, int64_t interval);
    HRESULT ChangeWhileStreaming(const CMediaType& wanted, const CMediaType& target,
                                 int64_t interval);
    HRESULT Reconnect(const CMediaType& wanted, const CMediaType& current, int64_t interval,
                      IPin* peer);
    // The type the connection streams now, or the one a change carries with the next sample.
    CMediaType TargetType();
    // The fixed rate this pin is paced at: its own (SetFormat's) or the camera's (the command
    // channel's), whichever was set last; 0 while free.
    int64_t PaceInterval();
    void SetOwnInterval(int64_t interval);
    // A type built from the table carries the pin's fixed rate.
    void ApplyRate(CMediaType* type);
    // The fixed interval SetFormat's type asks for (0: the rate free); false when outside the
    // capabilities' range.
    bool RequestedInterval(const AM_MEDIA_TYPE& mt, int64_t* interval);
    // The stream's start at the camera's distributor: joins it at the first start (S_OK, or
    // its refusal), starts the camera again at later ones when streaming alone (S_OK, or
    // E_FAIL when it would not start); E_POINTER without a camera.
    HRESULT StartCapture();
    // The stream time a sample filled now ends at (0 without a clock); false when the stream
    // has no start yet (not run since the pin was activated, or before the start time), so
    // the sample goes untimed. The clock (null: none) and the start time are the filter's, as
    // one ClockReference gave them.
    bool SampleEndTime(IReferenceClock* clock, REFERENCE_TIME startTime, REFERENCE_TIME* end);

    CSource* const m_pKvFilter;  // the owning filter (its state lock, clock and graph)
    CLSID m_filterClsid;
    kvcam::CCameraDevice* m_pCamera = nullptr;  // shared, owned by the slot table
    kvcam::CFrameDistributor* m_frames = nullptr;  // the camera's, with m_pCamera
    // What the capabilities list and which gray form is in force (the slot's mode, read when
    // the filter is made); guarded by the filter state lock.
    kvcam::CaptureFormats m_formats;
    CCritSec m_cameraLock;
    std::atomic<LONG> m_framesDelivered{0};
    std::atomic<LONG> m_captureState{2};  // 2 until the camera has once started, then 0
    std::atomic<bool> m_hasRun{false};    // Run since the last activation

    // The connection type's row layout, for the worker thread: SetFormat may replace the
    // connection type while it streams, so the worker reads this copy, never m_mt. With it, the
    // type a change asked for while streaming, taken by the worker at its next sample (the last
    // request wins), and the pin's own fixed rate.
    CCritSec m_layoutLock;
    kvcam::FrameLayout m_layout = {};
    // The request stays pending (what GetFormat and a later request compare with) until a
    // sample carrying it goes; each request has a serial, and the worker takes each one once.
    CMediaType m_pending;
    bool m_pendingValid = false;
    uint64_t m_pendingSerial = 0;
    uint64_t m_pendingTaken = 0;
    kvcam::FixedRate m_ownRate;

    // Rows re-laid out for the connection type when the SDK's own layout differs (worker
    // thread only).
    kvcam::FrameScratch m_scratch;

    // The time slots of a fixed rate (restarted at activation and at each Run).
    kvcam::CFixedRatePacer m_pacer;

    // The pin's place among the streams of its camera (worker thread only).
    kvcam::CFrameStream m_stream;
    // A camera that went away (worker thread writes, IAMDroppedFrames reads): the losses seen
    // since the stream joined, when it joined, the frames missed in the gaps closed and in the
    // gap now.
    uint32_t m_lossesSeen = 0;
    ULONGLONG m_joinedAt = 0;
    std::atomic<LONG> m_missedAway{0};
    std::atomic<ULONGLONG> m_awaySince{0};  // 0 unless the stream is in a gap
    std::atomic<int64_t> m_awayInterval{0};
    // Frames of interval (100 ns units) between two ticks.
    static LONG FramesIn(ULONGLONG start, ULONGLONG end, int64_t interval);
    // A gap of the stream begins (once per gap) or ends, at its rate for layout.
    void GapBegins(const kvcam::FrameLayout& layout);
    void GapEnds(ULONGLONG end);
    // The type of a frame whose shape changed, accepted by downstream for the sample being
    // filled (worker thread only).
    CMediaType m_adopted;
    bool m_adoptedValid = false;
    uint64_t m_adoptedSerial = 0;  // the request m_adopted came from; 0: a frame's own shape
    // A requested change was taken: frames of the size streamed before it are skipped until
    // the first one in the new type (worker thread only).
    bool m_staleValid = false;
    int m_staleWidth = 0;
    int m_staleHeight = 0;
    ULONGLONG m_staleUntil = 0;
};

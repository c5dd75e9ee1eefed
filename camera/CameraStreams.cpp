// The camera's side of its streams: which size and output format it streams at while streams
// of the slot are joined, starting and stopping it, and size changes while it streams.
#include "camera/CameraDevice.h"

#include "sdk/CameraSdkApi.h"

#include <vfwmsgs.h>

namespace kvcam {

bool CCameraDevice::PlayLocked()
{
    // The camera plays at the size the streams stream at.
    ResolutionRecord active = {};
    g_cameraSdk.CameraGetImageResolution(m_hCamera, &active);
    const bool same = active.index == m_streamRecord.index &&
                      GetOutputWidth(active) == m_streamWidth &&
                      GetOutputHeight(active) == m_streamHeight;
    if (!same) {
        ResolutionRecord wanted = m_streamRecord;  // the SDK takes a non-const record
        g_cameraSdk.CameraSetImageResolution(m_hCamera, &wanted);
    }
    return g_cameraSdk.CameraPlay(m_hCamera) == SdkStatusOk;
}

// The camera streams colour while any joined stream is colour: every gray stream can be made
// from it, never a colour one from gray. With no stream joined it has the format asked for.
void CCameraDevice::FollowStreamsLocked()
{
    const bool mono = m_streams > 0 ? m_colourStreams == 0 : m_isMono == 1;
    if (mono != m_cameraMono)
        SwitchFormatLocked(mono);
}

void CCameraDevice::SwitchFormatLocked(bool mono)
{
    CriticalSectionLock hold(m_ispLock);  // not in the middle of a frame's conversion
    g_cameraSdk.CameraSetIspOutFormat(m_hCamera, IspFormatOf(mono));
    m_cameraMono = mono;
}

HRESULT CCameraDevice::JoinStream(int width, int height, bool gray)
{
    bool away = false;
    HRESULT hr = S_OK;
    {
        CriticalSectionLock lock(m_lock);
        hr = JoinLocked(width, height, gray, &away);
    }
    if (away)
        Tell(false);
    return hr;
}

HRESULT CCameraDevice::JoinLocked(int width, int height, bool gray, bool* away)
{
    if (Presence() == CameraPresence::Changed)
        return E_FAIL;  // its streams end first
    if (m_streams == 0) {
        g_cameraSdk.CameraRstTimeStamp(m_hCamera);
        // The camera streams at the first stream's size, whatever another filter of the slot
        // has selected since this one connected.
        if (CurrentWidthLocked() != width || CurrentHeightLocked() != height)
            SelectLocked(width, height);
        m_streamRecord = m_resolutionTable[m_currentResolution];
        m_streamWidth = width;
        m_streamHeight = height;
        m_streams = 1;
        m_colourStreams = gray ? 0 : 1;
        FollowStreamsLocked();
        m_lastFrameAt.store(GetTickCount64(), std::memory_order_relaxed);
        if (!PlayLocked()) {
            int mode = 0;
            if (Presence() == CameraPresence::Away ||
                g_cameraSdk.CameraGetTriggerMode(Handle(), &mode) != SdkStatusOk) {
                // A camera that is away plays for the stream when it is back.
                *away = MarkAwayLocked();
                return S_OK;
            }
            m_streams = m_colourStreams = 0;
            m_streamWidth = m_streamHeight = 0;
            return E_FAIL;
        }
        return S_OK;
    }
    if (width != m_streamWidth || height != m_streamHeight)
        return VFW_E_TYPE_NOT_ACCEPTED;  // other streams have the camera at another size
    ++m_streams;
    m_colourStreams += gray ? 0 : 1;
    FollowStreamsLocked();
    return S_OK;
}

void CCameraDevice::LeaveStream(bool gray)
{
    CriticalSectionLock lock(m_lock);
    if (m_streams == 0) {
        g_cameraSdk.CameraStop(m_hCamera);  // a start that failed
        return;
    }
    --m_streams;
    m_colourStreams -= gray || m_colourStreams == 0 ? 0 : 1;
    if (m_streams == 0) {
        g_cameraSdk.CameraStop(m_hCamera);
        m_colourStreams = 0;
        m_streamWidth = m_streamHeight = 0;
        if (Presence() == CameraPresence::Changed)
            m_presence.store(CameraPresence::Present, std::memory_order_release);
    }
    FollowStreamsLocked();
}

bool CCameraDevice::Replay()
{
    CriticalSectionLock lock(m_lock);
    return m_streams > 0 && PlayLocked();
}

void CCameraDevice::StopUnlessStreaming()
{
    // Under the lock, so no stream joins (and plays the camera) between the look and the stop.
    CriticalSectionLock lock(m_lock);
    if (m_streams == 0)
        g_cameraSdk.CameraStop(m_hCamera);
}

int CCameraDevice::StreamCount()
{
    CriticalSectionLock lock(m_lock);
    return m_streams;
}

void CCameraDevice::StreamSize(int* width, int* height)
{
    CriticalSectionLock lock(m_lock);
    *width = m_streamWidth;
    *height = m_streamHeight;
}

void CCameraDevice::StreamSizeChanged(int width, int height)
{
    CriticalSectionLock lock(m_lock);
    if (m_streams == 0)
        return;
    m_streamWidth = width;
    m_streamHeight = height;
    g_cameraSdk.CameraGetImageResolution(m_hCamera, &m_streamRecord);
}

int CCameraDevice::ChangeStreamSize(int width, int height)
{
    CriticalSectionLock lock(m_lock);
    const CameraSelection before = {m_resolutionTable[m_resolutionCount - 1], m_currentResolution,
                                    m_isMono};
    SelectLocked(width, height);
    ResolutionRecord record = m_resolutionTable[m_currentResolution];
    const int status = g_cameraSdk.CameraSetImageResolution(m_hCamera, &record);
    if (status != SdkStatusOk) {
        m_resolutionTable[m_resolutionCount - 1] = before.lastEntry;
        m_currentResolution = before.current;
        return status;
    }
    if (m_streams > 0) {
        m_streamRecord = record;
        m_streamWidth = width;
        m_streamHeight = height;
    }
    return status;
}

ResolutionRecord CCameraDevice::CameraResolution()
{
    ResolutionRecord r = {};
    g_cameraSdk.CameraGetImageResolution(m_hCamera, &r);
    return r;
}

void CCameraDevice::SetCameraResolution(const ResolutionRecord& record)
{
    CriticalSectionLock lock(m_lock);
    ResolutionRecord r = record;
    g_cameraSdk.CameraSetImageResolution(m_hCamera, &r);
    if (m_streams > 0) {
        m_streamRecord = record;
        m_streamWidth = GetOutputWidth(record);
        m_streamHeight = GetOutputHeight(record);
    }
}

}  // namespace kvcam

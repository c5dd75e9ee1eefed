// preview: the camera's live picture in a window of kvcap's own, drawn from the samples the
// sample grabber hands over, with the frame number and rate in its title and the camera
// settings page on a key or the menu. Closing the window ends the command.
#include "tools/kvcap/CaptureGraph.h"
#include "tools/kvcap/Kvcap.h"
#include "tools/kvcap/PropertyFrame.h"

#include <stdio.h>
#include <stdlib.h>

#include <deque>
#include <utility>
#include <vector>

namespace kvcap {

namespace {

constexpr const char* kWindowClass = "KvcapPreview";
constexpr UINT_PTR kRefreshTimer = 1;
// About 30 refreshes a second. With a faster camera, only the newest frame at each refresh is
// drawn, while the frame number still counts them all.
constexpr UINT kRefreshMs = 33;
constexpr UINT kMenuSettings = 100;
constexpr UINT kMenuClose = 101;

// The window and what it draws. Everything runs on the thread that made the window, the
// property frame's modal loop included; the sink is the only thing shared with the stream.
class PreviewWindow {
public:
    // Keeps references only, so the camera, graph, breaks and gaps must outlive the window. The
    // bitmap header is filled once from the graph's format and then used for each paint.
    PreviewWindow(Camera& camera, CaptureGraph& graph, double seconds, const ConsoleBreak& breaks,
                  CameraGaps& gaps)
        : m_camera(camera), m_graph(graph), m_seconds(seconds), m_breaks(breaks), m_gaps(gaps)
    {
        const VideoFormat& f = graph.format;
        // BITMAPINFO declares a single colour entry; 40 + 256 * 4 = 1064 bytes leave room for the
        // whole palette.
        m_info.resize(sizeof(BITMAPINFOHEADER) + 256 * sizeof(RGBQUAD));
        BITMAPINFO* bmi = Info();
        bmi->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        bmi->bmiHeader.biWidth = f.width;
        bmi->bmiHeader.biHeight = f.height;  // bottom-up when positive, as the samples are
        bmi->bmiHeader.biPlanes = 1;
        bmi->bmiHeader.biBitCount = static_cast<WORD>(f.bits);
        bmi->bmiHeader.biCompression = BI_RGB;
        bmi->bmiHeader.biSizeImage = static_cast<DWORD>(f.ImageBytes());
        // An 8-bit pixel is an index into the palette, which starts zeroed; without the gray ramp
        // the picture would be all black.
        if (f.bits == 8) {
            bmi->bmiHeader.biClrUsed = 256;
            for (int i = 0; i < 256; ++i) {
                bmi->bmiColors[i].rgbBlue = bmi->bmiColors[i].rgbGreen =
                    bmi->bmiColors[i].rgbRed = static_cast<BYTE>(i);
            }
        }
    }
    // Covers leaving by an exception while the window is open. After a normal close, WM_DESTROY
    // has already cleared m_window.
    ~PreviewWindow()
    {
        if (m_window)
            DestroyWindow(m_window);
    }
    PreviewWindow(const PreviewWindow&) = delete;
    PreviewWindow& operator=(const PreviewWindow&) = delete;

    void Create()
    {
        WNDCLASSEXA wc = {};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = WindowProc;
        wc.hInstance = GetModuleHandleA(nullptr);
        wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
        wc.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
        wc.lpszClassName = kWindowClass;
        RegisterClassExA(&wc);  // a second preview in this process finds it registered

        // The popup belongs to the bar once appended, and the bar to the window once that is
        // created, so destroying the window frees both. Only a failed creation leaves the bar to
        // be destroyed here.
        HMENU menu = CreateMenu();
        HMENU camera = CreatePopupMenu();
        AppendMenuA(camera, MF_STRING, kMenuSettings, "Camera &settings...\tS");
        AppendMenuA(camera, MF_SEPARATOR, 0, nullptr);
        AppendMenuA(camera, MF_STRING, kMenuClose, "&Close\tEsc");
        AppendMenuA(menu, MF_POPUP, reinterpret_cast<UINT_PTR>(camera), "&Camera");

        // The picture at its own size where the screen has room, else scaled down to fit.
        const VideoFormat& f = m_graph.format;
        const int height = f.height < 0 ? -f.height : f.height;
        // These values stay in use if the work area cannot be read.
        RECT work = {0, 0, 1024, 768};
        SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0);
        const double room = 0.9;
        double scale = 1.0;
        // A 2592 x 1944 frame on a 1920 x 1040 work area gives sx = 0.67 and sy = 0.48; the
        // smaller wins and the picture becomes about 1248 x 936. Starting from 1.0 means a small
        // picture is never enlarged.
        const double sx = room * (work.right - work.left) / f.width;
        const double sy = room * (work.bottom - work.top) / height;
        scale = sx < scale ? sx : scale;
        scale = sy < scale ? sy : scale;
        RECT r = {0, 0, static_cast<LONG>(f.width * scale), static_cast<LONG>(height * scale)};
        const DWORD style = WS_OVERLAPPEDWINDOW | WS_VISIBLE;
        // r is the client area and grows by the borders, title and menu bar. Its left and top turn
        // negative, hence the differences below.
        AdjustWindowRect(&r, style, TRUE);
        m_window = CreateWindowExA(0, kWindowClass, Title().c_str(), style, CW_USEDEFAULT,
                                   CW_USEDEFAULT, r.right - r.left, r.bottom - r.top, nullptr,
                                   menu, GetModuleHandleA(nullptr), this);
        if (!m_window) {
            DestroyMenu(menu);
            throw Failure("cannot open the preview window: " +
                          HrText(HRESULT_FROM_WIN32(GetLastError())));
        }
        // This timer drives the preview: new frames, the title, graph events and the time limit
        // are all handled in Refresh. Timer messages arrive only through the message loop, so
        // m_started is set before the first one.
        SetTimer(m_window, kRefreshTimer, kRefreshMs, nullptr);
        m_started = Now();
    }

    // False before Create and again after WM_DESTROY; the loop in CmdPreview runs on it.
    bool Open() const { return m_window != nullptr; }
    HRESULT StreamError() const { return m_streamError; }
    // The stream ended as the camera came back unable to stream as before.
    bool CameraChanged() const { return m_cameraChanged; }
    bool TimeUp() const { return m_timeUp; }
    const std::string& SizeNow() const { return m_sizeNow; }

private:
    BITMAPINFO* Info() { return reinterpret_cast<BITMAPINFO*>(m_info.data()); }

    std::string Title() const
    {
        const VideoFormat& f = m_graph.format;
        std::string name = m_camera.name.empty() ? m_camera.slot.name : m_camera.name;
        char text[256];
        // Tested first, so an absence shows even if no frame has arrived yet.
        if (m_gaps.Away()) {
            snprintf(text, sizeof text, "%s - %s - %s - frame %u - camera away %.1f s",
                     m_camera.slot.shortName.c_str(), name.c_str(), f.Describe().c_str(),
                     m_stats.frames, m_gaps.AwayFor(Now()));
        } else if (m_stats.frames == 0) {
            snprintf(text, sizeof text, "%s - %s - %s - waiting for the first frame",
                     m_camera.slot.shortName.c_str(), name.c_str(), f.Describe().c_str());
        } else {
            double fps = 0.0;
            char rate[32] = "";
            if (RecentRate(&fps))
                snprintf(rate, sizeof rate, " - %.1f fps", fps);
            snprintf(text, sizeof text, "%s - %s - %s - frame %u%s", m_camera.slot.shortName.c_str(),
                     name.c_str(), f.Describe().c_str(), m_stats.frames, rate);
        }
        return text;
    }

    // The rate of the frames of about the last second, so that a change of the camera's rate
    // shows at once: from the newest arrival a second or more before the last one.
    bool RecentRate(double* fps) const
    {
        if (m_arrivals.size() < 2)
            return false;
        // Each entry carries the sink's running frame count, so frames that came between two
        // refreshes are included. From (0 s, frame 10) to (1.2 s, frame 46) it is 36 / 1.2 = 30
        // fps.
        const auto& last = m_arrivals.back();
        const auto& from = m_arrivals.front();
        const double span = Seconds(last.first - from.first);
        // Too short a span gives no rate, which also keeps zero out of the division.
        if (!(span >= 0.25))
            return false;
        *fps = static_cast<double>(last.second - from.second) / span;
        return true;
    }

    // One timer tick: takes over a new frame if there is one, updates the title, handles the
    // graph's events and decides whether the preview ends. DestroyWindow runs WM_DESTROY before it
    // returns and clears m_window, so nothing after it may use the window.
    void Refresh()
    {
        FrameStats stats = m_graph.sink->Stats();
        // An unchanged count means no new frame, which saves fetching and drawing the same picture
        // again.
        if (stats.frames != m_stats.frames) {
            m_arrivals.emplace_back(stats.lastTick, stats.frames);
            // Drops the oldest entry while the next one is still at least a second old. With
            // arrivals at 0, 0.5, 1.1 and 1.6 s, the entry at 0 goes and 0.5 becomes the start.
            // Two entries are always kept, so a slow camera still gets a rate.
            while (m_arrivals.size() > 2 && Seconds(stats.lastTick - m_arrivals[1].first) >= 1.0)
                m_arrivals.pop_front();
            m_stats = stats;
            m_frame = m_graph.sink->LastFrame();
            InvalidateRect(m_window, nullptr, FALSE);
        }
        // The title says the rate over the last stretch, a few times a second.
        const LONGLONG now = Now();
        if (Seconds(now - m_titleAt) >= 0.25) {
            m_titleAt = now;
            SetWindowTextA(m_window, Title().c_str());
        }
        long code = 0;
        std::vector<std::string> lines;
        HRESULT error = TakeGraphEvents(m_graph.events.Get(), &code, &m_gaps, stats.frames, &lines);
        for (const std::string& line : lines)
            printf("%s\n", line.c_str());
        fflush(stdout);
        m_gaps.Track();
        // An error is handled before the time limit, so a stream that fails on the last tick is
        // still reported as failed.
        if (FAILED(error)) {
            m_streamError = error;
            // An error while the camera is away, or back without having delivered a frame, is put
            // down to the camera. CmdPreview then reports the change and the new size instead of
            // the bare error code.
            m_cameraChanged = m_gaps.Away() || m_gaps.BackWithoutFrame(stats.frames);
            if (m_cameraChanged)
                m_sizeNow = CameraSizeNow(m_camera);
            DestroyWindow(m_window);
        } else if ((m_seconds > 0 && Seconds(now - m_started) >= m_seconds) || m_breaks.Pressed()) {
            m_timeUp = true;
            DestroyWindow(m_window);
        }
    }

    void Paint()
    {
        // BeginPaint also marks the window as painted; without it Windows would keep sending
        // WM_PAINT.
        PAINTSTRUCT ps;
        HDC dc = BeginPaint(m_window, &ps);
        RECT client;
        GetClientRect(m_window, &client);
        const VideoFormat& f = m_graph.format;
        const int height = f.height < 0 ? -f.height : f.height;
        // StretchDIBits reads as many bytes as the header describes, so a shorter buffer must not
        // reach it. Before the first frame m_frame is empty and the text is drawn.
        if (m_frame.size() >= f.ImageBytes()) {
            SetStretchBltMode(dc, COLORONCOLOR);
            // The height is passed as a positive number; the sign in the header tells which row
            // comes first. The picture fills the client area, so resizing the window can change
            // its proportions.
            StretchDIBits(dc, 0, 0, client.right, client.bottom, 0, 0, f.width, height,
                          m_frame.data(), Info(), DIB_RGB_COLORS, SRCCOPY);
        } else {
            FillRect(dc, &client, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
            SetTextColor(dc, RGB(255, 255, 255));
            SetBkMode(dc, TRANSPARENT);
            DrawTextA(dc, "waiting for the first frame", -1, &client,
                      DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        }
        EndPaint(m_window, &ps);
    }

    void ShowSettings()
    {
        // The page closes its frame and opens the SDK's settings window on this thread; the
        // window stays while the preview runs, and goes with the camera.
        try {
            // The failure is shown here because this runs inside the window procedure, and an
            // exception must not pass through the system's code that called it.
            ShowPropertyFrame(m_camera, PageChoice::Camera, m_window);
        } catch (const Failure& f) {
            MessageBoxA(m_window, f.what(), "kvcap preview", MB_OK | MB_ICONERROR);
        }
    }

    static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        // WM_NCCREATE brings the pointer given to CreateWindowExA, stored here for all later
        // messages. It then goes on to the default case, whose result lets the creation continue.
        if (message == WM_NCCREATE) {
            const CREATESTRUCTA* cs = reinterpret_cast<const CREATESTRUCTA*>(lParam);
            SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
        }
        PreviewWindow* self =
            reinterpret_cast<PreviewWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
        // Some messages arrive before WM_NCCREATE and others after WM_DESTROY has cleared the
        // pointer; neither may touch the object.
        if (!self)
            return DefWindowProcA(window, message, wParam, lParam);
        switch (message) {
        case WM_TIMER:
            if (wParam == kRefreshTimer)
                self->Refresh();
            return 0;
        case WM_PAINT:
            self->Paint();
            return 0;
        case WM_ERASEBKGND:
            return 1;  // the picture covers the whole client area
        case WM_KEYDOWN:
            if (wParam == 'S')
                self->ShowSettings();
            else if (wParam == VK_ESCAPE)
                DestroyWindow(window);
            return 0;
        case WM_COMMAND:
            if (LOWORD(wParam) == kMenuSettings)
                self->ShowSettings();
            else if (LOWORD(wParam) == kMenuClose)
                DestroyWindow(window);
            return 0;
        // Every way of closing ends here, so the callers of DestroyWindow need not clear m_window
        // themselves.
        case WM_DESTROY:
            KillTimer(window, kRefreshTimer);
            SetWindowLongPtrA(window, GWLP_USERDATA, 0);
            self->m_window = nullptr;
            return 0;
        // Includes WM_CLOSE from the close button, for which the default is to destroy the window.
        default:
            return DefWindowProcA(window, message, wParam, lParam);
        }
    }

    Camera& m_camera;
    CaptureGraph& m_graph;
    const double m_seconds;  // 0: until closed
    const ConsoleBreak& m_breaks;
    CameraGaps& m_gaps;
    bool m_cameraChanged = false;
    std::string m_sizeNow;  // what the camera came back as
    std::vector<BYTE> m_info;  // BITMAPINFO with room for the gray palette
    HWND m_window = nullptr;
    // As of the last refresh that found a new frame; the title is made from it.
    FrameStats m_stats;
    std::deque<std::pair<LONGLONG, unsigned>> m_arrivals;  // (arrival tick, frames) of the last second
    std::vector<BYTE> m_frame;
    LONGLONG m_started = 0;
    LONGLONG m_titleAt = 0;
    HRESULT m_streamError = S_OK;
    bool m_timeUp = false;
};

}  // namespace

// The command line is parsed in full before the camera is opened, so a wrong option fails without
// touching the camera. Then the format is selected, the settings are applied and the graph is
// built and started; the window comes last and its message loop runs until it closes.
int CmdPreview(const Options& opt)
{
    opt.ExpectPositional(1, "SLOT");
    Slot slot = ParseSlot(opt.Positional()[0]);
    CaptureRequest request;
    ParseStreamFormat("preview", opt, &request);
    // Without the option the value is 0, which Refresh takes as no limit.
    const double seconds = opt.Has("seconds") ? ParseSeconds("preview", opt) : 0;
    request.keepLast = true;

    for (const std::string& s : opt.GetAll("set"))
        request.settings.push_back(ParseSetting(s));

    Camera camera = OpenCamera(slot);
    SelectFormat(camera, request);
    std::string taken;
    for (const Setting& s : request.settings)
        taken += (taken.empty() ? "" : ", ") + ApplySetting(camera, s);
    std::unique_ptr<CaptureGraph> g = BuildGraph(camera, request, SinkKind::NullRenderer);
    HRESULT hr = StartGraph(*g);
    if (FAILED(hr))
        throw Failure("the camera of " + slot.Label() + " did not start: " + HrText(hr));
    g->sink->Open(HasClock(g->graph.Get()));

    ConsoleBreak breaks;
    CameraGaps gaps(camera, Now());
    // Declared last and so destroyed first, while everything it refers to still exists.
    PreviewWindow window(camera, *g, seconds, breaks, gaps);
    window.Create();
    printf("preview %s: camera \"%s\", %s; S or the Camera menu opens the camera settings, "
           "closing the window ends the preview\n",
           slot.Label().c_str(), camera.name.c_str(), g->format.Describe().c_str());
    if (!taken.empty())
        printf("  set:     %s\n", taken.c_str());
    fflush(stdout);
    while (window.Open()) {
        // Waits for a message, but no longer than 100 ms, so that the loop condition is checked
        // again even when nothing arrives.
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 100, QS_ALLINPUT);
        PumpMessages();
    }
    g->sink->Close();
    // Taken before Stop, so the time the graph needs to shut down does not count in the summary of
    // the gaps.
    const LONGLONG endedAt = Now();
    g->run->Stop();
    breaks.End();
    // Asked before the stream error, because Refresh sets both in this case and the general
    // message would hide the useful one.
    if (window.CameraChanged())
        throw Failure("the camera of " + slot.Label() + " " + ChangedText(g->format, window.SizeNow()) +
                      ": the preview ended (preview again to see it as it is now)");
    if (FAILED(window.StreamError()))
        throw Failure("the stream of " + slot.Label() + " stopped with an error: " +
                      HrText(window.StreamError()));
    // Read again from the sink, as frames may have come in after the window's last refresh.
    FrameStats stats = g->sink->Stats();
    double fps = 0.0;
    printf("preview %s: %u frames", slot.Label().c_str(), stats.frames);
    if (stats.Rate(&fps))
        printf(" (%.2f fps)", fps);
    if (!gaps.Gaps().empty())
        printf("; gaps: %s", gaps.Summary(endedAt).c_str());
    printf("\n");
    // Any gap changes the exit code, even if the camera came back and the preview ended normally.
    return gaps.Gaps().empty() ? ExitOk : ExitGap;
}

}  // namespace kvcap

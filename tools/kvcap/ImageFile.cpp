/*
 * Turns one captured frame in memory into a PNG or BMP file. Both savers start with CheckFrame,
 * build the complete file contents in memory and pass them to WriteFileBytes, which writes a
 * pending file and then moves it to the requested name. An encoding failure therefore comes before
 * the disk is touched. The PNG route goes through WIC, so the calling thread must have COM
 * initialized; the BMP route lays out its headers, palette and rows by hand.
 */
#include "tools/kvcap/ImageFile.h"

#include "tools/kvcap/Kvcap.h"
#include "tools/kvcap/OutputPath.h"

#include <wincodec.h>

#include <string.h>

namespace kvcap {

namespace {

// Closes the handle when the scope ends, also when an exception leaves it. Copying is deleted
// because two copies would close the same handle twice.
class FileHandle {
public:
    explicit FileHandle(HANDLE h) : m_h(h) {}
    ~FileHandle()
    {
        if (m_h != INVALID_HANDLE_VALUE)
            CloseHandle(m_h);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    HANDLE Get() const { return m_h; }

private:
    HANDLE m_h;
};

void WriteFileBytes(const std::string& path, const void* data, size_t size)
{
    const std::string pending = PendingPath(path);
    // WriteAll sets this only on failure, so it carries the outcome out of the handle's scope and
    // the return value can be ignored. The scope must end first: the file is opened with no
    // sharing, so deleting or moving it would fail while the handle is open.
    DWORD error = ERROR_SUCCESS;
    {
        FileHandle file(CreateFileA(pending.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr));
        if (file.Get() == INVALID_HANDLE_VALUE)
            throw Failure("cannot write " + path + ": " + FileErrorReason(path, GetLastError()));
        WriteAll(file.Get(), data, size, &error);
    }
    if (error != ERROR_SUCCESS) {
        DeleteFileA(pending.c_str());
        throw Failure("cannot write " + path + ": " + FileErrorReason(path, error));
    }
    CommitFile(pending, path);
}

// The savers index the frame with no further bounds checks and rely on this one. A negative height
// passes, since it only marks top-down rows; bytes beyond ImageBytes() are ignored.
void CheckFrame(const VideoFormat& format, const std::vector<BYTE>& frame)
{
    if (!format.valid || (format.bits != 24 && format.bits != 8) || format.width <= 0 ||
        format.height == 0 || frame.size() < format.ImageBytes())
        throw Failure("no frame to save in " + format.Describe());
}

}  // namespace

void SavePng(const std::string& path, const VideoFormat& format, const std::vector<BYTE>& frame)
{
    CheckFrame(format, frame);
    const UINT width = static_cast<UINT>(format.width);
    const UINT height = static_cast<UINT>(format.height < 0 ? -format.height : format.height);
    const UINT stride = static_cast<UINT>(format.Stride());
    const bool bottomUp = format.height > 0;

    ComPtr<IStream> stream;
    // TRUE makes the stream free its memory block on release, so the HGLOBAL fetched below is
    // never freed here.
    Check(CreateStreamOnHGlobal(nullptr, TRUE, &stream), "cannot make the PNG stream");
    ComPtr<IWICBitmapEncoder> encoder;
    Check(CoCreateInstance(CLSID_WICPngEncoder, nullptr, CLSCTX_INPROC_SERVER,
                           IID_PPV_ARGS(&encoder)),
          "cannot create the PNG encoder");
    Check(encoder->Initialize(stream.Get(), WICBitmapEncoderNoCache), "cannot start the PNG");
    ComPtr<IWICBitmapFrameEncode> image;
    Check(encoder->CreateNewFrame(&image, nullptr), "cannot add the PNG frame");
    Check(image->Initialize(nullptr), "cannot start the PNG frame");
    Check(image->SetSize(width, height), "cannot size the PNG frame");
    const GUID wanted = format.bits == 8 ? GUID_WICPixelFormat8bppGray : GUID_WICPixelFormat24bppBGR;
    // SetPixelFormat may replace the value with the nearest format the encoder supports and still
    // succeed. Without the comparison, the rows could be encoded with the wrong layout.
    GUID pixel = wanted;
    Check(image->SetPixelFormat(&pixel), "cannot set the PNG pixel format");
    if (!IsEqualGUID(pixel, wanted))
        throw Failure("the PNG encoder does not take " + format.Describe() + " pixels");
    // PNG rows run top-down; a DIB with a positive height stores the bottom row first.
    std::vector<BYTE> topDown(static_cast<size_t>(stride) * height);
    for (UINT y = 0; y < height; ++y) {
        // For 480 bottom-up rows, y = 0 reads row 479 and y = 479 reads row 0.
        UINT source = bottomUp ? height - 1 - y : y;
        memcpy(&topDown[static_cast<size_t>(y) * stride], &frame[static_cast<size_t>(source) * stride],
               stride);
    }
    Check(image->WritePixels(height, stride, static_cast<UINT>(topDown.size()), topDown.data()),
          "cannot encode the PNG pixels");
    // The frame has to be committed before the encoder, and the stream holds a complete PNG only
    // after both.
    Check(image->Commit(), "cannot finish the PNG frame");
    Check(encoder->Commit(), "cannot finish the PNG");

    HGLOBAL memory = nullptr;
    Check(GetHGlobalFromStream(stream.Get(), &memory), "cannot read the PNG stream");
    // The size comes from the stream, as the memory block behind it can be larger than the PNG.
    STATSTG stat = {};
    Check(stream->Stat(&stat, STATFLAG_NONAME), "cannot size the PNG stream");
    const void* bytes = GlobalLock(memory);
    if (!bytes)
        throw Failure("cannot read the PNG stream");
    try {
        WriteFileBytes(path, bytes, static_cast<size_t>(stat.cbSize.QuadPart));
    } catch (...) {
        GlobalUnlock(memory);
        throw;
    }
    GlobalUnlock(memory);
}

void SaveBmp(const std::string& path, const VideoFormat& format, const std::vector<BYTE>& frame)
{
    CheckFrame(format, frame);
    // 256 entries of 4 bytes make 1024 bytes, so the pixels start at 14 + 40 + 1024 = 1078 for
    // 8-bit frames and at 54 for 24-bit ones.
    const DWORD paletteBytes = format.bits == 8 ? 256 * sizeof(RGBQUAD) : 0;
    const DWORD imageBytes = static_cast<DWORD>(format.ImageBytes());
    BITMAPFILEHEADER file = {};
    BITMAPINFOHEADER info = {};
    file.bfType = 0x4D42;  // "BM"
    file.bfOffBits = sizeof file + sizeof info + paletteBytes;
    file.bfSize = file.bfOffBits + imageBytes;
    info.biSize = sizeof info;
    info.biWidth = format.width;
    // The sign is kept, so the header describes the row order as delivered and the rows are copied
    // without flipping.
    info.biHeight = format.height;
    info.biPlanes = 1;
    info.biBitCount = static_cast<WORD>(format.bits);
    info.biCompression = BI_RGB;
    info.biSizeImage = imageBytes;
    info.biClrUsed = format.bits == 8 ? 256 : 0;
    std::vector<BYTE> out(file.bfSize);
    memcpy(&out[0], &file, sizeof file);
    memcpy(&out[sizeof file], &info, sizeof info);
    // Entry i is the gray level i, so each pixel byte is its own brightness. For 24-bit frames the
    // loop does not run.
    for (DWORD i = 0; i < paletteBytes / sizeof(RGBQUAD); ++i) {
        RGBQUAD gray = {static_cast<BYTE>(i), static_cast<BYTE>(i), static_cast<BYTE>(i), 0};
        memcpy(&out[sizeof file + sizeof info + i * sizeof gray], &gray, sizeof gray);
    }
    memcpy(&out[file.bfOffBits], frame.data(), imageBytes);
    WriteFileBytes(path, out.data(), out.size());
}

}  // namespace kvcap

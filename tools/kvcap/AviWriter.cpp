/*
 * Writes uncompressed 24-bit or 8-bit frames to an AVI file with an idx1 index. Open writes the
 * headers with zeros where sizes and counts are not known yet and remembers those offsets;
 * WriteFrame appends one chunk and keeps its index entry in memory; Close cuts the file after the
 * last whole frame, adds the index, fills in the zeros and commits the pending file to its final
 * path. m_position mirrors the file pointer, so data has to go through Write or WriteAt.
 */
#include "tools/kvcap/AviWriter.h"

#include "tools/kvcap/Kvcap.h"
#include "tools/kvcap/OutputPath.h"

#include <stdlib.h>
#include <string.h>

namespace kvcap {

namespace {

// The first character lands in the lowest byte, so a little-endian write puts the letters in
// reading order: "RIFF" is 0x46464952.
constexpr uint32_t FourCc(const char (&s)[5])
{
    return static_cast<uint32_t>(static_cast<unsigned char>(s[0])) |
           static_cast<uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}

constexpr uint32_t kAvifHasIndex = 0x10;
constexpr uint32_t kAviifKeyframe = 0x10;
// RIFF sizes are 32-bit; stop well before they wrap.
constexpr uint64_t kMaxFileBytes = 0xFFF00000ull;

// Little-endian record builder for the headers.
class Bytes {
public:
    void U32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            m_data.push_back(static_cast<BYTE>(v >> (8 * i)));
    }
    void U16(uint16_t v)
    {
        m_data.push_back(static_cast<BYTE>(v));
        m_data.push_back(static_cast<BYTE>(v >> 8));
    }
    void Raw(const void* p, size_t n)
    {
        const BYTE* b = static_cast<const BYTE*>(p);
        m_data.insert(m_data.end(), b, b + n);
    }
    // Also serves as the file offset of the next field, because the header starts at offset 0.
    uint32_t Size() const { return static_cast<uint32_t>(m_data.size()); }
    const BYTE* Data() const { return m_data.data(); }

private:
    std::vector<BYTE> m_data;
};

}  // namespace

AviWriter::~AviWriter()
{
    // Close can throw, and an exception must not leave a destructor. A caller that wants to know
    // about a failure has to call Close itself.
    try {
        Close();
    } catch (...) {
    }
}

bool AviWriter::Write(const void* data, size_t size)
{
    DWORD error = ERROR_SUCCESS;
    if (!WriteAll(m_file, data, size, &error)) {
        m_error = "cannot write " + m_path + ": " + FileErrorReason(m_path, error);
        return false;
    }
    // Advances only after a complete write, so after a failure m_position still marks where the
    // failed piece began.
    m_position += size;
    return true;
}

bool AviWriter::WriteAt(uint32_t offset, const void* data, size_t size)
{
    LARGE_INTEGER to, back;
    to.QuadPart = offset;
    back.QuadPart = static_cast<LONGLONG>(m_position);
    // Write adds size to m_position although these bytes replace old ones, so the end position is
    // put back afterwards, on failure too.
    uint64_t keep = m_position;
    bool ok = SetFilePointerEx(m_file, to, nullptr, FILE_BEGIN) && Write(data, size) &&
              SetFilePointerEx(m_file, back, nullptr, FILE_BEGIN);
    m_position = keep;
    return ok;
}

void AviWriter::Open(const std::string& path, const VideoFormat& format, REFERENCE_TIME frameInterval)
{
    if (!format.valid || (format.bits != 24 && format.bits != 8) || format.width <= 0 ||
        format.height == 0)
        throw Failure("cannot write " + format.Describe() + " frames to an AVI file");
    m_path = path;
    m_format = format;
    // A smaller limit than the format's, so that the tests reach it in a second.
    char limit[32] = {};
    DWORD n = GetEnvironmentVariableA("KVCAP_AVI_LIMIT_BYTES", limit, sizeof limit);
    // An unset, overlong or non-numeric value gives 0 and leaves the built-in limit. The variable
    // can lower the limit but not raise it.
    unsigned long long smaller = n > 0 && n < sizeof limit ? strtoull(limit, nullptr, 10) : 0;
    m_maxBytes = smaller > 0 && smaller < kMaxFileBytes ? smaller : kMaxFileBytes;
    m_frameBytes = static_cast<uint32_t>(format.ImageBytes());
    m_pending = PendingPath(path);
    m_file = CreateFileA(m_pending.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
    if (m_file == INVALID_HANDLE_VALUE)
        throw Failure("cannot write " + path + ": " + FileErrorReason(path, GetLastError()));

    const bool gray = format.bits == 8;
    const uint32_t width = static_cast<uint32_t>(format.width);
    const uint32_t height = static_cast<uint32_t>(format.height < 0 ? -format.height : format.height);
    if (frameInterval <= 0)
        frameInterval = 333333;  // 30 frames per second when the type gives no rate

    // Built first because its size is written ahead of it in the header.
    Bytes strf;
    BITMAPINFOHEADER bih = {};
    bih.biSize = sizeof bih;
    bih.biWidth = format.width;
    // Keeps its sign, which tells top-down rows from bottom-up ones; the main header gets the
    // absolute height.
    bih.biHeight = format.height;
    bih.biPlanes = 1;
    bih.biBitCount = static_cast<WORD>(format.bits);
    bih.biCompression = BI_RGB;
    bih.biSizeImage = m_frameBytes;
    bih.biClrUsed = gray ? 256 : 0;
    strf.Raw(&bih, sizeof bih);
    // An 8-bit frame needs a palette; entry i is the grey level i, so pixel values are brightness.
    for (int i = 0; gray && i < 256; ++i) {
        RGBQUAD q = {static_cast<BYTE>(i), static_cast<BYTE>(i), static_cast<BYTE>(i), 0};
        strf.Raw(&q, sizeof q);
    }

    Bytes h;
    h.U32(FourCc("RIFF"));
    m_riffSizeAt = h.Size();
    h.U32(0);
    h.U32(FourCc("AVI "));
    h.U32(FourCc("LIST"));
    const uint32_t hdrlSizeAt = h.Size();
    h.U32(0);
    h.U32(FourCc("hdrl"));
    h.U32(FourCc("avih"));
    h.U32(56);
    // From 100 ns units to microseconds: 333333 becomes 33333.
    h.U32(static_cast<uint32_t>(frameInterval / 10));                       // dwMicroSecPerFrame
    h.U32(static_cast<uint32_t>(m_frameBytes * (10000000.0 / frameInterval)));  // dwMaxBytesPerSec
    h.U32(0);                                                                 // dwPaddingGranularity
    h.U32(kAvifHasIndex);
    m_totalFramesAt = h.Size();
    h.U32(0);  // dwTotalFrames
    h.U32(0);  // dwInitialFrames
    h.U32(1);  // dwStreams
    h.U32(m_frameBytes);
    h.U32(width);
    h.U32(height);
    for (int i = 0; i < 4; ++i)
        h.U32(0);
    h.U32(FourCc("LIST"));
    const uint32_t strlSizeAt = h.Size();
    h.U32(0);
    h.U32(FourCc("strl"));
    h.U32(FourCc("strh"));
    h.U32(56);
    h.U32(FourCc("vids"));
    h.U32(FourCc("DIB "));
    h.U32(0);  // dwFlags
    h.U16(0);  // wPriority
    h.U16(0);  // wLanguage
    h.U32(0);  // dwInitialFrames
    h.U32(static_cast<uint32_t>(frameInterval));  // dwScale / dwRate = seconds per frame
    h.U32(10000000);
    h.U32(0);  // dwStart
    m_lengthAt = h.Size();
    h.U32(0);  // dwLength
    h.U32(m_frameBytes);
    h.U32(0xFFFFFFFF);  // dwQuality: default
    h.U32(0);           // dwSampleSize: one frame per chunk
    h.U16(0);
    h.U16(0);
    h.U16(static_cast<uint16_t>(width));
    h.U16(static_cast<uint16_t>(height));
    h.U32(FourCc("strf"));
    h.U32(strf.Size());
    h.Raw(strf.Data(), strf.Size());
    const uint32_t strlEnd = h.Size();
    h.U32(FourCc("LIST"));
    m_moviSizeAt = h.Size();
    h.U32(0);
    // Index offsets count from this "movi" tag, not from the start of the file, so the first
    // frame's entry is 4.
    m_moviAt = h.Size();
    h.U32(FourCc("movi"));

    std::vector<BYTE> header(h.Data(), h.Data() + h.Size());
    auto patch = [&](uint32_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            header[at + i] = static_cast<BYTE>(v >> (8 * i));
    };
    // A list's size counts what follows its size field. For 24-bit frames strlEnd is 212 and
    // hdrlSizeAt 16, giving 192. The strl list ends at the same place, so both sizes use strlEnd.
    patch(hdrlSizeAt, strlEnd - (hdrlSizeAt + 4));
    patch(strlSizeAt, strlEnd - (strlSizeAt + 4));
    if (!Write(header.data(), header.size())) {
        CloseHandle(m_file);
        // Makes the Close in the destructor do nothing, since the pending file is already being
        // removed here.
        m_file = INVALID_HANDLE_VALUE;
        DeleteFileA(m_pending.c_str());
        throw Failure(m_error);
    }
}

bool AviWriter::WriteFrame(const BYTE* image)
{
    // One failure or refusal blocks later frames until Close, so nothing is appended behind a
    // partial chunk.
    if (m_file == INVALID_HANDLE_VALUE || !m_error.empty())
        return false;
    // Chunks are padded to an even length: a 15-byte frame takes 8 + 15 + 1 = 24 bytes, while its
    // size field still says 15.
    uint64_t chunk = 8 + m_frameBytes + (m_frameBytes & 1);
    // Reserves the idx1 header and 16 bytes for each frame including this one, so the index that
    // Close appends also stays within the limit.
    uint64_t indexAfter = 8 + 16ull * (m_index.size() + 1);
    if (m_position + chunk + indexAfter > m_maxBytes) {
        m_error = m_path + (m_maxBytes == kMaxFileBytes
                                ? std::string(" reached the 4 GB limit of an AVI file")
                                : " reached the limit of " + std::to_string(m_maxBytes) +
                                      " bytes that KVCAP_AVI_LIMIT_BYTES sets");
        return false;
    }
    // Taken before the writes, which move m_position.
    IndexEntry entry = {static_cast<uint32_t>(m_position - m_moviAt), m_frameBytes};
    uint32_t head[2] = {FourCc("00db"), m_frameBytes};
    static const BYTE pad = 0;
    if (!Write(head, sizeof head) || !Write(image, m_frameBytes) ||
        ((m_frameBytes & 1) && !Write(&pad, 1)))
        return false;
    // Added only once the whole chunk is written; a partial chunk has no entry, and Finish cuts it
    // off.
    m_index.push_back(entry);
    return true;
}

// Completes the file with its first frames entries, which must not exceed m_index.size(). It
// leaves m_index alone and works out every position afresh, so Close can call it again with a
// smaller count.
bool AviWriter::Finish(uint32_t frames)
{
    // The file ends after the last whole frame: a frame cut short by a full disk goes, and so
    // does the space it took.
    const uint64_t moviEnd = frames == 0 ? m_moviAt + 4
                                         : m_moviAt + m_index[frames - 1].offset + 8 +
                                               m_frameBytes + (m_frameBytes & 1);
    LARGE_INTEGER to;
    to.QuadPart = static_cast<LONGLONG>(moviEnd);
    if (!SetFilePointerEx(m_file, to, nullptr, FILE_BEGIN) || !SetEndOfFile(m_file)) {
        m_error = "cannot write " + m_path + ": " + FileErrorReason(m_path, GetLastError());
        return false;
    }
    // WriteAt returns the file pointer to m_position, so it has to follow the truncation.
    m_position = moviEnd;
    Bytes idx;
    idx.U32(FourCc("idx1"));
    idx.U32(16 * frames);
    for (uint32_t i = 0; i < frames; ++i) {
        idx.U32(FourCc("00db"));
        idx.U32(kAviifKeyframe);
        idx.U32(m_index[i].offset);
        idx.U32(m_index[i].size);
    }
    const uint32_t end = static_cast<uint32_t>(moviEnd);
    // The RIFF size leaves out its own tag and size field, hence 8 less than the file length.
    const uint32_t riffSize = end + idx.Size() - 8;
    // Includes the "movi" tag itself: with no frames this is 4.
    const uint32_t moviSize = end - (m_moviSizeAt + 4);
    return Write(idx.Data(), idx.Size()) && WriteAt(m_riffSizeAt, &riffSize, 4) &&
           WriteAt(m_totalFramesAt, &frames, 4) && WriteAt(m_lengthAt, &frames, 4) &&
           WriteAt(m_moviSizeAt, &moviSize, 4);
}

void AviWriter::Close()
{
    if (m_file == INVALID_HANDLE_VALUE)
        return;
    std::string writeError = m_error;  // a refused frame leaves the file whole
    m_error.clear();
    // Where the index does not fit on the disk, the last frames make room for it.
    uint32_t frames = Frames();
    bool done = Finish(frames);
    while (!done && frames > 0) {
        --frames;
        done = Finish(frames);
    }
    // Drops the entries of frames given up above, so the index matches the file.
    m_index.resize(frames);
    const std::string failure = done ? std::string() : m_error;
    // The file was opened without sharing, so the handle must go before the file can be deleted.
    // Marking it invalid before anything throws keeps a second Close from repeating the work.
    CloseHandle(m_file);
    m_file = INVALID_HANDLE_VALUE;
    // Brings back the reason WriteFrame stopped, which the attempts to finish may have
    // overwritten.
    m_error = writeError;
    // No frame, no file: the one that was there stays.
    if (!done || frames == 0) {
        DeleteFileA(m_pending.c_str());
        if (!failure.empty())
            throw Failure(failure);
        return;
    }
    CommitFile(m_pending, m_path);
}

}  // namespace kvcap

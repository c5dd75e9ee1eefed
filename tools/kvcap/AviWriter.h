// An uncompressed AVI file (RIFF AVI 1.0 with an idx1 index) of one video stream, written frame
// by frame. kvcap uses it where the platform's AVI mux cannot run behind the sample grabber.
#pragma once

#include "tools/kvcap/Camera.h"

#include <windows.h>

#include <stdint.h>

#include <string>
#include <vector>

namespace kvcap {

class AviWriter {
public:
    AviWriter() = default;
    ~AviWriter();
    AviWriter(const AviWriter&) = delete;
    AviWriter& operator=(const AviWriter&) = delete;

    // Creates the file for frames of the given format (24-bit BGR or 8-bit gray with a gray
    // palette, rows as DirectShow delivers them); frameInterval in 100 ns units sets the rate.
    // Throws Failure.
    void Open(const std::string& path, const VideoFormat& format, REFERENCE_TIME frameInterval);
    // One frame of format.ImageBytes(); false when the file cannot take it (write error, or the
    // 4 GB limit of the format), with the reason in Error().
    bool WriteFrame(const BYTE* image);
    // Writes the index and the final sizes and puts the file in place of the one asked for;
    // without a frame it removes it instead, and the file there stays. Where the disk cannot
    // take the index, the last frames go to make room. Throws Failure. Called by the destructor
    // otherwise.
    void Close();

    uint32_t Frames() const { return static_cast<uint32_t>(m_index.size()); }
    const std::string& Error() const { return m_error; }

private:
    struct IndexEntry {
        uint32_t offset;  // from the "movi" fourcc
        uint32_t size;
    };
    bool Write(const void* data, size_t size);
    bool WriteAt(uint32_t offset, const void* data, size_t size);
    // Ends the file after the first frames with their index and sizes.
    bool Finish(uint32_t frames);

    HANDLE m_file = INVALID_HANDLE_VALUE;
    std::string m_path;     // the name asked for
    std::string m_pending;  // the name written to until the file is whole
    VideoFormat m_format;
    uint32_t m_frameBytes = 0;
    uint32_t m_riffSizeAt = 0, m_totalFramesAt = 0, m_lengthAt = 0, m_moviSizeAt = 0, m_moviAt = 0;
    uint64_t m_position = 0;
    uint64_t m_maxBytes = 0;  // the 4 GB of the format, or less for a test
    std::vector<IndexEntry> m_index;
    std::string m_error;
};

}  // namespace kvcap

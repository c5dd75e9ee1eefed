// The module's debug trace: one line per event (state change, connection, format, camera open
// and close, failed frame wait, user message) through OutputDebugString, which a debugger or
// Wine's debugstr channel shows. Off unless the REG_DWORD kTraceValue under
// HKEY_LOCAL_MACHINE\Software\Didideda Zedozo is not 0.
#pragma once

namespace kvcam {

constexpr const char kTraceValue[] = "Trace";

// Reads the value (and keeps it for TraceOften).
bool TraceOn();
// printf-style; the line goes out as "kvcam_dshow: <text>\n". Trace reads the value first;
// TraceOften, for events an application may cause thousands of times a second (format
// changes), goes by the value as Trace last read it.
void Trace(const char* format, ...);
void TraceOften(const char* format, ...);

}  // namespace kvcam

// The module's debug trace: one line per event (state change, connection, format, camera open
// and close, failed frame wait, user message) through OutputDebugString, which a debugger or
// Wine's debugstr channel shows. Off unless the REG_DWORD kTraceValue under
// HKEY_LOCAL_MACHINE\Software\Didideda Zedozo is not 0; the value is read at each event, so it
// may be switched while an application runs.
#pragma once

namespace kvcam {

constexpr const char kTraceValue[] = "Trace";

bool TraceOn();
// printf-style; the line goes out as "kvcam_dshow: <text>\n".
void Trace(const char* format, ...);

}  // namespace kvcam

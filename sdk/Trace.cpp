/*
 * Formats debug lines and sends them out while a registry switch is on. Trace rereads the switch
 * on each call, so a change needs no restart. TraceOften uses the flag from the last read and
 * stays silent until one has found the switch on.
 */
#include "sdk/Trace.h"

#include "sdk/CameraSdkApi.h"
#include "sdk/RegKey.h"

#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <atomic>

namespace kvcam {

namespace {

std::atomic<bool> g_traceOn{false};  // as last read

void Write(const char* format, va_list args)
{
    char line[512];
    const int head = snprintf(line, sizeof line, "kvcam_dshow: ");
    // The prefix takes 13 bytes, leaving vsnprintf 498, or 497 characters: at most, the newline
    // lands at index 510 and the terminator at 511, the last byte.
    vsnprintf(line + head, sizeof line - head - 1, format, args);
    // A text cut short still ends its line.
    const size_t length = strlen(line);
    line[length] = '\n';
    line[length + 1] = '\0';
    OutputDebugStringA(line);
}

}  // namespace

bool TraceOn()
{
    RegKey key;
    DWORD value = 0;
    DWORD type = 0;
    DWORD size = sizeof value;
    // A missing key or value, another type or another size counts as off.
    const bool on = key.OpenForRead(kCompanyKey) &&
                    RegQueryValueExA(key.Get(), kTraceValue, nullptr, &type,
                                     reinterpret_cast<BYTE*>(&value), &size) == ERROR_SUCCESS &&
                    type == REG_DWORD && size == sizeof value && value != 0;
    g_traceOn.store(on, std::memory_order_relaxed);
    return on;
}

void Trace(const char* format, ...)
{
    if (!format || !TraceOn())
        return;
    va_list args;
    va_start(args, format);
    Write(format, args);
    va_end(args);
}

void TraceOften(const char* format, ...)
{
    if (!format || !g_traceOn.load(std::memory_order_relaxed))
        return;
    va_list args;
    va_start(args, format);
    Write(format, args);
    va_end(args);
}

}  // namespace kvcam

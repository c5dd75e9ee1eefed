#include "sdk/Trace.h"

#include "sdk/CameraSdkApi.h"
#include "sdk/RegKey.h"

#include <windows.h>

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

namespace kvcam {

bool TraceOn()
{
    RegKey key;
    if (!key.OpenForRead(kCompanyKey))
        return false;
    DWORD value = 0;
    DWORD type = 0;
    DWORD size = sizeof value;
    return RegQueryValueExA(key.Get(), kTraceValue, nullptr, &type, reinterpret_cast<BYTE*>(&value),
                            &size) == ERROR_SUCCESS &&
           type == REG_DWORD && size == sizeof value && value != 0;
}

void Trace(const char* format, ...)
{
    if (!format || !TraceOn())
        return;
    char line[512];
    const int head = snprintf(line, sizeof line, "kvcam_dshow: ");
    va_list args;
    va_start(args, format);
    vsnprintf(line + head, sizeof line - head - 1, format, args);
    va_end(args);
    // A text cut short still ends its line.
    size_t length = strlen(line);
    line[length] = '\n';
    line[length + 1] = '\0';
    OutputDebugStringA(line);
}

}  // namespace kvcam

#include "sdk/UserMessage.h"

#include "sdk/Trace.h"

#include <windows.h>

#include <stdio.h>

namespace kvcam {

namespace {

// The calling thread's innermost deferral, or null.
thread_local MessageDeferral* t_deferral = nullptr;
// Whether the calling thread's messages go to the debug output.
thread_local bool t_quiet = false;

int ShowNow(const char* text, const char* caption)
{
    return MessageBoxA(nullptr, text, caption, MB_OK);
}

}  // namespace

MessageDeferral::MessageDeferral() : m_outer(t_deferral)
{
    t_deferral = this;
}

MessageDeferral::~MessageDeferral()
{
    t_deferral = m_outer;
    for (const auto& message : m_messages)
        ShowNow(message.first.c_str(), message.second.c_str());
}

MessageQuiet::MessageQuiet(bool quiet) : m_outer(t_quiet)
{
    t_quiet = m_outer || quiet;
}

MessageQuiet::~MessageQuiet()
{
    t_quiet = m_outer;
}

int ShowUserMessage(const char* text, const char* caption)
{
    Trace("message \"%s\": %s", caption ? caption : "", text ? text : "");
    text = text ? text : "";
    caption = caption ? caption : "";
    if (t_quiet) {
        // One line, as a debugger or a log viewer shows it; a text too long for the buffer is
        // cut, never lost.
        char line[1024] = {};
        snprintf(line, sizeof line, "kvcam_dshow: %s: %s\n", caption, text);
        OutputDebugStringA(line);
        return IDOK;
    }
    if (MessageDeferral* deferral = t_deferral) {
        try {
            deferral->m_messages.emplace_back(text, caption);
            return IDOK;
        } catch (...) {
            // Out of memory: shown at once rather than lost.
        }
    }
    return ShowNow(text, caption);
}

int ShowTableMessage(MessageId text)
{
    const int32_t language = GetLanguageIndex();
    return ShowUserMessage(MessageText(text, language), MessageText(MsgErrorCaption, language));
}

int ShowTableMessage(MessageId text, int value)
{
    const int32_t language = GetLanguageIndex();
    // Table rows are short; 512 bytes hold any of them with a formatted int.
    char buffer[512] = {};
    snprintf(buffer, sizeof buffer, MessageText(text, language), value);
    return ShowUserMessage(buffer, MessageText(MsgErrorCaption, language));
}

}  // namespace kvcam

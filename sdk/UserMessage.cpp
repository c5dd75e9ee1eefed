#include "sdk/UserMessage.h"

#include <windows.h>

#include <stdio.h>

namespace kvcam {

int ShowUserMessage(const char* text, const char* caption)
{
    return MessageBoxA(nullptr, text ? text : "", caption ? caption : "", MB_OK);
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

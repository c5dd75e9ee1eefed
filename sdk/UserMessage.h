// The one place that shows user messages: a message box with no owner window and an OK button.
// Every function waits until the box is closed and returns MessageBoxA's answer, except while
// the calling thread holds a MessageDeferral (see below).
#pragma once

#include "sdk/MessageTable.h"

#include <string>
#include <utility>
#include <vector>

namespace kvcam {

// While one is alive, the messages its thread shows are kept (text formatted as of then) and
// shown, in order, when it goes; the functions below answer IDOK meanwhile. Declared before a
// scoped lock, it shows them after the lock is released: no box waits for the user while other
// threads wait for the lock. Deferrals on one thread nest; each shows its own messages.
class MessageDeferral {
public:
    MessageDeferral();
    ~MessageDeferral();
    MessageDeferral(const MessageDeferral&) = delete;
    MessageDeferral& operator=(const MessageDeferral&) = delete;

private:
    friend int ShowUserMessage(const char* text, const char* caption);
    MessageDeferral* m_outer;
    std::vector<std::pair<std::string, std::string>> m_messages;  // text, caption
};

// While one is alive and quiet, the messages its thread shows go to the debug output
// (OutputDebugStringA) instead of a box, and the functions below answer IDOK: a host that lists
// or activates devices without a user in front of it is never held on a box it did not ask for.
// It wins over a MessageDeferral on the same thread. Quiet scopes on one thread nest.
class MessageQuiet {
public:
    explicit MessageQuiet(bool quiet);
    ~MessageQuiet();
    MessageQuiet(const MessageQuiet&) = delete;
    MessageQuiet& operator=(const MessageQuiet&) = delete;

private:
    bool m_outer;
};

// Text and caption as given (narrow, in the ANSI code page).
int ShowUserMessage(const char* text, const char* caption);
// The row's text with the caption row "Error", both at the current LanguageIndex.
int ShowTableMessage(MessageId text);
// A row with one %d (MsgOperationFailed), formatted with the value; caption "Error".
int ShowTableMessage(MessageId text, int value);

}  // namespace kvcam

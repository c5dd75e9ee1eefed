// The one place that shows user messages: a message box with no owner window and an OK button.
// Every function waits until the box is closed and returns MessageBoxA's answer.
#pragma once

#include "sdk/MessageTable.h"

namespace kvcam {

// Text and caption as given (narrow, in the ANSI code page).
int ShowUserMessage(const char* text, const char* caption);
// The row's text with the caption row "Error", both at the current LanguageIndex.
int ShowTableMessage(MessageId text);
// A row with one %d (MsgOperationFailed), formatted with the value; caption "Error".
int ShowTableMessage(MessageId text, int value);

}  // namespace kvcam

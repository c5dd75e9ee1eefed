// The module's user-visible texts: the three-language MessageTable and the module-wide
// LanguageIndex that picks the language of every lookup.
#pragma once

#include <array>
#include <stdint.h>

namespace kvcam {

// LanguageIndex values.
enum Language : int32_t {
    LanguageEnglish = 0,
    LanguageSimplifiedChinese = 1,  // texts in GBK (code page 936)
    LanguageTraditionalChinese = 2, // texts in Big5 (code page 950)
};
constexpr int kLanguageCount = 3;

// The rows of the MessageTable the module shows; the other rows hold empty texts.
enum MessageId : int {
    MsgCameraNotInited = 21,
    MsgOperationFailed = 28,  // one %d: the SDK status
    MsgNoDeviceFound = 38,
    MsgErrorCaption = 44,     // caption of every box that shows a table row
    MsgFieldWidth = 49,
    MsgFieldHeight = 50,
    MsgFieldHOffset = 51,
    MsgFieldVOffset = 52,
    MsgOutputSize = 54,
};
constexpr int kMessageRowCount = 93;

struct MessageRow {
    const char* text[kLanguageCount];  // indexed by LanguageIndex; narrow, in the ANSI code page
};
extern const std::array<MessageRow, kMessageRowCount> MessageTable;

// The module-wide LanguageIndex: 0 until the first successful camera open publishes the
// loader's language. Any thread reads it without a lock.
int32_t GetLanguageIndex();
void SetLanguageIndex(int32_t language);

// A row's text in the given language; a language outside 0..2 reads as English.
const char* MessageText(MessageId id, int32_t language);
// A row's text at the current LanguageIndex.
const char* MessageText(MessageId id);

// A text outside the table that exists in English and Simplified Chinese only: the Chinese
// form serves language 1, the English form languages 0 and 2.
struct TwoFormText {
    const char* english;
    const char* chinese;  // GBK
    const char* For(int32_t language) const
    {
        return language == LanguageSimplifiedChinese ? chinese : english;
    }
};

}  // namespace kvcam

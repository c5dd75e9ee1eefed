/*
 * Builds a fixed table of message texts in three languages and looks them up by message ID and
 * language. The current language is one atomic index shared by all threads. A lookup without a
 * language reads that index and goes through the range-checked lookup, so it never yields null.
 */
#include "sdk/MessageTable.h"

#include <atomic>

namespace kvcam {

namespace {

constexpr std::array<MessageRow, kMessageRowCount> BuildMessageTable()
{
    // The rows start as null pointers, so each gets empty strings first; an ID without a text,
    // such as 0, then reads as "" rather than null.
    std::array<MessageRow, kMessageRowCount> table{};
    for (MessageRow& row : table)
        row = MessageRow{{"", "", ""}};
    // English (ASCII), Simplified Chinese (GBK), Traditional Chinese (Big5).
    table[MsgCameraNotInited] = MessageRow{
        {"Camera is not inited correctly!",
         "\xCF\xE0\xBB\xFA\xCE\xB4\xB3\xF5\xCA\xBC\xBB\xAF\xB3\xC9\xB9\xA6!",
         "\xAC\xDB\xBE\xF7\xA5\xBC\xAA\xEC\xA9\x6C\xA4\xC6\xA6\xA8\xA5\x5C!"}};
    // Each form needs exactly one %d, because ShowTableMessage hands the row to snprintf as the
    // format with a single int. A \x escape swallows every hex digit after it, so the text that
    // follows must start with another character, as the colon does here.
    table[MsgOperationFailed] = MessageRow{
        {"Operation failed! Error code:%d",
         "\xB2\xD9\xD7\xF7\xCA\xA7\xB0\xDC\xA3\xAC\xB4\xED\xCE\xF3\xC2\xEB:%d",
         "\xBE\xDE\xA7\x40\xA5\xA2\xB1\xD1\xA1\x41\xBF\xF9\xBB\x7E\xBD\x58:%d"}};
    table[MsgNoDeviceFound] = MessageRow{
        {"No device was found!",
         "\xC3\xBB\xD3\xD0\xBF\xC9\xD3\xC3\xB5\xC4\xC9\xE8\xB1\xB8",
         "\xA8\x53\xA6\xB3\xA5\x69\xA5\xCE\xAA\xBA\xB3\x5D\xB3\xC6"}};
    table[MsgErrorCaption] = MessageRow{
        {"Error",
         "\xB4\xED\xCE\xF3",
         "\xBF\xF9\xBB\x7E"}};
    table[MsgFieldWidth] = MessageRow{
        {"Acquisition field width:",
         "\xB2\xC9\xBC\xAF\xCA\xD3\xB3\xA1\xBF\xED\xB6\xC8(\xCF\xF1\xCB\xD8\xA3\xBA",
         "\xAA\xF6\xB6\xB0\xB5\xF8\xB3\xF5\xBC\x65\xAB\xD7(\xB9\xB3\xAF\xC0\xA1\x47"}};
    table[MsgFieldHeight] = MessageRow{
        {"Acquisition field height:",
         "\xB2\xC9\xBC\xAF\xCA\xD3\xB3\xA1\xB8\xDF\xB6\xC8(\xCF\xF1\xCB\xD8\xA3\xBA",
         "\xAA\xF6\xB6\xB0\xB5\xF8\xB3\xF5\xB0\xAA\xAB\xD7(\xB9\xB3\xAF\xC0\xA1\x47"}};
    table[MsgFieldHOffset] = MessageRow{
        {"Acquisition field horizontal offset:",
         "\xB2\xC9\xBC\xAF\xCA\xD3\xB3\xA1\xCB\xAE\xC6\xBD\xC6\xAB\xD2\xC6\xD6\xB5(\xCF\xF1\xCB\xD8\xA3\xBA",
         "\xAA\xF6\xB6\xB0\xB5\xF8\xB3\xF5\xA4\xF4\xA5\xAD\xB0\xBE\xB2\xBE\xAD\xC8(\xB9\xB3\xAF\xC0\xA1\x47"}};
    // The English text is shown as the product has always shown it.
    table[MsgFieldVOffset] = MessageRow{
        {"isition field vertical offset:",
         "\xB2\xC9\xBC\xAF\xCA\xD3\xB3\xA1\xB4\xB9\xD6\xB1\xC6\xAB\xD2\xC6\xD6\xB5(\xCF\xF1\xCB\xD8\xA3\xBA",
         "\xAA\xF6\xB6\xB0\xB5\xF8\xB3\xF5\xAB\xAB\xAA\xBD\xB0\xBE\xB2\xBE\xAD\xC8(\xB9\xB3\xAF\xC0\xA1\x47"}};
    table[MsgOutputSize] = MessageRow{
        {"Final output image size:",
         "\xD7\xEE\xD6\xD5\xCA\xE4\xB3\xF6\xCD\xBC\xCF\xF1\xB3\xDF\xB4\xE7(\xCF\xF1\xCB\xD8\xA3\xBA",
         "\xB3\xCC\xB2\xD7\xBF\xE9\xA5\x58\xB9\xCF\xB9\xB3\xA4\xD8\xA4\x6F(\xB9\xB3\xAF\xC0\xA1\x47"}};
    return table;
}

// Relaxed order is enough: the index stands alone, and the table it selects from never changes.
std::atomic<int32_t> g_languageIndex{LanguageEnglish};

}  // namespace

const std::array<MessageRow, kMessageRowCount> MessageTable = BuildMessageTable();

int32_t GetLanguageIndex()
{
    return g_languageIndex.load(std::memory_order_relaxed);
}

void SetLanguageIndex(int32_t language)
{
    g_languageIndex.store(language, std::memory_order_relaxed);
}

const char* MessageText(MessageId id, int32_t language)
{
    // With 93 rows, IDs 0 to 92 pass; -1 or 93 gives an empty string.
    if (id < 0 || id >= kMessageRowCount)
        return "";
    if (language < 0 || language >= kLanguageCount)
        language = LanguageEnglish;
    return MessageTable[id].text[language];
}

const char* MessageText(MessageId id)
{
    // Two calls can straddle SetLanguageIndex and mix languages, so ShowTableMessage reads the
    // index once for both text and caption.
    return MessageText(id, GetLanguageIndex());
}

}  // namespace kvcam

// Reads the property pages' dialog templates and titles back from the built module and checks
// every control against the layout the pages are drawn for.
#include "KvTestSupport.h"

#include "resources/resource.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Control kinds as they appear in the templates.
enum Kind { AutoRadio, GroupBox, StaticText, PushButton };

// Dialog templates name the predefined window classes by ordinal. Radio buttons, group boxes and
// push buttons share the button class, so the class check can't tell them apart; the low style
// bits from ExpectedStyle do that.
constexpr WORD kButtonAtom = 0x0080;
constexpr WORD kStaticAtom = 0x0082;
// Extended templates store a control's number in 32 bits, so a control numbered -1 reads back as
// this value and not as 0xFFFF.
constexpr DWORD kNoNumber = 0xFFFFFFFF;
// The DS_SETFONT bit (0x40) is part of this value, so a template that matches it also carries the
// font fields ParseDialogEx reads.
constexpr DWORD kDialogStyle = 0x40080048;

// The style bits that vary from row to row whatever the kind. ExpectedStyle turns group and
// tabStop into the bits of the same meaning, while hidden works the other way round: it withholds
// WS_VISIBLE.
struct Flags {
    bool hidden;
    bool group;
    bool tabStop;
};
constexpr Flags kPlain = {false, false, false};
constexpr Flags kHidden = {true, false, false};
constexpr Flags kHiddenGroup = {true, true, false};
constexpr Flags kGroup = {false, true, false};
constexpr Flags kTab = {false, false, true};

// Position and size in dialog units, as the template stores them. They are compared with the
// parsed numbers directly, so no font or screen scaling enters the test.
struct Place {
    short x, y, cx, cy;
};

// One row per control, in template order: number, kind, the two texts (GBK bytes for 153),
// the two places and the style flags.
struct ExpectedControl {
    DWORD id;
    Kind kind;
    const char* textEng;
    const char* textChs;
    Place eng;
    Place chs;
    Flags flags;
};

// Row i is compared with control i of both templates, so a control added or moved there must be
// added or moved here. The order also decides behaviour: a WS_GROUP control starts a group that
// lasts until the next one, and automatic radio buttons clear each other within a group. That
// makes 1191 to 1210 one choice, 1072 and 1073 another, and 1092 and 1093 a third; the static text
// after 1093 ends the last.
const ExpectedControl kControls[] = {
    {1191, AutoRadio, "resolution0", "resolution0", {7, 44, 96, 11}, {7, 44, 96, 11}, kHiddenGroup},
    {1192, AutoRadio, "resolution1", "resolution1", {7, 54, 98, 11}, {7, 55, 98, 11}, kHidden},
    {1193, AutoRadio, "resolution2", "resolution2", {7, 64, 96, 11}, {7, 65, 96, 11}, kHidden},
    {1194, AutoRadio, "resolution3", "resolution3", {7, 74, 97, 11}, {7, 76, 97, 11}, kHidden},
    {1195, AutoRadio, "resolution4", "resolution4", {7, 84, 97, 11}, {7, 87, 97, 11}, kHidden},
    {1196, AutoRadio, "resolution5", "resolution5", {7, 95, 91, 11}, {7, 97, 91, 11}, kHidden},
    {1197, AutoRadio, "resolution6", "resolution6", {7, 105, 91, 11}, {7, 108, 91, 11}, kHidden},
    {1198, AutoRadio, "resolution7", "resolution7", {7, 115, 91, 11}, {7, 120, 91, 11}, kHidden},
    {1199, AutoRadio, "resolution8", "resolution8", {7, 126, 91, 11}, {7, 131, 91, 11}, kHidden},
    {1200, AutoRadio, "resolution9", "resolution9", {7, 137, 91, 11}, {7, 142, 91, 11}, kHidden},
    {1201, AutoRadio, "resolution10", "resolution10", {106, 44, 91, 11}, {106, 44, 91, 11}, kHidden},
    {1202, AutoRadio, "resolution11", "resolution11", {106, 54, 91, 11}, {106, 55, 91, 11}, kHidden},
    {1203, AutoRadio, "resolution12", "resolution12", {106, 64, 91, 11}, {106, 65, 91, 11}, kHidden},
    {1204, AutoRadio, "resolution13", "resolution13", {106, 74, 91, 11}, {106, 76, 91, 11}, kHidden},
    {1205, AutoRadio, "resolution14", "resolution14", {106, 84, 91, 11}, {106, 87, 91, 11}, kHidden},
    {1206, AutoRadio, "resolution15", "resolution15", {106, 95, 91, 11}, {106, 97, 91, 11}, kHidden},
    {1207, AutoRadio, "resolution16", "resolution16", {106, 105, 91, 11}, {106, 108, 91, 11}, kHidden},
    {1208, AutoRadio, "resolution17", "resolution17", {106, 115, 91, 11}, {106, 120, 91, 11}, kHidden},
    {1209, AutoRadio, "resolution18", "resolution18", {106, 126, 91, 11}, {106, 131, 91, 11}, kHidden},
    {1210, AutoRadio, "resolution19", "resolution19", {106, 137, 91, 11}, {106, 142, 91, 11}, kHidden},
    {kNoNumber, GroupBox, "Preset", "\xD4\xA4\xC9\xE8\xB7\xD6\xB1\xE6\xC2\xCA", {0, 28, 202, 126},
     {0, 28, 202, 128}, kPlain},
    {kNoNumber, GroupBox, "Current resolution detail information",
     "\xB5\xB1\xC7\xB0\xB7\xD6\xB1\xE6\xC2\xCA\xCF\xEA\xCF\xB8\xD0\xC5\xCF\xA2", {0, 158, 203, 77},
     {0, 158, 203, 78}, kPlain},
    {1072, AutoRadio, "Preset", "\xD4\xA4\xC9\xE8", {7, 10, 34, 11}, {7, 10, 34, 11}, kGroup},
    {kNoNumber, GroupBox, "Mode", "\xB7\xD6\xB1\xE6\xC2\xCA\xC4\xA3\xCA\xBD\xD1\xA1\xD4\xF1",
     {1, 0, 200, 26}, {1, 0, 200, 26}, kPlain},
    {1073, AutoRadio, "Custom(ROI)", "\xD7\xD4\xB6\xA8\xD2\xE5(ROI)", {45, 10, 62, 11},
     {45, 10, 62, 11}, kPlain},
    {1057, StaticText, "Acquisition field width:",
     "\xB2\xC9\xBC\xAF\xCA\xD3\xB3\xA1\xBF\xED\xB6\xC8(\xCF\xF1\xCB\xD8)\xA3\xBA", {10, 171, 173, 12},
     {9, 171, 173, 12}, kGroup},
    {1058, StaticText, "Acquisition field height:",
     "\xB2\xC9\xBC\xAF\xCA\xD3\xB3\xA1\xB8\xDF\xB6\xC8(\xCF\xF1\xCB\xD8)\xA3\xBA", {10, 184, 176, 12},
     {9, 184, 176, 12}, kGroup},
    {1077, StaticText, "Acquisition field horizontal offset:888",
     "\xB2\xC9\xBC\xAF\xCA\xD3\xB3\xA1\xCB\xAE\xC6\xBD\xC6\xAB\xD2\xC6\xD6\xB5(\xCF\xF1\xCB\xD8)\xA3\xBA",
     {10, 196, 176, 12}, {9, 196, 176, 12}, kGroup},
    {1078, StaticText, "isition field vertical offset:",
     "\xB2\xC9\xBC\xAF\xCA\xD3\xB3\xA1\xB4\xB9\xD6\xB1\xC6\xAB\xD2\xC6\xD6\xB5(\xCF\xF1\xCB\xD8)\xA3\xBA",
     {10, 209, 178, 12}, {9, 209, 178, 12}, kGroup},
    {1130, StaticText, "Pixel array access mode:",
     "\xD0\xD0\xC1\xD0\xB6\xC1\xC8\xA1\xC4\xA3\xCA\xBD\xA3\xBA", {17, 150, 176, 9}, {23, 153, 176, 9},
     kHiddenGroup},
    {1129, PushButton, "Set", "\xC9\xE8\xD6\xC3", {110, 9, 65, 13}, {110, 9, 65, 13}, kTab},
    {1131, StaticText, "Final output image size:",
     "\xD7\xEE\xD6\xD5\xCA\xE4\xB3\xF6\xCD\xBC\xCF\xF1\xB3\xDF\xB4\xE7(\xCF\xF1\xCB\xD8)\xA3\xBA",
     {10, 221, 177, 9}, {9, 221, 177, 9}, kGroup},
    {kNoNumber, GroupBox, "Directshow Pin image format", "Directshow Pin\xCA\xE4\xB3\xF6\xB8\xF1\xCA\xBD",
     {0, 237, 203, 34}, {0, 241, 203, 34}, kPlain},
    {1092, AutoRadio, "RGB24", "RGB24", {8, 253, 48, 10}, {8, 257, 48, 10}, kGroup},
    {1093, AutoRadio, "8bit gray(just for developer)",
     "8\xCE\xBB\xBB\xD2\xB6\xC8(\xBD\xF6\xB6\xFE\xB4\xCE\xBF\xAA\xB7\xA2\xCA\xB9\xD3\xC3)", {63, 253, 117, 10},
     {63, 257, 117, 10}, kPlain},
    // What the page's choices do while its pin streams.
    {kNoNumber, StaticText,
     "While the video streams, a new size chosen here goes on only where the application takes it, else the stream ends with an error; a new format takes effect once the video is stopped.",
     "\xCA\xD3\xC6\xB5\xB4\xAB\xCA\xE4\xD6\xD0\xD4\xDA\xB4\xCB\xD1\xA1\xD4\xF1\xB5\xC4\xD0\xC2\xB7\xD6\xB1\xE6\xC2\xCA\xA3\xAC\xBD\xF6\xD4\xDA\xD3\xA6\xD3\xC3\xB3\xCC\xD0\xF2\xBD\xD3\xCA\xDC\xCA\xB1\xC9\xFA\xD0\xA7\xA3\xAC\xB7\xF1\xD4\xF2\xCA\xD3\xC6\xB5\xC1\xF7\xD2\xD4\xB4\xED\xCE\xF3\xBD\xE1\xCA\xF8\xA3\xBB\xD0\xC2\xB8\xF1\xCA\xBD\xD4\xDA\xCA\xD3\xC6\xB5\xCD\xA3\xD6\xB9\xBA\xF3\xC9\xFA\xD0\xA7\xA1\xA3", {4, 276, 195, 40}, {4, 280, 195, 40}, kGroup},
};

// A sz_Or_Ord field: an ordinal (0xFFFF, n), an empty string (0) or a zero-terminated string.
struct SzOrOrd {
    // Tells an ordinal from text. A field that holds the single word 0 leaves this false and the
    // text empty, which is how CheckFrame recognises "no menu" and the default window class.
    bool isOrdinal = false;
    WORD ordinal = 0;
    std::wstring text;
};

struct ParsedControl {
    DWORD helpId, exStyle, style;
    short x, y, cx, cy;
    DWORD id;
    SzOrOrd windowClass, title;
    // Size in bytes of the creation data that follows the control, which the parser steps over
    // without keeping it.
    WORD extraCount;
};

// The font members keep their zero and empty defaults when the style lacks DS_SETFONT, so
// CheckFrame would then fail on the point size and typeface.
struct ParsedDialog {
    WORD version = 0, signature = 0;
    DWORD helpId = 0, exStyle = 0, style = 0;
    short x = 0, y = 0, cx = 0, cy = 0;
    SzOrOrd menu, windowClass;
    std::wstring title;
    WORD pointSize = 0, weight = 0;
    BYTE italic = 0, charset = 0;
    std::wstring typeface;
    std::vector<ParsedControl> controls;
};

// A bounds-checked reader over one resource's bytes.
class TemplateReader {
public:
    // Keeps the pointer without copying, so the bytes must outlive the reader.
    TemplateReader(const BYTE* data, size_t size) : m_data(data), m_size(size) {}
    // Once false it stays false, so a caller can read a whole run of fields and ask once at the
    // end.
    bool ok() const { return m_ok; }
    size_t offset() const { return m_pos; }

    // A read that would pass the end returns zero, clears m_ok and leaves the position where it
    // was. The bytes go through memcpy because a field's address need not suit T's alignment.
    template <typename T>
    T Read()
    {
        T value{};
        if (m_pos + sizeof(T) > m_size) {
            m_ok = false;
            return value;
        }
        memcpy(&value, m_data + m_pos, sizeof(T));
        m_pos += sizeof(T);
        return value;
    }
    std::wstring ReadString()
    {
        std::wstring s;
        // Stops at the terminator, which is consumed, or at the end of the data, where the failed
        // Read returns 0. An unterminated string therefore can't loop on, and ok() reports it.
        for (WCHAR c; m_ok && (c = Read<WCHAR>()) != 0;)
            s.push_back(c);
        return s;
    }
    SzOrOrd ReadSzOrOrd()
    {
        SzOrOrd field;
        // The first word may already be the string's first character, so its position is kept to
        // go back to.
        size_t start = m_pos;
        WORD first = Read<WORD>();
        if (first == 0xFFFF) {
            field.isOrdinal = true;
            field.ordinal = Read<WORD>();
        } else if (first != 0) {
            // Rewinds so that ReadString sees the whole string. Without this, "Preset" would come
            // back as "reset".
            m_pos = start;
            field.text = ReadString();
        }
        return field;
    }
    // Rounds up to a multiple of four counted from the start of the resource: 30 becomes 32, and
    // 32 stays 32.
    void AlignDword() { m_pos = (m_pos + 3) & ~size_t(3); }
    // Moves without a bounds check. Going too far shows up at the next Read or, after the last
    // control, in ParseDialogEx's final comparison of offset and size.
    void Skip(size_t n) { m_pos += n; }

private:
    const BYTE* m_data;
    size_t m_size;
    size_t m_pos = 0;
    bool m_ok = true;
};

// Reads the fields strictly in the order the template stores them, since each string's length
// decides where the next field starts. Controls are appended to out, so it must be a fresh
// ParsedDialog: leftovers would make the final count disagree.
bool ParseDialogEx(const BYTE* data, size_t size, ParsedDialog* out)
{
    TemplateReader r(data, size);
    out->version = r.Read<WORD>();
    out->signature = r.Read<WORD>();
    out->helpId = r.Read<DWORD>();
    out->exStyle = r.Read<DWORD>();
    out->style = r.Read<DWORD>();
    WORD count = r.Read<WORD>();
    out->x = r.Read<short>();
    out->y = r.Read<short>();
    out->cx = r.Read<short>();
    out->cy = r.Read<short>();
    out->menu = r.ReadSzOrOrd();
    out->windowClass = r.ReadSzOrOrd();
    out->title = r.ReadString();
    // These fields exist only with DS_SETFONT. Reading them without it would swallow the start of
    // the first control and shift everything after it.
    if (out->style & DS_SETFONT) {
        out->pointSize = r.Read<WORD>();
        out->weight = r.Read<WORD>();
        out->italic = r.Read<BYTE>();
        out->charset = r.Read<BYTE>();
        out->typeface = r.ReadString();
    }
    for (WORD i = 0; i < count && r.ok(); ++i) {
        // Each control starts on a DWORD boundary, while the strings and extra data before it can
        // end off one.
        r.AlignDword();
        ParsedControl c;
        c.helpId = r.Read<DWORD>();
        c.exStyle = r.Read<DWORD>();
        c.style = r.Read<DWORD>();
        c.x = r.Read<short>();
        c.y = r.Read<short>();
        c.cx = r.Read<short>();
        c.cy = r.Read<short>();
        c.id = r.Read<DWORD>();
        c.windowClass = r.ReadSzOrOrd();
        c.title = r.ReadSzOrOrd();
        c.extraCount = r.Read<WORD>();
        r.Skip(c.extraCount);
        out->controls.push_back(c);
    }
    // The offset may be less than the size, as padding can follow the last control. The count
    // comparison catches a loop that stopped early.
    return r.ok() && r.offset() <= size && out->controls.size() == count;
}

std::string ToCodePage(const std::wstring& w, UINT codePage)
{
    // WideCharToMultiByte treats a source length of 0 as an error, so empty text is answered here.
    if (w.empty())
        return std::string();
    // The first call measures and the second converts. Because the length is passed explicitly, n
    // has no terminator in it and the result compares cleanly with the expected bytes.
    int n = WideCharToMultiByte(codePage, 0, w.c_str(), (int)w.size(), nullptr, 0, nullptr, nullptr);
    std::string s(n, '\0');
    WideCharToMultiByte(codePage, 0, w.c_str(), (int)w.size(), &s[0], n, nullptr, nullptr);
    return s;
}

// Builds the complete style, so a stray extra bit in the template fails as surely as a missing
// one. Row 1191 gives WS_CHILD, BS_AUTORADIOBUTTON and WS_GROUP, 0x40020009; the "Set" button
// gives 0x50010000, as BS_PUSHBUTTON is zero.
DWORD ExpectedStyle(const ExpectedControl& e)
{
    DWORD style = WS_CHILD;
    switch (e.kind) {
    case AutoRadio: style |= BS_AUTORADIOBUTTON; break;
    case GroupBox: style |= BS_GROUPBOX; break;
    case StaticText: style |= SS_LEFT; break;
    case PushButton: style |= BS_PUSHBUTTON; break;
    }
    if (!e.flags.hidden)
        style |= WS_VISIBLE;
    if (e.flags.group)
        style |= WS_GROUP;
    if (e.flags.tabStop)
        style |= WS_TABSTOP;
    return style;
}

class PageResources : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Loaded as data, the module runs none of its code and needs none of its dependencies; its
        // resources can still be read.
        m_module = LoadLibraryExA(kvtest::BinPath("kvcam_dshow.ax").c_str(), nullptr,
                                  LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
        ASSERT_NE(m_module, nullptr) << "kvcam_dshow.ax not loadable, error " << GetLastError();
    }
    void TearDown() override
    {
        // GoogleTest runs TearDown even when the assertion in SetUp failed, so the handle may be
        // null here.
        if (m_module)
            FreeLibrary(m_module);
    }

    // The one template with this number, in the language given.
    bool LoadDialog(WORD id, WORD language, ParsedDialog* dialog)
    {
        // The type comes before the name here, the reverse of FindResourceA's order.
        HRSRC info = FindResourceExA(m_module, MAKEINTRESOURCEA(5) /* RT_DIALOG */, MAKEINTRESOURCEA(id),
                                     language);
        if (!info)
            return false;
        HGLOBAL handle = LoadResource(m_module, info);
        const BYTE* data = handle ? static_cast<const BYTE*>(LockResource(handle)) : nullptr;
        // The locked bytes belong to the module and need no release. They are parsed into copies
        // at once, so the dialog stays usable by itself.
        return data && ParseDialogEx(data, SizeofResource(m_module, info), dialog);
    }

    // The dialog frame every page template shares: extended, child window, no caption, no menu,
    // "MS Shell Dlg" 8.
    static void CheckFrame(const ParsedDialog& d, short cx, short cy)
    {
        // Version 1 with signature 0xFFFF marks an extended template, the layout ParseDialogEx
        // assumes.
        EXPECT_EQ(d.version, 1);
        EXPECT_EQ(d.signature, 0xFFFF);
        EXPECT_EQ(d.style, kDialogStyle);
        EXPECT_EQ(d.exStyle, 0u);
        EXPECT_EQ(d.x, 0);
        EXPECT_EQ(d.y, 0);
        EXPECT_EQ(d.cx, cx);
        EXPECT_EQ(d.cy, cy);
        EXPECT_FALSE(d.menu.isOrdinal);
        EXPECT_TRUE(d.menu.text.empty());
        EXPECT_FALSE(d.windowClass.isOrdinal);
        EXPECT_TRUE(d.windowClass.text.empty());
        EXPECT_TRUE(d.title.empty());
        EXPECT_EQ(d.pointSize, 8);
        EXPECT_EQ(d.typeface, L"MS Shell Dlg");
    }

    HMODULE m_module = nullptr;
};

TEST_F(PageResources, CameraPageTemplateIsAnEmptyChildDialog)
{
    ParsedDialog d;
    ASSERT_TRUE(LoadDialog(IDD_PROP_CAMERA, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), &d));
    CheckFrame(d, 200, 259);
    EXPECT_TRUE(d.controls.empty());
}

TEST_F(PageResources, ResolutionTemplatesHoldEveryControl)
{
    struct Variant {
        WORD id;
        WORD language;
        bool chinese;
    };
    const Variant variants[] = {
        {IDD_PROP_RESOLUTION_ENG, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), false},
        {IDD_PROP_RESOLUTION_CHS, MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED), true},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.id);
        ParsedDialog d;
        ASSERT_TRUE(LoadDialog(v.id, v.language, &d));
        CheckFrame(d, 203, 326);
        // Must be fatal, because the loop below uses the parsed index on kControls.
        ASSERT_EQ(d.controls.size(), sizeof(kControls) / sizeof(kControls[0]));
        for (size_t i = 0; i < d.controls.size(); ++i) {
            const ExpectedControl& e = kControls[i];
            const ParsedControl& c = d.controls[i];
            const Place& p = v.chinese ? e.chs : e.eng;
            // The cast prints an unnumbered control as -1; the index tells such controls apart.
            SCOPED_TRACE(testing::Message() << "control " << i << " (" << (int)e.id << ")");
            EXPECT_EQ(c.id, e.id);
            EXPECT_EQ(c.style, ExpectedStyle(e)) << std::hex << c.style;
            EXPECT_EQ(c.exStyle, 0u);
            EXPECT_EQ(c.helpId, 0u);
            EXPECT_EQ(c.x, p.x);
            EXPECT_EQ(c.y, p.y);
            EXPECT_EQ(c.cx, p.cx);
            EXPECT_EQ(c.cy, p.cy);
            // Fatal, as a class given by name would leave the ordinal at 0 and make the next
            // comparison meaningless.
            ASSERT_TRUE(c.windowClass.isOrdinal);
            EXPECT_EQ(c.windowClass.ordinal, e.kind == StaticText ? kStaticAtom : kButtonAtom);
            ASSERT_FALSE(c.title.isOrdinal);
            // The template holds UTF-16; the Chinese texts must come back as the exact GBK bytes.
            EXPECT_EQ(ToCodePage(c.title.text, 936), v.chinese ? e.textChs : e.textEng);
            EXPECT_EQ(c.extraCount, 0);
        }
    }
}

TEST_F(PageResources, EachTemplateExistsOnceInItsOwnLanguage)
{
    ParsedDialog d;
    // Each lookup pairs a template with the other one's language and must find nothing, so a copy
    // added under the wrong language fails here.
    EXPECT_FALSE(LoadDialog(IDD_PROP_RESOLUTION_CHS, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), &d));
    EXPECT_FALSE(LoadDialog(IDD_PROP_RESOLUTION_ENG, MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_SIMPLIFIED), &d));
    // Plain lookups (as CreateDialogParam does) find each page's template whatever the UI language.
    for (WORD id : {IDD_PROP_CAMERA, IDD_PROP_RESOLUTION_CHS, IDD_PROP_RESOLUTION_ENG})
        EXPECT_NE(FindResourceA(m_module, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(5)), nullptr) << id;
}

TEST_F(PageResources, PageTitles)
{
    char text[64] = {};
    // LoadStringA returns the length without the terminator: 5 + 1 + 6 + 1 + 4 = 17.
    EXPECT_EQ(LoadStringA(m_module, IDS_PROP_CAMERA_TITLE, text, sizeof(text)), 17);
    EXPECT_STREQ(text, "Video Filter Page");
    EXPECT_EQ(LoadStringA(m_module, IDS_PROP_RESOLUTION_TITLE, text, sizeof(text)), 19);
    EXPECT_STREQ(text, "Capture Filter Page");
}

}  // namespace

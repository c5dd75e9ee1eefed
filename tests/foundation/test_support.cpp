// The test-support pieces work against Wine's real registry and real message boxes.
#include "KvTestSupport.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <thread>

using namespace kvtest;

namespace {
// The key sits two levels below Software so that removal of a created parent can be checked too;
// the first test needs KvTestSupport to be absent beforehand.
const char* kTestKey = "Software\\KvTestSupport\\Probe";

// Any failure to open counts as absent, a denied read as well as a missing key.
bool KeyExists(const char* path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    RegCloseKey(key);
    return true;
}
}  // namespace

TEST(Registry, ScopedKeyWritesValuesAndRemovesItsTree)
{
    {
        ScopedRegKey key(kTestKey);
        ASSERT_TRUE(key.SetString("Text", "hello"));
        ASSERT_TRUE(key.SetDword("Number", 300));
        const BYTE raw[3] = {'a', 'b', 'c'};  // no terminator on purpose
        ASSERT_TRUE(key.SetRaw("Raw", REG_BINARY, raw, sizeof raw));

        char buf[16] = {};
        // RegGetValueA takes the buffer's capacity in size and puts the value's length there, so
        // size is set again before each later read.
        DWORD size = sizeof buf, type = 0;
        ASSERT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, kTestKey, "Text", RRF_RT_ANY, &type, buf, &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(type, static_cast<DWORD>(REG_SZ));
        EXPECT_STREQ(buf, "hello");
        DWORD number = 0;
        size = sizeof number;
        // The type filter makes the call fail for a value that isn't a DWORD. 300 needs two bytes;
        // cut to one it would read back as 44.
        ASSERT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, kTestKey, "Number", RRF_RT_REG_DWORD, nullptr,
                               &number, &size),
                  ERROR_SUCCESS);
        EXPECT_EQ(number, 300u);
        size = sizeof buf;
        ASSERT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, kTestKey, "Raw", RRF_RT_ANY, &type, buf, &size),
                  ERROR_SUCCESS);
        // Binary data gets no terminator added on reading, so three bytes stay three.
        EXPECT_EQ(size, 3u);
        EXPECT_TRUE(KeyExists("Software\\KvTestSupport"));
    }
    // The whole tree the object created is gone, including the parent it had to create.
    EXPECT_FALSE(KeyExists(kTestKey));
    EXPECT_FALSE(KeyExists("Software\\KvTestSupport"));
}

TEST(Registry, ExistingKeyKeepsItsOtherValues)
{
    ScopedRegKey outer(kTestKey);
    ASSERT_TRUE(outer.SetString("Keep", "yes"));
    {
        // The key exists already, so when this inner object goes it may take back only its own
        // value, Temp.
        ScopedRegKey inner(kTestKey);
        ASSERT_TRUE(inner.SetString("Temp", "x"));
    }
    EXPECT_TRUE(KeyExists(kTestKey));
    char buf[8] = {};
    DWORD size = sizeof buf;
    EXPECT_EQ(RegGetValueA(HKEY_LOCAL_MACHINE, kTestKey, "Keep", RRF_RT_ANY, nullptr, buf, &size),
              ERROR_SUCCESS);
    size = sizeof buf;
    // "x" needs two bytes with its terminator and the buffer has eight, so the failure can't come
    // from a short buffer.
    EXPECT_NE(RegGetValueA(HKEY_LOCAL_MACHINE, kTestKey, "Temp", RRF_RT_ANY, nullptr, buf, &size),
              ERROR_SUCCESS);
}

TEST(MessageBoxes, CatcherRecordsTextAndCaptionAndPressesOk)
{
    // It has to exist before the box opens, because MessageBoxA blocks until something answers it.
    MessageBoxCatcher catcher;
    int answer = MessageBoxA(nullptr, "No device was found!", "Error", MB_OK);
    EXPECT_EQ(answer, IDOK);
    auto boxes = catcher.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, "No device was found!");
    EXPECT_EQ(boxes[0].caption, "Error");
}

TEST(MessageBoxes, GbkTextArrivesByteForByte)
{
    // "没有可用的设备" / "错误" in code page 936.
    const char text[] = "\xC3\xBB\xD3\xD0\xBF\xC9\xD3\xC3\xB5\xC4\xC9\xE8\xB1\xB8";
    const char caption[] = "\xB4\xED\xCE\xF3";
    // MessageBoxA converts through the ANSI code page; under another one these bytes could come
    // back changed.
    ASSERT_EQ(GetACP(), 936u) << "the test prefix runs in the GBK code page";
    MessageBoxCatcher catcher;
    MessageBoxA(nullptr, text, caption, MB_OK);
    auto boxes = catcher.Boxes();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, text);
    EXPECT_EQ(boxes[0].caption, caption);
}

TEST(MessageBoxes, CatcherHooksAnotherThread)
{
    MessageBoxCatcher* catcher = nullptr;
    std::thread worker([&] {
        // Built on the worker, the thread that opens the box.
        MessageBoxCatcher local;
        catcher = &local;
        MessageBoxA(nullptr, "from a worker", "Error", MB_OK);
        EXPECT_EQ(local.Count(), 1u);
    });
    worker.join();
}

TEST(Com, ScopeInitialisesTheApartment)
{
    ComScope com;
    // SUCCEEDED also accepts S_FALSE, which COM returns when the thread was initialised before.
    EXPECT_TRUE(SUCCEEDED(com.Result()));
    IUnknown* unk = nullptr;
    // The filter graph of Wine's quartz is there and creatable.
    const CLSID clsidFilterGraph = {0xe436ebb3, 0x524f, 0x11ce, {0x9f, 0x53, 0x00, 0x20, 0xaf, 0x0b, 0xa7, 0x70}};
    HRESULT hr = CoCreateInstance(clsidFilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                  reinterpret_cast<void**>(&unk));
    // A failure ends the test here, before Release is called through a null pointer.
    ASSERT_EQ(hr, S_OK);
    unk->Release();
}

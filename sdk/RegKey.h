// A registry key handle that closes itself.
#pragma once

#include <windows.h>

namespace kvcam {

class RegKey {
public:
    RegKey() = default;
    ~RegKey() { Close(); }
    RegKey(const RegKey&) = delete;
    RegKey& operator=(const RegKey&) = delete;

    // HKEY_LOCAL_MACHINE\path with KEY_READ; false if it cannot be opened.
    bool OpenForRead(const char* path)
    {
        Close();
        HKEY key = nullptr;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
            return false;
        m_key = key;
        return true;
    }
    // Opens HKEY_LOCAL_MACHINE\path for reading, creating it when it is missing and the process
    // may write there.
    bool CreateForRead(const char* path)
    {
        Close();
        HKEY key = nullptr;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ,
                            nullptr, &key, nullptr) != ERROR_SUCCESS)
            return false;
        m_key = key;
        return true;
    }
    void Close()
    {
        if (m_key)
            RegCloseKey(m_key);
        m_key = nullptr;
    }
    HKEY Get() const { return m_key; }

private:
    HKEY m_key = nullptr;
};

}  // namespace kvcam

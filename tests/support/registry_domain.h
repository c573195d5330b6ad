// The TCP/IP domain values of the Wine prefix's registry, which the local name query reads:
// tests set them and put back what they found. Header-only, like the other fixtures.
#pragma once
#include <windows.h>
#include <string.h>
#include <vector>

inline const char kTransientKey[] =
    "System\\CurrentControlSet\\Services\\Tcpip\\Parameters\\Transient";
inline const char kParametersKey[] = "System\\CurrentControlSet\\Services\\Tcpip\\Parameters";

// A "Domain" value as the test found it, put back (or removed, with its key when the test
// made that) when the object goes.
struct SavedDomain {
    const char *keyName;
    bool keyExisted = false, valueExisted = false;
    DWORD type = 0;
    std::vector<BYTE> data;

    explicit SavedDomain(const char *name) : keyName(name)
    {
        HKEY key;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyName, 0, KEY_READ, &key) != ERROR_SUCCESS)
            return;
        keyExisted = true;
        DWORD cb = 0;
        if (RegQueryValueExA(key, "Domain", nullptr, &type, nullptr, &cb) == ERROR_SUCCESS) {
            data.resize(cb);
            valueExisted =
                RegQueryValueExA(key, "Domain", nullptr, &type, data.data(), &cb) == ERROR_SUCCESS;
            data.resize(cb);
        }
        RegCloseKey(key);
    }
    // Sets the value (nullptr: removes it).
    bool Set(const char *text, DWORD valueType = REG_SZ)
    {
        HKEY key;
        if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, keyName, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                            &key, nullptr) != ERROR_SUCCESS)
            return false;
        LONG status =
            text ? RegSetValueExA(key, "Domain", 0, valueType, reinterpret_cast<const BYTE *>(text),
                                  static_cast<DWORD>(strlen(text) + 1))
                 : RegDeleteValueA(key, "Domain");
        RegCloseKey(key);
        return status == ERROR_SUCCESS || (!text && status == ERROR_FILE_NOT_FOUND);
    }
    ~SavedDomain()
    {
        if (!keyExisted) {
            RegDeleteKeyA(HKEY_LOCAL_MACHINE, keyName);
            return;
        }
        HKEY key;
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, keyName, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
            return;
        if (valueExisted)
            RegSetValueExA(key, "Domain", 0, type, data.data(), static_cast<DWORD>(data.size()));
        else
            RegDeleteValueA(key, "Domain");
        RegCloseKey(key);
    }
};

// Holds a named mutex while it lives: the test programs run at once, and only one test at a
// time may change the domain values.
struct DomainMutex {
    HANDLE mutex = CreateMutexA(nullptr, FALSE, "corvnet-tests-tcpip-domain");
    bool held = mutex && WaitForSingleObject(mutex, 60000) != WAIT_TIMEOUT;
    DomainMutex() = default;
    DomainMutex(const DomainMutex &) = delete;
    DomainMutex &operator=(const DomainMutex &) = delete;
    ~DomainMutex()
    {
        if (held)
            ReleaseMutex(mutex);
        if (mutex)
            CloseHandle(mutex);
    }
};

// Both domain values, for one test at a time across the test programs; what the test
// changed goes back (members go in reverse order) before the mutex is given up.
struct DomainValues {
    DomainMutex lock;
    SavedDomain transient{kTransientKey}, parameters{kParametersKey};
};

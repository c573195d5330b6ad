// Values of the current user's registry that tests write and remove: the user's proxy
// settings ("Internet Settings"), the library's own settings key. Only tests that hold the
// CTest lock settings_registry use them (the hosts tests). Header-only.
#pragma once
#include <winsock2.h>
#include <windows.h>
#include <string>

inline const char kInternetSettingsKey[] =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

inline bool SetString(const char *key, const char *name, const std::string &value)
{
    HKEY k;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k,
                        nullptr) != ERROR_SUCCESS)
        return false;
    bool ok = RegSetValueExA(k, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                             static_cast<DWORD>(value.size() + 1)) == ERROR_SUCCESS;
    RegCloseKey(k);
    return ok;
}

inline bool SetNumber(const char *key, const char *name, DWORD value)
{
    HKEY k;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_SET_VALUE, nullptr, &k,
                        nullptr) != ERROR_SUCCESS)
        return false;
    bool ok = RegSetValueExA(k, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value),
                             sizeof(value)) == ERROR_SUCCESS;
    RegCloseKey(k);
    return ok;
}

inline bool ReadNumber(const char *key, const char *name, DWORD *value)
{
    HKEY k;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, key, 0, KEY_QUERY_VALUE, &k) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, cb = sizeof(*value);
    bool ok = RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE *>(value), &cb) ==
                  ERROR_SUCCESS &&
              type == REG_DWORD;
    RegCloseKey(k);
    return ok;
}

inline void Remove(const char *key, const char *name)
{
    HKEY k;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, key, 0, KEY_SET_VALUE, &k) == ERROR_SUCCESS) {
        RegDeleteValueA(k, name);
        RegCloseKey(k);
    }
}

// The user's proxy values (ProxyEnable, ProxyServer, ProxyOverride) removed.
inline void RemoveUserProxy()
{
    for (const char *name : {"ProxyEnable", "ProxyServer", "ProxyOverride"})
        Remove(kInternetSettingsKey, name);
}

// Choosing the security provider, and its client half, for one test process.
#pragma once
#include "library_fixture.h"
#include <stdio.h>
#include <string>

// Makes the library of this process load corvtls.dll (beside corvnet.dll) as its security
// provider, and with ownClient corvtls's own client half as well, without changing the user's
// settings that every other test process reads: the library reads the "SecurityProvider" value
// under HKEY_CURRENT_USER when it loads its provider, and corvtls its "SecurityClient" value
// then, so for that load (a secure connect to a closed port makes it) the process's
// HKEY_CURRENT_USER is pointed at a private key holding the values, and put back at once.
inline ::testing::AssertionResult LoadCorvtlsForThisProcess(bool ownClient = false)
{
    char path[MAX_PATH] = {};
    GetModuleFileNameA(GetModuleHandleA("corvnet.dll"), path, MAX_PATH);
    char *slash = strrchr(path, '\\');
    if (!slash)
        return ::testing::AssertionFailure() << "corvnet.dll is not loaded";
    lstrcpyA(slash + 1, "corvtls.dll");
    char own[64];
    snprintf(own, sizeof(own), "Software\\corvnet-tests\\provider-%lu", GetCurrentProcessId());
    HKEY root = nullptr, settings = nullptr;
    std::string settingsPath = std::string(own) + "\\" + INET_SETTINGS_KEY;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, own, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &root,
                        nullptr) != ERROR_SUCCESS ||
        RegCreateKeyExA(HKEY_CURRENT_USER, settingsPath.c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                        nullptr, &settings, nullptr) != ERROR_SUCCESS)
        return ::testing::AssertionFailure() << "no private settings key";
    RegSetValueExA(settings, "SecurityProvider", 0, REG_SZ, reinterpret_cast<const BYTE *>(path),
                   lstrlenA(path) + 1);
    if (ownClient)
        RegSetValueExA(settings, "SecurityClient", 0, REG_SZ,
                       reinterpret_cast<const BYTE *>("corvtls"), 8);
    RegCloseKey(settings);
    LONG overridden = RegOverridePredefKey(HKEY_CURRENT_USER, root);
    SOCKET h = overridden == ERROR_SUCCESS
                   ? InetConnectExA("127.0.0.1", ClosedTcpPort(), INET_PROTOCOL_TCP, 5,
                                    INET_OPTION_SECURE, INET_ADDRESS_ANY, 0, nullptr)
                   : INVALID_SOCKET;
    RegOverridePredefKey(HKEY_CURRENT_USER, nullptr);
    RegCloseKey(root);
    RegDeleteTreeA(HKEY_CURRENT_USER, own);
    if (h != INVALID_SOCKET)
        InetDisconnect(h);
    if (overridden != ERROR_SUCCESS)
        return ::testing::AssertionFailure() << "RegOverridePredefKey: " << overridden;
    if (!GetModuleHandleA("corvtls.dll"))
        return ::testing::AssertionFailure() << "corvtls.dll was not loaded";
    return ::testing::AssertionSuccess();
}

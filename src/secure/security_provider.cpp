/*
 * security_provider.cpp - binding the platform's security functions by name: the SSPI
 * module with the Schannel package and the CryptoAPI certificate module, loaded on the
 * first secure call and kept until the library's process-wide teardown. A load that fails
 * is not tried again before then.
 *
 * The registry value "SecurityProvider" under the current user's settings key may name
 * another SSPI module to load in place of the platform's (a full path or a module name):
 * a platform whose own provider lacks a part (a server side, say) can be given one.
 */
#include "secure/secure.h"

SecurityApi g_security;

/* The entries of the provider's table the library keeps: up to SetContextAttributesA. */
#define SECURITY_TABLE_ENTRIES 28
static_assert(sizeof(SecurityFunctionTableA) >= SECURITY_TABLE_ENTRIES * sizeof(void *),
              "the provider table holds the 28 entries copied");

BOOL SecurityReady()
{
    if (g_security.state == SECURITY_READY)
        return TRUE;
    SetLastLibraryError(LN_ERROR_SECURITY_NOT_INITIALIZED);
    return FALSE;
}

/* The module named by the settings value, into lpszModule (cchModule characters); FALSE when
 * the value is absent, empty or not a string. */
static BOOL ConfiguredSecurityModule(LPSTR lpszModule, DWORD cchModule)
{
    HKEY key;
    if (PlatRegOpenKeyExA(HKEY_CURRENT_USER, INET_SETTINGS_KEY, 0, KEY_QUERY_VALUE, &key) !=
        ERROR_SUCCESS)
        return FALSE;
    DWORD type = 0, cb = cchModule - 1;
    LONG status = PlatRegQueryValueExA(key, SECURITY_PROVIDER_VALUE, nullptr, &type,
                                       reinterpret_cast<LPBYTE>(lpszModule), &cb);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ))
        return FALSE;
    lpszModule[cb < cchModule ? cb : cchModule - 1] = 0;
    return lpszModule[0] != 0;
}

template <class F> static BOOL Bind(F &entry, HMODULE hModule, LPCSTR lpszName)
{
    entry = reinterpret_cast<F>(PlatGetProcAddress(hModule, lpszName));
    return entry != nullptr;
}

/* The load itself; TRUE when every required entry point was found. */
static BOOL BindSecurityModules()
{
    OSVERSIONINFOA version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    if (!GetVersionExA(&version) || version.dwMajorVersion <= 3)
        return FALSE;
    BOOL ninetyFive = version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS;
    if (!ninetyFive && version.dwPlatformId != VER_PLATFORM_WIN32_NT)
        return FALSE;

    CHAR configured[MAX_PATH];
    g_security.configuredModule = ConfiguredSecurityModule(configured, sizeof(configured));
    LPCSTR securityName =
        g_security.configuredModule ? configured : (ninetyFive ? "schannel.dll" : "security.dll");
    UINT previousMode = SetErrorMode(SEM_NOOPENFILEERRORBOX);
    g_security.securityModule = PlatLoadLibraryA(securityName);
    g_security.certificateModule = PlatLoadLibraryA("crypt32.dll");
    SetErrorMode(previousMode);
    if (!g_security.securityModule || !g_security.certificateModule)
        return FALSE;

    HMODULE crypt = g_security.certificateModule;
    SecurityApi &api = g_security;
    BOOL all = TRUE;
#define X(result, name, params) all &= Bind(api.name, crypt, #name);
    CRYPTO_CALLS(X)
#undef X
    BOOL pfx = !ninetyFive && version.dwMajorVersion > 4;
#define X(result, name, params) pfx = pfx && Bind(api.name, crypt, #name);
    CRYPTO_PFX_CALLS(X)
#undef X
    if (!pfx) {
#define X(result, name, params) api.name = nullptr;
        CRYPTO_PFX_CALLS(X)
#undef X
    }
    if (!all)
        return FALSE;

    INIT_SECURITY_INTERFACE_A init = nullptr;
    if (!Bind(init, g_security.securityModule, "InitSecurityInterfaceA"))
        return FALSE;
    PSecurityFunctionTableA table = init();
    if (!table)
        return FALSE;
    CopyMemory(&g_security.table, table, SECURITY_TABLE_ENTRIES * sizeof(void *));
    if (ninetyFive) {
        /* That family's provider offers sealing in the two reserved entries instead. */
        if (!g_security.table.Reserved3 || !g_security.table.Reserved4)
            return FALSE;
        g_security.table.EncryptMessage = reinterpret_cast<ENCRYPT_MESSAGE_FN>(table->Reserved3);
        g_security.table.DecryptMessage = reinterpret_cast<DECRYPT_MESSAGE_FN>(table->Reserved4);
    }
    return TRUE;
}

BOOL LoadSecurityProvider()
{
    /* One thread loads; a thread that arrives meanwhile waits for its verdict instead of
     * taking the half-made load for a failed one. */
    LONG state =
        InterlockedCompareExchange(&g_security.state, SECURITY_LOADING, SECURITY_NOT_ATTEMPTED);
    if (state == SECURITY_NOT_ATTEMPTED) {
        BOOL ready = BindSecurityModules();
        InterlockedExchange(&g_security.state, ready ? SECURITY_READY : SECURITY_FAILED);
    } else {
        while (g_security.state == SECURITY_LOADING)
            Sleep(1);
    }
    return SecurityReady();
}

VOID UnloadSecurityProvider()
{
    OSVERSIONINFOA version = {};
    version.dwOSVersionInfoSize = sizeof(version);
    /* Windows 95 itself keeps its modules loaded for the process. */
    if (!GetVersionExA(&version) || (version.dwPlatformId == VER_PLATFORM_WIN32_WINDOWS &&
                                     version.dwMajorVersion == 4 && version.dwMinorVersion == 0))
        return;
    if (g_security.securityModule)
        FreeLibrary(g_security.securityModule);
    if (g_security.certificateModule)
        FreeLibrary(g_security.certificateModule);
    /* The table is left for the next load to overwrite. */
    SecurityFunctionTableA table = g_security.table;
    ZeroMemory(&g_security, sizeof(g_security));
    g_security.table = table;
}

BOOL SecurityEverAttempted()
{
    return g_security.state != SECURITY_NOT_ATTEMPTED;
}

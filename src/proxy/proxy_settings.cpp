/*
 * proxy_settings.cpp - the proxy of each thread and the process default, and the choice of
 * the proxy for one connect.
 *
 * A setting is one block of the library heap: the parsed proxy (credentials decoded) and the
 * bypass masks after it. The thread's block hangs from a TLS slot of this subsystem's own,
 * the process default from a pointer changed under the library lock. A block that goes is
 * wiped first: credentials live no longer than the setting that holds them, and the library
 * writes them nowhere else.
 */
#include "hosts/external_address.h"
#include "hosts/hosts.h"
#include "proxy/proxy.h"

/* The longest bypass list a setting takes. */
#define PROXY_BYPASS_MAX 4096
/* The longest text InetSetProxy takes: credentials escaped three bytes a byte. */
#define PROXY_TEXT_MAX 2048

struct ProxySetting {
    SIZE_T size; /* of the whole block, to wipe it */
    ProxySpec spec;
    CHAR bypass[1]; /* NUL-ended, "" for none; the block holds all of it */
};

static DWORD g_proxyTlsIndex = TLS_OUT_OF_INDEXES;
static ProxySetting *g_processProxy; /* under the library lock */

static VOID FreeSetting(ProxySetting *setting)
{
    if (!setting)
        return;
    SecureZeroMemory(setting, setting->size);
    LibFree(setting);
}

VOID AttachProxies(HINSTANCE)
{
    g_proxyTlsIndex = TlsAlloc();
}

VOID ForgetThreadProxy()
{
    if (g_proxyTlsIndex == TLS_OUT_OF_INDEXES)
        return;
    auto *setting = static_cast<ProxySetting *>(TlsGetValue(g_proxyTlsIndex));
    if (setting) {
        TlsSetValue(g_proxyTlsIndex, nullptr);
        FreeSetting(setting);
    }
}

VOID ForgetProcessProxy()
{
    ProxySetting *setting;
    {
        LibraryLock lock;
        setting = g_processProxy;
        g_processProxy = nullptr;
    }
    FreeSetting(setting);
}

VOID DetachProxies()
{
    ForgetThreadProxy();
    ForgetProcessProxy();
    if (g_proxyTlsIndex != TLS_OUT_OF_INDEXES)
        TlsFree(g_proxyTlsIndex);
    g_proxyTlsIndex = TLS_OUT_OF_INDEXES;
}

/* A new block for the parsed text and the bypass list; null with the error recorded. */
static ProxySetting *MakeSetting(LPCSTR lpszProxy, LPCSTR lpszBypass)
{
    SIZE_T bypassLength = lpszBypass ? lstrlenA(lpszBypass) : 0;
    if (bypassLength > PROXY_BYPASS_MAX || (lpszProxy && lstrlenA(lpszProxy) > PROXY_TEXT_MAX)) {
        SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ProxySpec spec;
    if (!ParseProxyText(lpszProxy, &spec)) {
        SetLastLibraryError(LN_ERROR_PROXY_SETTING);
        return nullptr;
    }
    SIZE_T size = sizeof(ProxySetting) + bypassLength;
    auto *setting = static_cast<ProxySetting *>(LibAlloc(size));
    if (!setting) {
        WipeProxySpec(&spec);
        SetLastLibraryError(LN_ERROR_OUT_OF_MEMORY);
        return nullptr;
    }
    setting->size = size;
    setting->spec = spec;
    WipeProxySpec(&spec);
    if (bypassLength)
        CopyMemory(setting->bypass, lpszBypass, bypassLength);
    setting->bypass[bypassLength] = 0;
    return setting;
}

extern "C" INT WINAPI InetSetProxyA(LPCSTR lpszProxy, LPCSTR lpszBypass, DWORD dwFlags)
{
    if ((dwFlags & ~INET_PROXY_PROCESS) != 0 || g_proxyTlsIndex == TLS_OUT_OF_INDEXES) {
        SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
        return INET_ERROR;
    }
    ProxySetting *setting = nullptr;
    if (lpszProxy && lpszProxy[0] && !(setting = MakeSetting(lpszProxy, lpszBypass)))
        return INET_ERROR;
    ProxySetting *old;
    if (dwFlags & INET_PROXY_PROCESS) {
        LibraryLock lock;
        old = g_processProxy;
        g_processProxy = setting;
    } else {
        old = static_cast<ProxySetting *>(TlsGetValue(g_proxyTlsIndex));
        TlsSetValue(g_proxyTlsIndex, setting);
    }
    FreeSetting(old);
    return 0;
}

extern "C" INT WINAPI InetSetProxyW(LPCWSTR lpszProxy, LPCWSTR lpszBypass, DWORD dwFlags)
{
    /* Converted here rather than through AnsiArg so that the copy of any password on the
     * stack is wiped afterwards. */
    CHAR proxy[PROXY_TEXT_MAX + 2] = {};
    if (lpszProxy && lpszProxy[0] &&
        !WideCharToMultiByte(CP_ACP, 0, lpszProxy, -1, proxy, sizeof(proxy), nullptr, nullptr)) {
        SecureZeroMemory(proxy, sizeof(proxy));
        SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
        return INET_ERROR;
    }
    AnsiArg bypass(lpszBypass);
    INT result = INET_ERROR;
    if (bypass.ok())
        result = InetSetProxyA(lpszProxy ? proxy : nullptr, bypass.get(), dwFlags);
    SecureZeroMemory(proxy, sizeof(proxy));
    return result;
}

/* The setting's text, the password hidden, into lpszText; 0 when none is set. */
static BOOL SettingText(DWORD dwFlags, LPSTR lpszText, SIZE_T cchText)
{
    lpszText[0] = 0;
    if (g_proxyTlsIndex == TLS_OUT_OF_INDEXES)
        return FALSE;
    if (dwFlags & INET_PROXY_PROCESS) {
        LibraryLock lock;
        if (g_processProxy)
            FormatProxyText(&g_processProxy->spec, FALSE, lpszText, cchText);
    } else if (auto *setting = static_cast<ProxySetting *>(TlsGetValue(g_proxyTlsIndex))) {
        FormatProxyText(&setting->spec, FALSE, lpszText, cchText);
    }
    return TRUE;
}

extern "C" INT WINAPI InetGetProxyA(LPSTR lpszProxy, INT cchProxy, DWORD dwFlags)
{
    CHAR text[PROXY_TEXT_MAX];
    if ((dwFlags & ~INET_PROXY_PROCESS) != 0 || !SettingText(dwFlags, text, sizeof(text))) {
        SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
        return INET_ERROR;
    }
    return CopyTextResult(text, lpszProxy, cchProxy);
}

extern "C" INT WINAPI InetGetProxyW(LPWSTR lpszProxy, INT cchProxy, DWORD dwFlags)
{
    CHAR text[PROXY_TEXT_MAX];
    if ((dwFlags & ~INET_PROXY_PROCESS) != 0 || !SettingText(dwFlags, text, sizeof(text))) {
        SetLastLibraryError(LN_ERROR_INVALID_PARAMETER);
        return INET_ERROR;
    }
    return CopyTextResultWide(text, lpszProxy, cchProxy);
}

/* The user's proxy for the host and port, as an HTTP CONNECT proxy. */
static BOOL SystemProxy(LPCSTR lpszHost, UINT nPort, ProxySpec *lpProxy)
{
    ProxySettings system = {};
    if (!GetProxySettings(lpszHost, nPort, &system))
        return FALSE;
    lpProxy->kind = PROXY_HTTP;
    lstrcpynA(lpProxy->host, system.host, sizeof(lpProxy->host));
    lpProxy->port = system.port;
    return TRUE;
}

BOOL ChooseConnectProxy(LPCSTR lpszHost, UINT nPort, DWORD dwOptions, ProxySpec *lpProxy,
                        BOOL *lpbExplicit)
{
    ZeroMemory(lpProxy, sizeof(*lpProxy));
    *lpbExplicit = FALSE;
    if ((dwOptions & INET_OPTION_DIRECT) || g_proxyTlsIndex == TLS_OUT_OF_INDEXES)
        return FALSE;
    BOOL bypassed = FALSE;
    auto *setting = static_cast<ProxySetting *>(TlsGetValue(g_proxyTlsIndex));
    if (setting) {
        *lpProxy = setting->spec;
        bypassed = setting->bypass[0] && InetMatchHostNameA(lpszHost, setting->bypass, FALSE);
    } else {
        LibraryLock lock;
        if (g_processProxy) {
            *lpProxy = g_processProxy->spec;
            bypassed = g_processProxy->bypass[0] &&
                       InetMatchHostNameA(lpszHost, g_processProxy->bypass, FALSE);
        }
    }
    if (bypassed || lpProxy->kind == PROXY_DIRECT) {
        WipeProxySpec(lpProxy);
        return FALSE;
    }
    if (lpProxy->kind == PROXY_SYSTEM) {
        ZeroMemory(lpProxy, sizeof(*lpProxy));
        return SystemProxy(lpszHost, nPort, lpProxy);
    }
    *lpbExplicit = TRUE;
    return TRUE;
}

DWORD ProxyFailureError(const ProxyExchange *x)
{
    switch (x->failure) {
    case PROXY_FAILURE_REFUSED: return LN_ERROR_PROXY_REFUSED;
    case PROXY_FAILURE_AUTH_REQUIRED: return LN_ERROR_PROXY_AUTHENTICATION_REQUIRED;
    case PROXY_FAILURE_AUTH_REJECTED: return LN_ERROR_INVALID_PROXY_LOGIN;
    case PROXY_FAILURE_UNREACHABLE: return LN_ERROR_PROXY_TARGET_UNREACHABLE;
    case PROXY_FAILURE_TARGET_REFUSED: return LN_ERROR_PROXY_TARGET_REFUSED;
    case PROXY_FAILURE_FAMILY: return LN_ERROR_ADDRESS_FAMILY;
    case PROXY_FAILURE_TARGET_NAME: return LN_ERROR_INVALID_HOSTNAME;
    default: return LN_ERROR_PROXY_PROTOCOL;
    }
}

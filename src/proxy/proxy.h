/*
 * proxy.h - the proxies of the connects, as the connect uses them.
 */
#ifndef CORVNET_PROXY_H
#define CORVNET_PROXY_H

#include "core/internal.h"
#include "proxy/proxy_exchange.h"
#include "proxy/proxy_text.h"

/* The proxy a connect to the host and port goes through, in this order: none with
 * INET_OPTION_DIRECT; else the calling thread's setting, else the process default, else
 * none; a host that the setting's bypass masks match goes direct, and "system" is the
 * user's proxy settings and bypass list for that host and port (an HTTP CONNECT proxy).
 * TRUE with *lpProxy filled (credentials included: the caller wipes it after use), FALSE
 * for a direct connection (*lpProxy then kind PROXY_DIRECT). lpbExplicit: whether the
 * application named a proxy itself (not "system"), which datagram handles refuse. */
BOOL ChooseConnectProxy(LPCSTR lpszHost, UINT nPort, DWORD dwOptions, ProxySpec *lpProxy,
                        BOOL *lpbExplicit);

/* The subsystem's steps: its TLS slot made at attach and freed at detach, the settings
 * wiped and freed with the thread (DLL_THREAD_DETACH) and with the library. */
VOID AttachProxies(HINSTANCE hModule);
VOID DetachProxies();
VOID ForgetThreadProxy();
VOID ForgetProcessProxy();

/* The library error of a failed exchange. */
DWORD ProxyFailureError(const ProxyExchange *x);

/* Wipes a block that held credentials. */
inline VOID WipeProxySpec(ProxySpec *lpProxy)
{
    SecureZeroMemory(lpProxy, sizeof(*lpProxy));
}

#endif

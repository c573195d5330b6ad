/*
 * external_address.h - the external address discovery's internal steps.
 */
#ifndef CORVNET_EXTERNAL_ADDRESS_H
#define CORVNET_EXTERNAL_ADDRESS_H

#include "core/internal.h"
#include "hosts/external_address_text.h"

/* The web proxy the user set up for a host and port. */
struct ProxySettings {
    DWORD port;
    CHAR host[PROXY_HOST_SIZE];
};

/* Fills lpProxy and returns TRUE when the user's proxy settings send the host and port
 * through a proxy (enabled, the host not in the bypass list, an entry for the port's
 * scheme); FALSE otherwise. */
BOOL GetProxySettings(LPCSTR lpszHost, UINT nPort, ProxySettings *lpProxy);

/* Forgets the answer kept in memory (the registry's copy stays), so that the next call asks
 * again: the white-box tests start each run from there. */
VOID ForgetExternalAddress();

#endif

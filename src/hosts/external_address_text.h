/*
 * external_address_text.h - the text work of the external address discovery, free of any
 * window, registry or socket code so that it builds and is fuzzed on its own: the reply's
 * label, the proxy-server value, and which addresses count as public.
 */
#ifndef CORVNET_EXTERNAL_ADDRESS_TEXT_H
#define CORVNET_EXTERNAL_ADDRESS_TEXT_H

#define PROXY_HOST_SIZE 128

/* The offset just past the first "External Address:" (any case) in the cbText bytes of
 * text, wherever it begins (also right after a partial copy of its own start); -1 when it is
 * not there. */
int FindAddressLabel(const char *text, unsigned cbText);

/* The address text after the label at offset: spaces, tabs, CR and LF skipped, then the run
 * of digits and dots, copied (cut to cbAddress - 1 characters) and terminated. */
void TakeAddressText(const char *text, unsigned cbText, int offset, char *lpszAddress,
                     unsigned cbAddress);

/* The proxy a "ProxyServer" value names for the port's scheme (ftp 21, gopher 70, http 80,
 * https 443): entries separated by ';', each "[scheme=]host:port" with a port from 1 to
 * 65535; an entry without scheme serves every scheme. The first entry that applies wins:
 * its host (cut to 127 characters) and port are stored and 1 returned; 0 when none does. */
int FindProxyForPort(const char *lpszValue, unsigned nPort, char lpszHost[PROXY_HOST_SIZE],
                     unsigned *lpnProxyPort);

/* 1 for an address (network order) outside the private and loopback ranges (10/8, 127/8,
 * 172.16/12, 192.168/16); 0 for one inside them, for 0 and for 255.255.255.255. */
int IsPublicAddress(unsigned long dwNetworkOrder);

#endif

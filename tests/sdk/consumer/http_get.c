/* A blocking HTTP/1.0 GET: the status line, then the count of the body's bytes.
 *
 *     http_get host port path
 */
#include <corvnet.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    if (argc != 4 || !InetInitializeA(NULL, NULL))
        return 2;
    SOCKET s = InetConnectA(argv[1], (UINT)atoi(argv[2]), INET_PROTOCOL_TCP, 10);
    char line[1024];
    INT length = sizeof(line);
    snprintf(line, sizeof(line), "GET %s HTTP/1.0\r\nHost: %s", argv[3], argv[1]);
    if (s == INVALID_SOCKET || !InetWriteLineA(s, line, NULL) || !InetWriteLineA(s, "", NULL) ||
        !InetReadLineA(s, line, &length)) {
        fprintf(stderr, "http_get: error 0x%08lX\n", (unsigned long)InetGetLastError());
        return 1;
    }
    printf("%s\n", line);
    do { /* the headers, up to the empty line */
        length = sizeof(line);
    } while (InetReadLineA(s, line, &length) && length > 0);
    long body = 0;
    INT n;
    while ((n = InetRead(s, line, sizeof(line))) > 0)
        body += n;
    printf("%ld bytes\n", body);
    InetDisconnect(s);
    InetUninitialize();
    return 0;
}

/* A first program on the installed SDK, in C: it prints the library's version, connects to
 * the host and port given, sends a line and prints the line that comes back.
 *
 *     consumer host port
 */
#include <corvnet.h>
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    INITDATAA data = {0};
    data.dwSize = sizeof(data);
    if (argc != 3 || !InetInitializeExA(NULL, NULL, &data)) {
        fprintf(stderr, "usage: consumer host port\n");
        return 2;
    }
    printf("corvnet %lu.%lu.%lu\n", (unsigned long)data.dwVersionMajor,
           (unsigned long)data.dwVersionMinor, (unsigned long)data.dwVersionBuild);
    SOCKET s = InetConnectA(argv[1], (UINT)atoi(argv[2]), INET_PROTOCOL_TCP, 10);
    char line[256];
    INT length = sizeof(line);
    int ok = s != INVALID_SOCKET && InetWriteLineA(s, "hello from the SDK", NULL) &&
             InetReadLineA(s, line, &length);
    if (ok)
        printf("echoed: %s\n", line);
    else
        fprintf(stderr, "consumer: error 0x%08lX\n", (unsigned long)InetGetLastError());
    if (s != INVALID_SOCKET)
        InetDisconnect(s);
    InetUninitialize();
    return ok ? 0 : 1;
}

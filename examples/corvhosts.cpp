// corvhosts - names and addresses through the library: loads a host file, resolves names and
// addresses through it (the provider answers what it does not list), matches a name against a
// mask list, and prints who this host is: its name, a connection's two ends and the local
// address string of a listener.
//
//     corvhosts HOSTFILE NAME...
#include <corvnet.h>
#include <stdio.h>

static void PrintError(const char *what)
{
    char text[256];
    InetGetErrorStringA(0, text, sizeof(text));
    printf("%s: 0x%08lX %s\n", what, InetGetLastError(), text);
}

static const char *Dotted(DWORD address, char *text, int cch)
{
    InetFormatAddressA(address, text, cch);
    return text;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: corvhosts HOSTFILE NAME...\n");
        return 2;
    }
    if (!InetInitializeA(NULL, NULL)) {
        PrintError("InetInitialize");
        return 1;
    }
    int entries = InetSetHostFileA(argv[1]);
    if (entries == INET_ERROR) {
        PrintError("InetSetHostFile");
        InetUninitialize();
        return 1;
    }
    char path[MAX_PATH], text[64], name[256];
    InetGetHostFileA(path, sizeof(path));
    printf("host file %s: %d entries\n", path, entries);
    for (int i = 2; i < argc; i++) {
        DWORD address = InetGetHostAddressA(argv[i]);
        if (address == INET_ADDRESS_NONE) {
            printf("  %s: not resolved\n", argv[i]);
            continue;
        }
        if (InetGetHostNameA(address, name, sizeof(name)) == INET_ERROR)
            name[0] = 0;
        printf("  %s -> %s -> %s%s\n", argv[i], Dotted(address, text, sizeof(text)),
               name[0] ? name : "(no name)",
               InetMatchHostNameA(argv[i], "*.example;10.*", TRUE) ? "  [matches *.example;10.*]"
                                                                   : "");
    }

    if (InetGetLocalNameA(name, sizeof(name)) > 0)
        printf("local name: %s\n", name);
    SOCKET listener = InetListen(INET_ADDRESS_LOOPBACK, 0);
    DWORD address = 0;
    UINT port = 0;
    if (listener == INVALID_SOCKET || InetGetLocalAddress(listener, &address, &port) != 0) {
        PrintError("InetListen");
    } else {
        InetGetLocalAddressStringA(listener, text, sizeof(text));
        printf("listener on %s port %u, local address string %s\n",
               Dotted(address, name, sizeof(name)), port, text);
        SOCKET client = InetConnectA("127.0.0.1", port, INET_PROTOCOL_TCP, 5);
        SOCKET server = client == INVALID_SOCKET ? INVALID_SOCKET : InetAccept(listener, 5);
        if (server == INVALID_SOCKET) {
            PrintError("connect and accept");
        } else {
            DWORD local = 0, peer = 0;
            UINT localPort = 0, peerPort = 0;
            InetGetLocalAddress(client, &local, &localPort);
            InetGetPeerAddress(client, &peer, &peerPort);
            char localText[32], peerText[32];
            printf("connection: local %s port %u, peer %s port %u\n",
                   Dotted(local, localText, sizeof(localText)), localPort,
                   Dotted(peer, peerText, sizeof(peerText)), peerPort);
            InetDisconnect(server);
        }
        if (client != INVALID_SOCKET)
            InetDisconnect(client);
        InetDisconnect(listener);
    }
    InetUninitialize();
    return 0;
}

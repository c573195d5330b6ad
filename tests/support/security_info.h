// The security information calls in both forms under one name, for tests written once for
// the ANSI and the wide record. Header-only, because it calls the library, which
// test_support itself does not link.
#pragma once
#include <corvnet.h>

inline BOOL GetSecurityInfo(SOCKET h, SECURITYINFOA *info)
{
    return InetGetSecurityInformationA(h, info);
}
inline BOOL GetSecurityInfo(SOCKET h, SECURITYINFOW *info)
{
    return InetGetSecurityInformationW(h, info);
}

// The few Windows base types the pure sources use, for their native build with the fuzzer
// (types only: every function comes from the library's own sources). The widths are those
// of the 32-bit DLL.
#pragma once

typedef unsigned char BYTE;
typedef unsigned int DWORD;
typedef int BOOL;
typedef void VOID;
#define TRUE 1
#define FALSE 0

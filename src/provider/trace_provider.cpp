/*
 * trace_provider.cpp - the optional trace provider. Until it is loaded every trace hook of
 * the primitives is empty and the primitives call only the sockets provider.
 */
#include "core/internal.h"

TraceHooks g_traceHooks;
static volatile LONG g_traceCount;

VOID DisableTraceOnce()
{
    if (InterlockedCompareExchange(&g_traceCount, 0, 0) <= 0)
        return;
    InterlockedDecrement(&g_traceCount);
}

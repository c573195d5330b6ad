/*
 * dll_main.cpp - the module's entry point. The DLL links without the C run-time, so this is
 * the entry the loader calls directly.
 */
#include "core/internal.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved)
{
    if (fdwReason == DLL_PROCESS_ATTACH)
        LibraryAttach(hinstDLL);
    else if (fdwReason == DLL_THREAD_DETACH) {
        /* These take only their own locks (the hazard slots', the heap's), never the
         * library's. */
        ForgetThreadHazards();
        LibraryThreadDetach();
    } else if (fdwReason == DLL_PROCESS_DETACH)
        LibraryDetach();
    return TRUE;
}

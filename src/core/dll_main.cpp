/*
 * dll_main.cpp - the module's entry point. The DLL links without the C run-time, so this is
 * the entry the loader calls directly.
 */
#include "core/internal.h"

extern "C" BOOL WINAPI DllMain(HINSTANCE hinstDLL, DWORD fdwReason, LPVOID lpvReserved)
{
    if (fdwReason == DLL_PROCESS_ATTACH)
        LibraryAttach(hinstDLL);
    else if (fdwReason == DLL_THREAD_DETACH)
        ForgetThreadHazards(); /* takes only the hazard slots' own lock, never the library's */
    else if (fdwReason == DLL_PROCESS_DETACH)
        LibraryDetach();
    return TRUE;
}

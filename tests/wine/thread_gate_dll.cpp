// A DLL that can hold back the start of every new thread of its process:
// while its gate is shut, its DllMain waits in DLL_THREAD_ATTACH, under the
// loader lock, as a DLL's initialiser on another thread would hold it.
#include <windows.h>

#define ZEL_DLL_EXPORT extern "C" __declspec(dllexport)

namespace {

constexpr DWORD gate_guard_ms = 60000;  // a hang guard only
HANDLE gate = NULL;                     // signalled while open

}  // namespace

ZEL_DLL_EXPORT void zel_gate_shut() {
    ResetEvent(gate);
}

ZEL_DLL_EXPORT void zel_gate_open() {
    SetEvent(gate);
}

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) gate = CreateEventA(NULL, TRUE, TRUE, NULL);
    if (reason == DLL_THREAD_ATTACH && gate) WaitForSingleObject(gate, gate_guard_ms);
    return gate != NULL;
}

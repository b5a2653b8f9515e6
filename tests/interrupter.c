// SPDX-FileCopyrightText: 2026 The Vennocast authors
// SPDX-License-Identifier: MIT

/*
 * interrupter STATUS EVENT PROGRAM [ARGUMENT...]: how tests/e2e.py sends a
 * Windows build a Ctrl-C (EVENT "ctrl-c") or a Ctrl-Break ("ctrl-break")
 * after its command has ended and before it exits, on purpose.  Starts the
 * rest of its own command line as its debugger, holds the program's main
 * thread at the entry of ExitProcess (where the command has ended and the
 * program is on its way out), and runs the program's own Ctrl-C routine
 * with the event in a new thread of it, as Windows does in every process
 * on a console for each Ctrl-C or Ctrl-Break.  Once that thread has ended
 * it lets the main thread go, waits for the program and writes
 * "PID EXIT-CODE HOW" to the file STATUS: HOW is "outlived" where the
 * program was still there when the Ctrl-C thread ended, "ended" where it
 * ended while its main thread was held, in its Ctrl-C routine.
 *
 * An event that the console delivers while the command runs may reach the
 * program at any time after the command has ended; a test that sent one
 * and waited, or raced a signal against the exit, would see that moment
 * only by chance.  A debugger stops the program at a point of its own
 * choosing, every time:
 *
 * - It is built for each build's bitness: a debugger must match its
 *   debuggee.  Windows loads kernel32 and kernelbase at the same address
 *   in every process of one bitness, so ExitProcess and CtrlRoutine are
 *   where they are here; the bytes there must match this process's before
 *   anything is written or started.
 * - The main thread is held at the first instruction of ExitProcess, where
 *   it holds none of the locks (the loader's, the heap's) that the new
 *   thread takes as it starts and ends.
 * - CtrlRoutine (kernel32's, from kernelbase, which Windows starts with
 *   the event for its argument) first raises DBG_CONTROL_C to a debugger
 *   for a Ctrl-C, and runs the program's handlers only if the debugger
 *   passes it on: it does.  For a Ctrl-Break, Windows' raises
 *   DBG_CONTROL_BREAK, which is passed on alike; Wine's (8.0) raises
 *   nothing and runs the handlers at once.
 *
 * Any other exception but a breakpoint (the loader's, at the start) is
 * passed on too.  A program that ends without reaching ExitProcess, or a
 * Ctrl-C routine that raises no DBG_CONTROL_C for a Ctrl-C, is an error of
 * this test: it says so on standard error, writes nothing and exits 2.
 */
#include <stdio.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include "arguments.h"

static int fail(const wchar_t *what)
{
    fwprintf(stderr, L"interrupter: %ls (error %lu)\n", what, GetLastError());
    return 2;
}

/* Whether the code at `at` in `process` is the code at `at` here. */
static BOOL same_code(HANDLE process, const BYTE *at)
{
    BYTE theirs[16];
    SIZE_T read = 0;
    return ReadProcessMemory(process, at, theirs, sizeof theirs, &read) && read == sizeof theirs &&
           memcmp(theirs, at, sizeof theirs) == 0;
}

/* Code is written as debuggers write it: with the page made writable for
 * the write.  An emulator that translates code (qemu-user, which runs the
 * 32-bit Wine here) drops its translations of a page that loses execute
 * permission, and would otherwise run its stale copy of the byte. */
static BOOL write_byte(HANDLE process, BYTE *at, BYTE value)
{
    DWORD protection = 0, unused;
    SIZE_T written = 0;
    if (!VirtualProtectEx(process, at, 1, PAGE_READWRITE, &protection))
        return FALSE;
    if (!WriteProcessMemory(process, at, &value, 1, &written) || written != 1) {
        VirtualProtectEx(process, at, 1, protection, &unused);
        return FALSE;
    }
    return VirtualProtectEx(process, at, 1, protection, &unused) &&
           FlushInstructionCache(process, at, 1);
}

/* The main thread, stopped at the breakpoint, is to go on from `at` and is
 * suspended until the Ctrl-C thread has ended. */
static BOOL hold(HANDLE thread, BYTE *at)
{
    CONTEXT context = {.ContextFlags = CONTEXT_CONTROL};
    if (!GetThreadContext(thread, &context))
        return FALSE;
#ifdef _WIN64
    context.Rip = (DWORD64)at;
#else
    context.Eip = (DWORD)at;
#endif
    return SetThreadContext(thread, &context) && SuspendThread(thread) != (DWORD)-1;
}

int wmain(int argc, wchar_t **argv)
{
    STARTUPINFOW startup = {.cb = sizeof startup};
    PROCESS_INFORMATION child;
    const HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
    BYTE *const exit_process = (BYTE *)(ULONG_PTR)GetProcAddress(kernel32, "ExitProcess");
    BYTE *ctrl_routine = (BYTE *)(ULONG_PTR)GetProcAddress(kernel32, "CtrlRoutine");
    BYTE original = 0;
    BOOL armed = FALSE, held = FALSE, reached = FALSE, raised = FALSE;
    DWORD ctrl_event, ctrl_thread = 0;
    DEBUG_EVENT event;
    wchar_t *line;
    FILE *status;

    if (argc < 4 || (wcscmp(argv[2], L"ctrl-c") && wcscmp(argv[2], L"ctrl-break"))) {
        fputws(L"usage: interrupter STATUS ctrl-c|ctrl-break PROGRAM [ARGUMENT...]\n", stderr);
        return 2;
    }
    ctrl_event = wcscmp(argv[2], L"ctrl-c") ? CTRL_BREAK_EVENT : CTRL_C_EVENT;
    if (!ctrl_routine) /* where kernel32 does not hand it on from kernelbase */
        ctrl_routine =
            (BYTE *)(ULONG_PTR)GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine");
    if (!exit_process || !ctrl_routine)
        return fail(L"no ExitProcess or no CtrlRoutine here");
    /* This program, STATUS and EVENT hold no quote of their own. */
    line = _wcsdup(after(after(after(GetCommandLineW()))));
    if (!line || !CreateProcessW(NULL, line, NULL, NULL, TRUE, DEBUG_ONLY_THIS_PROCESS, NULL, NULL,
                                 &startup, &child)) {
        fwprintf(stderr, L"interrupter: cannot start %ls: error %lu\n", argv[3], GetLastError());
        return 2;
    }
    for (;;) {
        DWORD reply = DBG_CONTINUE;
        BOOL send = FALSE;
        if (!WaitForDebugEvent(&event, INFINITE))
            return fail(L"WaitForDebugEvent failed");
        if (event.dwDebugEventCode == CREATE_PROCESS_DEBUG_EVENT && event.u.CreateProcessInfo.hFile)
            CloseHandle(event.u.CreateProcessInfo.hFile);
        if (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT && event.u.LoadDll.hFile)
            CloseHandle(event.u.LoadDll.hFile);
        if (event.dwDebugEventCode == EXIT_PROCESS_DEBUG_EVENT)
            break;
        if (event.dwDebugEventCode == EXIT_THREAD_DEBUG_EVENT && event.dwThreadId == ctrl_thread &&
            held) {
            if (ResumeThread(child.hThread) == (DWORD)-1)
                return fail(L"cannot resume the main thread");
            held = FALSE;
        }
        if (event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT) {
            const EXCEPTION_RECORD *record = &event.u.Exception.ExceptionRecord;
            const BOOL breakpoint = record->ExceptionCode == EXCEPTION_BREAKPOINT ||
                                    record->ExceptionCode == 0x4000001F; /* WOW64's */
            /* Windows reports an INT3 at its own address; 32-bit Wine under
             * qemu-user, at the next byte. */
            const ULONG_PTR offset = (ULONG_PTR)record->ExceptionAddress - (ULONG_PTR)exit_process;
            if (breakpoint && reached && offset <= 1)
                return fail(L"ExitProcess's breakpoint was hit again once its byte was back");
            if (breakpoint && armed && offset <= 1) {
                if (event.dwThreadId != child.dwThreadId)
                    return fail(L"a thread other than the main one called ExitProcess");
                if (!write_byte(child.hProcess, exit_process, original) ||
                    !hold(child.hThread, exit_process))
                    return fail(L"cannot hold the main thread at ExitProcess");
                reached = held = send = TRUE;
            } else if (record->ExceptionCode ==
                           (ctrl_event == CTRL_C_EVENT ? DBG_CONTROL_C : DBG_CONTROL_BREAK) &&
                       event.dwThreadId == ctrl_thread) {
                raised = TRUE;
                reply = DBG_EXCEPTION_NOT_HANDLED;
            } else if (!breakpoint) {
                reply = DBG_EXCEPTION_NOT_HANDLED;
            }
        }
        /* Once kernel32 is loaded (a DLL's load, or the loader's breakpoint
         * once all are), a breakpoint at the entry of ExitProcess. */
        if (!armed &&
            (event.dwDebugEventCode == LOAD_DLL_DEBUG_EVENT ||
             event.dwDebugEventCode == EXCEPTION_DEBUG_EVENT) &&
            same_code(child.hProcess, exit_process)) {
            original = *exit_process;
            if (!write_byte(child.hProcess, exit_process, 0xCC))
                return fail(L"cannot set a breakpoint at ExitProcess");
            armed = TRUE;
        }
        if (!ContinueDebugEvent(event.dwProcessId, event.dwThreadId, reply))
            return fail(L"ContinueDebugEvent failed");
        if (send) {
            HANDLE thread;
            if (!same_code(child.hProcess, ctrl_routine))
                return fail(L"CtrlRoutine is not where it is here");
            thread = CreateRemoteThread(child.hProcess, NULL, 0,
                                        (LPTHREAD_START_ROUTINE)(ULONG_PTR)ctrl_routine,
                                        (void *)(ULONG_PTR)ctrl_event, 0, &ctrl_thread);
            if (!thread)
                return fail(L"cannot start the Ctrl-C routine");
            CloseHandle(thread);
        }
    }
    ContinueDebugEvent(event.dwProcessId, event.dwThreadId, DBG_CONTINUE);
    if (!armed)
        return fail(L"ExitProcess is not where it is here: no breakpoint was set");
    if (!reached)
        return fail(L"the program ended without reaching ExitProcess: no event was sent");
    if (ctrl_event == CTRL_C_EVENT && !raised)
        return fail(L"the Ctrl-C routine raised no DBG_CONTROL_C: it did not run as Windows "
                    L"runs it");
    status = _wfopen(argv[1], L"w");
    if (!status ||
        fprintf(status, "%lu %lu %s\n", child.dwProcessId, event.u.ExitProcess.dwExitCode,
                held ? "ended" : "outlived") < 0 ||
        fclose(status)) {
        fwprintf(stderr, L"interrupter: cannot write %ls\n", argv[1]);
        return 2;
    }
    return (int)event.u.ExitProcess.dwExitCode;
}

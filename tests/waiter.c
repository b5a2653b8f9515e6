// SPDX-FileCopyrightText: 2026 The Vennocast authors
// SPDX-License-Identifier: MIT

/*
 * waiter STATUS PROGRAM [ARGUMENT...]: how tests/e2e.py starts a Windows
 * build under Wine.  Starts the rest of its own command line as it stands,
 * writes "PID" to the file STATUS (for a test that ends the program from
 * outside), waits for it and writes "PID EXIT-CODE" to STATUS.
 *
 * waiter --largest-free BYTES STATUS PROGRAM [ARGUMENT...]: the same, but
 * PROGRAM, a 32-bit one, starts with no free block of its address space
 * larger than BYTES (see confine).
 *
 * waiter --stdin FILE STATUS PROGRAM [ARGUMENT...], and the same with
 * --stdout: the same, with FILE (read, or made anew) as the program's
 * standard input or output in place of the waiter's, as a shell's < or >
 * would give it.  The other of the two stays the waiter's, which must be a
 * console: a test that asks for one stream on a console and the other not
 * gets just that, or the waiter refuses and runs nothing.
 *
 * waiter --runs LIST PROGRAM [ARGUMENT...]: the same for many runs of one
 * command, one after another, for the price of one Wine process start.
 * Each line of LIST (UTF-8) is a run: "FOLDER<TAB>OUT", where FOLDER is its
 * working folder and OUT a folder that gets its standard output (OUT\stdout),
 * its standard error (OUT\stderr) and its record (OUT\status, as STATUS
 * above).  Its standard input is the waiter's.  The waiter goes on to the
 * next run whatever a run's exit code, and stops at its own first failure,
 * which leaves the records of the runs after it unwritten.
 *
 * The exit code is read here because Wine's server kills a process whose
 * Unix side has not exited about half a second after its Windows side: on
 * a slow or busy machine the Unix status then says SIGKILL of a program
 * that ended with 0.  Like a shell, it outlives a Ctrl-C, with a handler
 * that the program does not inherit.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <windows.h>

#include "arguments.h"

static BOOL WINAPI outlive(DWORD event)
{
    return event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT;
}

/* STATUS's new contents, one line: the PID, and the exit code where there
 * is one yet. */
static BOOL record(const wchar_t *name, DWORD pid, const DWORD *code)
{
    FILE *status = _wfopen(name, L"w");
    if (!status ||
        (code ? fprintf(status, "%lu %lu\n", pid, *code) : fprintf(status, "%lu\n", pid)) < 0 ||
        fclose(status)) {
        fwprintf(stderr, L"waiter: cannot write %ls\n", name);
        return FALSE;
    }
    return TRUE;
}

/* A block of `size` bytes reserved in `process` wherever an allocation
 * finds room for it, below 4 GiB, or NULL. */
static void *reserve(HANDLE process, SIZE_T size)
{
    void *block = VirtualAllocEx(process, NULL, size, MEM_RESERVE, PAGE_NOACCESS);
    if (block && (ULONG_PTR)block >> 31 >> 1) { /* a 64-bit view of a 32-bit program */
        VirtualFreeEx(process, block, 0, MEM_RELEASE);
        block = NULL;
    }
    return block;
}

/* Leave `process` (32-bit, not yet running) one free block of `most` bytes
 * and nothing else of any size that matters, so that what it can take in
 * one piece is the test's to say, not the machine's: 64-bit Windows gives
 * a 32-bit program 2 GiB, qemu-user less, and Wine places some of it where
 * no query shows it free.  So the space is taken as an allocation finds it:
 * the largest block first, then blocks of halving size until none is left;
 * then the first `most` bytes of the largest are given back.  False, said
 * on stderr, where that fails. */
static BOOL confine(HANDLE process, SIZE_T most)
{
    const SIZE_T granularity = 64 * 1024;
    SIZE_T low = 0, high = (SIZE_T)1 << 31;
    ULONG_PTR largest, largest_end, from;

    while (high - low > granularity) { /* the largest block: low fits, high does not */
        const SIZE_T size = low + (high - low) / 2 / granularity * granularity;
        void *block = reserve(process, size);
        if (block) {
            VirtualFreeEx(process, block, 0, MEM_RELEASE);
            low = size;
        } else {
            high = size;
        }
    }
    if (!low)
        return TRUE;
    largest = (ULONG_PTR)reserve(process, low);
    largest_end = largest + low;
    for (SIZE_T size = (SIZE_T)1 << 30; largest && size >= granularity; size /= 2)
        while (reserve(process, size))
            ;
    from = largest + (most + granularity - 1) / granularity * granularity;
    if (!largest || !VirtualFreeEx(process, (void *)largest, 0, MEM_RELEASE) ||
        (from < largest_end &&
         !VirtualAllocEx(process, (void *)from, largest_end - from, MEM_RESERVE, PAGE_NOACCESS))) {
        fwprintf(stderr, L"waiter: cannot leave the program %llu bytes free: error %lu\n",
                 (unsigned long long)most, GetLastError());
        return FALSE;
    }
    return TRUE;
}

/* Start `line` (which CreateProcessW may change) in `folder` (NULL: this
 * process's), with `startup`'s standard handles and, where `most` is not
 * 0, no free block larger than that (confine), record its PID in
 * `status`, wait for it and record its exit code; false where any of that
 * failed, said on stderr. */
static BOOL run(wchar_t *line, const wchar_t *folder, STARTUPINFOW *startup, SIZE_T most,
                const wchar_t *status, DWORD *code)
{
    PROCESS_INFORMATION child;
    BOOL done;

    if (!CreateProcessW(NULL, line, NULL, NULL, TRUE, most ? CREATE_SUSPENDED : 0, NULL, folder,
                        startup, &child)) {
        fwprintf(stderr, L"waiter: cannot start %ls: error %lu\n", line, GetLastError());
        return FALSE;
    }
    if (most && (!confine(child.hProcess, most) || ResumeThread(child.hThread) == (DWORD)-1)) {
        TerminateProcess(child.hProcess, 2);
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
        return FALSE;
    }
    CloseHandle(child.hThread);
    done = record(status, child.dwProcessId, NULL) &&
           WaitForSingleObject(child.hProcess, INFINITE) == WAIT_OBJECT_0;
    if (done && !GetExitCodeProcess(child.hProcess, code)) {
        fwprintf(stderr, L"waiter: no exit code: error %lu\n", GetLastError());
        done = FALSE;
    }
    CloseHandle(child.hProcess);
    return done && record(status, child.dwProcessId, code);
}

/* A new file OUT\name that a child inherits, or INVALID_HANDLE_VALUE. */
static HANDLE output(const wchar_t *out, const wchar_t *name, wchar_t *path, size_t size)
{
    SECURITY_ATTRIBUTES inherited = {.nLength = sizeof inherited, .bInheritHandle = TRUE};
    HANDLE file;

    swprintf(path, size, L"%ls\\%ls", out, name);
    file = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherited,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE)
        fwprintf(stderr, L"waiter: cannot make %ls: error %lu\n", path, GetLastError());
    return file;
}

/* The standard handles that --stdin or --stdout FILE gives, as the header
 * says, in `startup`; false where that cannot be, said on stderr. */
static BOOL redirect(const wchar_t *option, const wchar_t *name, STARTUPINFOW *startup)
{
    SECURITY_ATTRIBUTES inherited = {.nLength = sizeof inherited, .bInheritHandle = TRUE};
    const BOOL in = !wcscmp(option, L"--stdin");
    HANDLE *file = in ? &startup->hStdInput : &startup->hStdOutput;
    DWORD mode;

    startup->dwFlags |= STARTF_USESTDHANDLES;
    startup->hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup->hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup->hStdError = GetStdHandle(STD_ERROR_HANDLE);
    if (!GetConsoleMode(in ? startup->hStdOutput : startup->hStdInput, &mode)) {
        fwprintf(stderr, L"waiter: %ls: the waiter's standard %ls is no console\n", option,
                 in ? L"output" : L"input");
        return FALSE;
    }
    *file =
        CreateFileW(name, in ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherited, in ? OPEN_EXISTING : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (*file == INVALID_HANDLE_VALUE) {
        fwprintf(stderr, L"waiter: cannot open %ls: error %lu\n", name, GetLastError());
        return FALSE;
    }
    return TRUE;
}

/* Each run that LIST names, as the header says; 0 once all have run. */
static int run_list(const wchar_t *list, const wchar_t *command)
{
    char bytes[2 * MAX_PATH + 4];
    wchar_t text[2 * MAX_PATH + 4], path[MAX_PATH + 16], *tab, *line;
    FILE *runs = _wfopen(list, L"rb");
    int failed = 0;

    if (!runs) {
        fwprintf(stderr, L"waiter: cannot read %ls\n", list);
        return 2;
    }
    while (!failed && fgets(bytes, sizeof bytes, runs)) {
        STARTUPINFOW startup = {.cb = sizeof startup, .dwFlags = STARTF_USESTDHANDLES};
        DWORD code;
        const size_t end = strcspn(bytes, "\r\n");
        const BOOL whole = bytes[end] || feof(runs);
        bytes[end] = '\0';
        tab = whole && MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, bytes, -1, text,
                                           sizeof text / sizeof *text)
                  ? wcschr(text, L'\t')
                  : NULL;
        if (!tab) {
            fwprintf(stderr, L"waiter: %ls holds a line that is not FOLDER<TAB>OUT, or too long\n",
                     list);
            failed = 1;
            break;
        }
        *tab++ = L'\0';
        startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
        startup.hStdOutput = output(tab, L"stdout", path, sizeof path / sizeof *path);
        startup.hStdError = output(tab, L"stderr", path, sizeof path / sizeof *path);
        swprintf(path, sizeof path / sizeof *path, L"%ls\\status", tab);
        line = _wcsdup(command);
        failed = startup.hStdOutput == INVALID_HANDLE_VALUE ||
                 startup.hStdError == INVALID_HANDLE_VALUE || !line ||
                 !run(line, text, &startup, 0, path, &code);
        free(line);
        if (startup.hStdOutput != INVALID_HANDLE_VALUE)
            CloseHandle(startup.hStdOutput);
        if (startup.hStdError != INVALID_HANDLE_VALUE)
            CloseHandle(startup.hStdError);
    }
    if (!failed && ferror(runs)) {
        fwprintf(stderr, L"waiter: cannot read %ls\n", list);
        failed = 1;
    }
    fclose(runs);
    return failed ? 2 : 0;
}

int wmain(int argc, wchar_t **argv)
{
    STARTUPINFOW startup = {.cb = sizeof startup};
    DWORD code;
    SIZE_T most = 0;
    const wchar_t *rest = after(GetCommandLineW());
    wchar_t *line, *end;

    SetConsoleCtrlHandler(outlive, TRUE);
    /* This program, STATUS, the options and their values hold no quote of
     * their own. */
    if (argc >= 4 && !wcscmp(argv[1], L"--runs"))
        return run_list(argv[2], after(after(rest)));
    for (; argc >= 5 && argv[1][0] == L'-'; argv += 2, argc -= 2, rest = after(after(rest))) {
        if (!wcscmp(argv[1], L"--largest-free")) {
            most = wcstoull(argv[2], &end, 10);
            if (*end || !most) {
                fwprintf(stderr, L"waiter: --largest-free takes a number of bytes, not %ls\n",
                         argv[2]);
                return 2;
            }
        } else if (wcscmp(argv[1], L"--stdin") && wcscmp(argv[1], L"--stdout")) {
            break;
        } else if (!redirect(argv[1], argv[2], &startup)) {
            return 2;
        }
    }
    if (argc < 3 || argv[1][0] == L'-') {
        fputws(L"usage: waiter [--largest-free BYTES] [--stdin FILE | --stdout FILE] STATUS\n"
               L"              PROGRAM [ARGUMENT...]\n"
               L"       waiter --runs LIST PROGRAM [ARGUMENT...]\n",
               stderr);
        return 2;
    }
    line = _wcsdup(after(rest));
    if (!line) {
        fputws(L"waiter: out of memory\n", stderr);
        return 2;
    }
    if (!run(line, NULL, &startup, most, argv[1], &code))
        return 2;
    return (int)code;
}

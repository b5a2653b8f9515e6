// SPDX-FileCopyrightText: 2026 The Vennocast authors
// SPDX-License-Identifier: MIT

/*
 * Shared by the Wine test helpers (waiter.c, interrupter.c), which start
 * the rest of their own command line as it stands: where in a Windows
 * command line one argument ends.
 */
#ifndef ARGUMENTS_H
#define ARGUMENTS_H

#include <wchar.h>

/* What follows the argument at p, and the blanks after it. */
static const wchar_t *after(const wchar_t *p)
{
    const wchar_t end = *p == L'"' ? *p++ : L' ';
    while (*p && *p != end && !(end == L' ' && *p == L'\t'))
        ++p;
    if (*p == L'"')
        ++p;
    while (*p == L' ' || *p == L'\t')
        ++p;
    return p;
}

#endif

// SPDX-License-Identifier: GPL-3.0-or-later
// Numbers out of the text of /proc files, for the lookup of children in
// children.cpp, which runs inside a signal handler: no allocation, no stdio,
// no locale.  The caller reads the file and hands the text over in chunks of
// any size.  Internal to the module, not installed; the fuzz target under
// tests/fuzz drives these same routines.
#ifndef MYTOOLS_PROC_SCAN_H
#define MYTOOLS_PROC_SCAN_H

#include <cstddef>
#include <cstdint>

namespace proc_scan {

// The largest number a scan reports: longer runs of digits are held at it,
// so that reading one more digit never overflows 64 bits.  No pid comes near
// it.
constexpr std::int64_t number_cap = std::int64_t{1} << 40;

// Where a scan is in its text.
struct Scan {
    const char *key;     // null: every number; else those on the first line that starts with it
    std::size_t matched; // characters of key matched on this line, or no_match
    bool on_line;        // inside the numbers to visit
    std::int64_t number; // digits read so far, or -1 between numbers
};

constexpr std::size_t no_match = static_cast<std::size_t>(-1);

// A scan at the start of a text, for the numbers on the line that starts
// with key, or for every number when key is null.
inline Scan start(const char *key)
{
    return Scan{key, 0, key == nullptr, -1};
}

// Scans the next n bytes of the text, calling visit(number) for each number
// that ends in them.  Returns false once the keyed line has ended: nothing
// after it is visited, and the caller may stop reading.
template <typename Visit> bool feed(Scan &scan, const char *bytes, std::size_t n, Visit visit)
{
    for (std::size_t i = 0; i < n; ++i) {
        const char c = bytes[i];
        if (!scan.on_line) {
            if (c == '\n')
                scan.matched = 0;
            else if (scan.matched != no_match && c == scan.key[scan.matched])
                scan.on_line = scan.key[++scan.matched] == '\0';
            else
                scan.matched = no_match;
        } else if (c >= '0' && c <= '9') {
            const std::int64_t digit = c - '0';
            scan.number = scan.number < 0 ? digit : scan.number * 10 + digit;
            if (scan.number > number_cap)
                scan.number = number_cap;
        } else {
            if (scan.number >= 0)
                visit(scan.number);
            scan.number = -1;
            if (scan.key != nullptr && c == '\n')
                return false;
        }
    }
    return true;
}

// At the end of the text: visits the number that runs up to it, if any.
template <typename Visit> void finish(Scan &scan, Visit visit)
{
    if (scan.on_line && scan.number >= 0)
        visit(scan.number);
    scan.number = -1;
}

// Writes value, not negative, in decimal at the end of digits; returns where
// it starts.
inline const char *decimal(std::int64_t value, char (&digits)[24])
{
    char *p = digits + sizeof digits;
    *--p = '\0';
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value > 0);
    return p;
}

// The ids of a process's "NSpid:" line, from the namespace of the /proc read
// outward to the process's own: how many, the last (the process's own id),
// and the one at index want (the id in the namespace `want` steps in from
// the /proc's), or 0 when the line has no such field.
struct Nspid {
    int want;
    int count;
    std::int64_t last;
    std::int64_t wanted;
};

inline Nspid nspid(int want)
{
    return Nspid{want, 0, -1, 0};
}

inline void note(Nspid &ids, std::int64_t id)
{
    if (ids.count == ids.want)
        ids.wanted = id;
    ids.last = id;
    ++ids.count;
}

} // namespace proc_scan

#endif

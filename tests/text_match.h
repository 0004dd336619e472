// SPDX-License-Identifier: GPL-3.0-or-later
// Whole-text matching against a POSIX extended regular expression, for the
// tests' checks of what the programs write.
#ifndef TEXT_MATCH_H
#define TEXT_MATCH_H

#include <regex.h>
#include <string>

// Whether all of text matches pattern.
inline bool matches(const std::string &text, const std::string &pattern)
{
    regex_t re;
    if (regcomp(&re, ("^(" + pattern + ")$").c_str(), REG_EXTENDED | REG_NOSUB) != 0)
        return false;
    const bool matched = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return matched;
}

#endif

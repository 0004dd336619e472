// SPDX-License-Identifier: GPL-3.0-or-later
// Reading and whole-text matching against a POSIX extended regular
// expression, for the tests' checks of what the programs write.
#ifndef TEXT_MATCH_H
#define TEXT_MATCH_H

#include <fstream>
#include <regex.h>
#include <sstream>
#include <string>
#include <vector>

// All of the file at path; empty when it cannot be read.
inline std::string read_file(const std::string &path)
{
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of the file at path, without their line ends; empty when it
// cannot be read.
inline std::vector<std::string> read_lines(const std::string &path)
{
    std::vector<std::string> lines;
    std::istringstream text(read_file(path));
    for (std::string line; std::getline(text, line);)
        lines.push_back(line);
    return lines;
}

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

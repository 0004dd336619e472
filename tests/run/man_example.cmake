# SPDX-License-Identifier: GPL-3.0-or-later
# cmake -DPAGE=man/page.3 -DOUT=example.c -P man_example.cmake
# Writes the first example block (.EX to .EE) of PAGE's EXAMPLES section to
# OUT as plain C, so that the program a reader copies is the one the tests
# build and run.
file(READ "${PAGE}" page)
string(FIND "${page}" ".SH EXAMPLES" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${PAGE} has no EXAMPLES section")
endif()
string(SUBSTRING "${page}" ${at} -1 page)
string(FIND "${page}" ".EX\n" start)
string(FIND "${page}" ".EE\n" end)
if(start EQUAL -1 OR end LESS start)
  message(FATAL_ERROR "${PAGE} has no .EX/.EE block in its EXAMPLES section")
endif()
math(EXPR start "${start} + 4")
math(EXPR length "${end} - ${start}")
string(SUBSTRING "${page}" ${start} ${length} code)
# groff's escapes for a backslash and a minus sign
string(REPLACE "\\e" "\\" code "${code}")
string(REPLACE "\\-" "-" code "${code}")
file(WRITE "${OUT}" "${code}")

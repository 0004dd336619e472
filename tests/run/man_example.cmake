# SPDX-License-Identifier: GPL-3.0-or-later
# cmake -DPAGE=man/page.3 -DOUT=example.c [-DBLOCK=n] -P man_example.cmake
# Writes the n-th example block (.EX to .EE, the first by default) of PAGE's
# EXAMPLES section to OUT as plain text, groff's escapes for a backslash and
# a minus sign undone, so that what a reader copies from the page is what the
# tests build and run: mytools(3)'s example program, run(1)'s stop recipe.
if(NOT DEFINED BLOCK)
  set(BLOCK 1)
endif()
file(READ "${PAGE}" page)
string(FIND "${page}" ".SH EXAMPLES" at)
if(at EQUAL -1)
  message(FATAL_ERROR "${PAGE} has no EXAMPLES section")
endif()
string(SUBSTRING "${page}" ${at} -1 page)
foreach(block RANGE 1 ${BLOCK})
  string(FIND "${page}" ".EX\n" start)
  if(start EQUAL -1)
    message(FATAL_ERROR "${PAGE} has fewer than ${BLOCK} .EX/.EE blocks in its EXAMPLES section")
  endif()
  math(EXPR start "${start} + 4")
  string(SUBSTRING "${page}" ${start} -1 page)
endforeach()
string(FIND "${page}" ".EE\n" end)
if(end EQUAL -1)
  message(FATAL_ERROR "${PAGE}'s example block ${BLOCK} has no .EE")
endif()
string(SUBSTRING "${page}" 0 ${end} code)
string(REPLACE "\\e" "\\" code "${code}")
string(REPLACE "\\-" "-" code "${code}")
file(WRITE "${OUT}" "${code}")

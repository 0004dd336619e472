#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""python_pool LIBMYTOOLS: a Python program whose children are the workers
of a multiprocessing.Pool(4), which the pool's own thread replaces as soon
as one ends: here each worker ends after one short task, so that the
thread forks all the time.  It installs p_handler (from the shared library at LIBMYTOOLS)
for SIGTERM with the C library's signal(), through ctypes, and waits for
the signal from outside.  p_handler must end every worker, whatever the
pool's thread does meanwhile; the traceback that thread prints when its
fork is refused goes to standard error."""

import ctypes
import multiprocessing
import signal
import sys
import time


def main():
    library = ctypes.CDLL(sys.argv[1])
    libc = ctypes.CDLL(None, use_errno=True)
    libc.signal.restype = ctypes.c_void_p
    libc.signal.argtypes = [ctypes.c_int, ctypes.c_void_p]
    handler = ctypes.cast(library.p_handler, ctypes.c_void_p)
    if libc.signal(signal.SIGTERM, handler) == ctypes.c_void_p(-1).value:
        sys.exit(77)
    multiprocessing.set_start_method("fork")
    pool = multiprocessing.Pool(4, maxtasksperchild=1)
    pool.map_async(time.sleep, [0.001] * 1000000, chunksize=1)
    while True:  # the test signals once this thread sleeps here
        time.sleep(60)


if __name__ == "__main__":
    main()

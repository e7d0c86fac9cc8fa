"""The life of a test server: it ends when its standard input closes, i.e. when the fixture that started it
is gone, even if that died without stopping it."""
import os
import sys
import threading


def _watch_stdin():
    try:
        sys.stdin.buffer.read()
    finally:
        os._exit(0)


def end_with_stdin():
    threading.Thread(target=_watch_stdin, daemon=True).start()

"""The wine session the Windows tests share: python3 wine_session.py start|end WINE_PREFIX

start makes the prefix if needed (a prefix of the tests' own keeps them apart from whatever
wine setup the machine has), sends its audio through ALSA only, so that each test chooses
its device by ALSA configuration, and starts a wine server that stays until end: the
session's own processes are then set up once, before the tests, instead of by whichever
run comes first.
"""
import os
import subprocess
import sys

import wine

QUIET = dict(stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def start(prefix):
    env = wine.environment(prefix)
    if not os.path.exists(os.path.join(prefix, "system.reg")):
        subprocess.run([wine.wine(), "wineboot", "--init"], env=env, check=True, timeout=240,
                       **QUIET)
    # A server still running (the one wineboot started, or one left from a run that was
    # stopped) would not become persistent.
    subprocess.run([wine.wineserver(), "--kill"], env=env, timeout=60, **QUIET)
    subprocess.run([wine.wineserver(), "--wait"], env=env, check=True, timeout=60, **QUIET)
    # The server keeps none of our output open: CTest waits for this script's output to end.
    subprocess.run([wine.wineserver(), "--persistent"], env=env, check=True, timeout=60, **QUIET)
    subprocess.run([wine.wine(), "reg", "add", r"HKCU\Software\Wine\Drivers", "/v", "Audio",
                    "/d", "alsa", "/f"], env=env, check=True, timeout=240, **QUIET)
    print(f"wine session ready: {prefix}")


def end(prefix):
    subprocess.run([wine.wineserver(), "--kill"], env=wine.environment(prefix), timeout=60)
    print(f"wine session ended: {prefix}")


if __name__ == "__main__":
    if len(sys.argv) != 3 or sys.argv[1] not in ("start", "end"):
        sys.exit(f"usage: {sys.argv[0]} start|end WINE_PREFIX")
    {"start": start, "end": end}[sys.argv[1]](os.path.abspath(sys.argv[2]))

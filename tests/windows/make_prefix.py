"""Makes the wine prefix the Windows tests share: python3 make_prefix.py WINE_PREFIX

A prefix of the tests' own keeps them apart from whatever wine setup the machine has.
Its audio goes through ALSA only, so each test decides the device by ALSA configuration.
"""
import os
import subprocess
import sys

import wine


def main():
    prefix = os.path.abspath(sys.argv[1])
    env = wine.environment(prefix)
    if not os.path.exists(os.path.join(prefix, "system.reg")):
        subprocess.run([wine.wine(), "wineboot", "--init"], env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=240)
    subprocess.run([wine.wine(), "reg", "add", r"HKCU\Software\Wine\Drivers", "/v", "Audio",
                    "/d", "alsa", "/f"], env=env, check=True, stdout=subprocess.DEVNULL,
                   timeout=120)
    # The registry reaches the prefix's files when the server ends.
    subprocess.run([wine.wineserver(), "--wait"], env=env, check=True, timeout=120)
    print(f"wine prefix ready: {prefix}")


if __name__ == "__main__":
    main()

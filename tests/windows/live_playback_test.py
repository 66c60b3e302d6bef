"""Live playback of the Windows build under wine, with wine's audio going to an ALSA device
that writes what it is given to a file."""
import re
import subprocess
import sys
import unittest

import wine

EXE, CONFORMANCE, PREFIX = wine.arguments()
LIVE_STATUS = b"Playing tune.\nPress ESC to exit.\n"


def run_live(folder, argv, alsa_env, timeout):
    return subprocess.run([wine.wine(), EXE] + argv, cwd=folder,
                          env=wine.environment(PREFIX, **alsa_env), capture_output=True,
                          timeout=timeout)


class LivePlayback(unittest.TestCase):
    def test_plays_the_whole_render_to_the_end(self):
        with wine.scratch_folder() as folder:
            alsa_env, stream = wine.alsa_capture(folder)
            result = run_live(folder, [], alsa_env, timeout=400)
            self.assertEqual(result.returncode, 0, result.stderr)
            out = wine.text(result.stdout)
            self.assertTrue(out.startswith(wine.BANNER + LIVE_STATUS), out[:400])
            progress = out[len(wine.BANNER + LIVE_STATUS):]
            # Progress lines are separated by carriage returns alone, and never go back.
            self.assertTrue(progress.endswith(b"100% played\r"), progress[-60:])
            lines = progress[:-1].split(b"\r")
            self.assertTrue(all(re.fullmatch(rb"\d+% played", line) for line in lines),
                            progress[:200])
            percents = [int(line.split(b"%")[0]) for line in lines]
            self.assertEqual(percents, sorted(percents))
            self.assertEqual(percents.count(100), 1, "the loop goes on after the end")
            self.assertIsNone(wine.stream_mismatch(stream, CONFORMANCE))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])

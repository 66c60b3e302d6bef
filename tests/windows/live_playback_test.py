"""Live playback of the Windows build under wine, with wine's audio going to an ALSA device
that writes what it is given to a file and passes it on to a null device."""
import sys
import unittest

import wine

EXE, CONFORMANCE, PREFIX = wine.arguments()


class LivePlayback(unittest.TestCase):
    def test_plays_the_whole_render_to_the_end(self):
        # Wine's mixer passes 44,100 Hz float32 through unchanged and goes on with silence
        # after the end, so the stream must begin with every rendered frame, bit for bit: a
        # block handed over before it was rendered would show as zeros.
        with wine.scratch_folder() as folder:
            alsa_env, stream = wine.alsa_capture(folder)
            result = wine.run([EXE], folder, wine.environment(PREFIX, alsa_env), timeout=400)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(wine.error_lines(result.stderr), [])
            head, progress = wine.parse_progress(wine.text(result.stdout))
            self.assertEqual(head, wine.BANNER + wine.STATUS_LINES)
            self.assertEqual(progress, sorted(progress), "progress went back")
            self.assertEqual(progress[-1], 100)
            self.assertEqual(progress.count(100), 1, "the loop went on after the end")
            with open(stream, "rb") as captured:
                self.assertIsNone(wine.stream_mismatch(captured.read(), CONFORMANCE))


if __name__ == "__main__":
    wine.main()

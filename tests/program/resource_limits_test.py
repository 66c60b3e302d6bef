"""Runs of the program, in both modes, with too little memory or too few threads: each
says in one line what ran out and exits with status 1, or does its work; none crashes,
none hangs, none leaves a file behind.

The thread limits are RLIMIT_NPROC, which counts every process and thread of a user: the
runs under it are of a user of the test's own, a uid that nothing else on the machine runs
as, so that other processes cannot change what the program is left. That needs root; run
otherwise, those cases are skipped and the test reports itself skipped (status 77).

Usage: resource_limits_test.py PATH_TO_pelloquin CONFORMANCE_DIR
"""

import os
import pwd
import random
import re
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

from audio_stand_ins import PulseServer, alsa_environment, file_pcm, parse_progress
from piped_run import PipedRun
from program_common import (BANNER, DONE, ESCAPE, PATIENCE_SECONDS, RUN_SECONDS, SAMPLE_RATE,
                            STATUS_LINES, TOTAL_FRAMES, WAV_NAME, WITHIN_A_SECOND, WRITING,
                            as_user, assert_reference_export, main, runnable_copy,
                            stream_mismatch, wav_mismatch)

PROGRAM = None
CONFORMANCE_DIR = None

OUT_OF_MEMORY = b"pelloquin: out of memory\n"
OUT_OF_THREADS = re.compile(rb"pelloquin: out of threads: [A-Z][^\n]*\n")
# Address-space limits from one the program cannot even load under, upwards: the first
# ones leave the render no memory (in live mode, where the render's thread starts before
# the render takes its memory, maybe no room for that thread's stack first), the next no
# room for the stacks of the render's helpers.
SMALLEST_ADDRESS_SPACE_KB = 60_000
ADDRESS_SPACE_STEP_KB = 4_000
LARGEST_ADDRESS_SPACE_KB = 400_000
# Coarser steps over the limits under which some of the threads, or some of their memory,
# can be had, and the work may be done.
WIDE_STEP_KB = 24_000
# The export swept densely over every limit at which memory runs out somewhere in the run:
# in its setup, for a helper's stack, on a worker in mid-render. Several runs per limit, at
# once, so that the threads race differently each time; the sweep ends after a few limits
# at which every run succeeds.
DENSE_STEP_KB = 1_000
RUNS_PER_LIMIT = 4
LIMITS_ALL_DONE_TO_END = 3

# Live playback needs the main thread, the output thread, the render's thread and whatever
# the audio library starts: the PulseAudio client one of its own, a `file` device none.
PULSE_PLAYS_FROM = 4
FILE_DEVICE_PLAYS_FROM = 3
PULSE_LIMITS_THAT_PLAY = (PULSE_PLAYS_FROM, PULSE_PLAYS_FROM + 1, 8, 32)
# The one line of a device that could not be opened for want of descriptors.
TOO_MANY_OPEN_FILES = re.compile(rb'^pelloquin: cannot (open|set up) audio output "default": '
                                 rb'Too many open files \(use -wav to write a WAV file\)\n$')
# Open-file limits are tried up to this, and past the first that plays, this many.
MOST_OPEN_FILES_TRIED = 64
LIMITS_THAT_PLAY_TO_END = 2
# Seconds of playback until the progress first shows 1%: 93,800 frames.
ONE_PERCENT_SECONDS = ((TOTAL_FRAMES + 99) // 100) / SAMPLE_RATE


def never_loaded(result_code, stdout, stderr):
    """Whether a run ended before the program itself ran: the kernel found no room for its
    image (it kills the process with SIGSEGV, silently) or the loader none for a library."""
    if result_code == -signal.SIGSEGV:
        return stdout == b"" and stderr == b""
    return result_code == 127 and b"loading shared libraries" in stderr


def open_files(count):
    def limit():
        resource.setrlimit(resource.RLIMIT_NOFILE, (count, count))
    return limit


def address_space(kilobytes):
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (kilobytes * 1024, kilobytes * 1024))
    return limit


def uids_in_use():
    """The real uids of every process on the machine."""
    used = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/status" % entry) as f:
                for line in f:
                    if line.startswith("Uid:"):
                        used.add(int(line.split()[1]))
                        break
        except OSError:
            pass
    return used


def user_of_our_own():
    """A uid (and gid of the same number) that no account has and no process runs as."""
    used = uids_in_use()
    while True:
        uid = random.randrange(1_000_000, 2_000_000)
        if uid in used:
            continue
        try:
            pwd.getpwuid(uid)
        except KeyError:
            return uid


class ResourceLimits(unittest.TestCase):
    def setUp(self):
        self._dir = tempfile.TemporaryDirectory(prefix="pelloquin-limits-")
        self.addCleanup(self._dir.cleanup)
        self.dir = self._dir.name
        self.program = runnable_copy(PROGRAM, self.dir)
        os.chmod(self.dir, 0o777)  # for the runs as a user of our own
        self.env = alsa_environment(self.dir, "type null")
        self.runs = 0

    def run_program(self, args, limit):
        """A run in a directory of its own (set as result.directory)."""
        self.runs += 1
        directory = os.path.join(self.dir, "run-%d" % self.runs)
        os.mkdir(directory)
        result = subprocess.run([self.program, *args], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=self.env,
                                cwd=directory, preexec_fn=limit, timeout=RUN_SECONDS)
        result.directory = directory
        return result

    def assert_work_done(self, mode, result):
        """A run that succeeded did all of its work: the whole file, or the whole tune played
        (on a null device, as fast as it renders) with the progress up to 100."""
        if mode:
            assert_reference_export(self, CONFORMANCE_DIR, result.returncode, result.stdout,
                                    result.stderr, result.directory)
            return
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        head, progress = parse_progress(result.stdout)
        self.assertEqual((head, progress[-1]), (BANNER + STATUS_LINES, 100))

    def limited_user(self):
        """One user of our own for the whole test: the files one run leaves (a capture, the
        sound client's cookie in HOME) are kept to their owner."""
        if getattr(self, "uid", None) is not None:
            return self.uid
        if os.geteuid() != 0:
            self.skipTest("runs as a user of its own need root")
        self.uid = user_of_our_own()
        return self.uid

    def start_limited(self, threads, env, args=()):
        uid = self.limited_user()
        run = PipedRun(as_user(uid, uid, [self.program, *args], threads), env, self.dir)
        self.addCleanup(run.close)
        return run

    def assert_out_of_threads(self, run):
        ended = run.wait(PATIENCE_SECONDS)
        self.assertIsNotNone(ended, "the run hung")
        self.assertLess(ended - run.started, WITHIN_A_SECOND)
        self.assertEqual(run.process.returncode, 1, run.errors())
        self.assertTrue(OUT_OF_THREADS.fullmatch(run.errors()), run.errors())
        self.assertEqual(run.output(), BANNER)

    def test_with_one_thread_live_playback_says_so_and_the_export_renders_on_it(self):
        live = self.start_limited(1, self.env)
        self.assert_out_of_threads(live)
        export = self.start_limited(1, self.env, ["-wav"])
        self.assertIsNotNone(export.wait(RUN_SECONDS))
        self.assertEqual((export.process.returncode, export.output(), export.errors()),
                         (0, BANNER + WRITING + DONE, b""))
        self.assertIsNone(wav_mismatch(os.path.join(self.dir, WAV_NAME), CONFORMANCE_DIR))

    def test_live_playback_on_the_sound_server_plays_from_the_fewest_threads_it_can(self):
        # Below the fewest: one line, at once. From there on: the device opens first, with
        # its library's thread, and the render takes what is left, down to one worker.
        with PulseServer() as server:
            server.open_to_other_users()
            env = server.client_environment(self.dir)
            for threads in range(1, PULSE_PLAYS_FROM):
                with self.subTest(threads=threads):
                    self.assert_out_of_threads(self.start_limited(threads, env))
            for threads in PULSE_LIMITS_THAT_PLAY:
                with self.subTest(threads=threads):
                    run = self.start_limited(threads, env)
                    run.read_until(b"\r1% played\r", timeout=ONE_PERCENT_SECONDS + PATIENCE_SECONDS)
                    run.type(ESCAPE)
                    self.assertIsNotNone(run.wait(PATIENCE_SECONDS), "Escape did not end the run")
                    self.assertEqual((run.process.returncode, run.errors()), (0, b""))

    def test_under_an_open_file_limit_each_mode_works_or_names_the_limit(self):
        # From the smallest limit the loader accepts upwards: live playback on the sound
        # server plays (Escape ends it) or says in one line that the open-file limit ran out,
        # and none of the sound libraries' own lines come before ours; the export, which
        # needs one file at a time, is done from the start.
        with PulseServer() as server:
            env = server.client_environment(self.dir)
            judged = {"named": 0, "played": 0}
            for files in range(3, MOST_OPEN_FILES_TRIED):
                with self.subTest(files=files):
                    limit = open_files(files)
                    export = self.run_program(["-wav"], limit)
                    if never_loaded(export.returncode, export.stdout, export.stderr):
                        continue
                    self.assert_work_done(["-wav"], export)
                    run = PipedRun([self.program], env, self.dir, preexec_fn=limit)
                    self.addCleanup(run.close)
                    ended = run.wait(WITHIN_A_SECOND)
                    if ended is None:
                        run.read_until(b"% played\r", timeout=PATIENCE_SECONDS)
                        run.type(ESCAPE)
                        self.assertIsNotNone(run.wait(PATIENCE_SECONDS), "Escape did not end the run")
                        self.assertEqual((run.process.returncode, run.errors()), (0, b""))
                        judged["played"] += 1
                        if judged["played"] == LIMITS_THAT_PLAY_TO_END:
                            break
                        continue
                    self.assertEqual((run.process.returncode, run.output()), (1, BANNER), run.errors())
                    self.assertRegex(run.errors(), TOO_MANY_OPEN_FILES)
                    judged["named"] += 1
            self.assertTrue(all(judged.values()), f"runs judged: {judged}")

    def test_one_render_worker_keeps_ahead_of_a_device_that_takes_every_frame_at_once(self):
        # A file device over a null one starts no thread and takes the tune as fast as it
        # is rendered: the stream must be the render, bit for bit, with a single worker.
        capture = os.path.join(self.dir, "capture.f32")
        env = alsa_environment(self.dir, file_pcm(capture))
        self.assert_out_of_threads(self.start_limited(FILE_DEVICE_PLAYS_FROM - 1, env))
        run = self.start_limited(FILE_DEVICE_PLAYS_FROM, env)
        self.assertIsNotNone(run.wait(RUN_SECONDS), "the run did not end")
        self.assertEqual((run.process.returncode, run.errors()), (0, b""))
        with open(capture, "rb") as f:
            self.assertIsNone(stream_mismatch(f.read(), CONFORMANCE_DIR))

    def test_short_of_memory_each_mode_says_what_ran_out(self):
        # Upwards until memory is no longer what runs out: every run on the way that gets
        # started must say "out of memory" and nothing else, but for live playback's runs
        # that cannot start a thread before memory runs out.
        for mode in ([], ["-wav"]):
            with self.subTest(mode=mode):
                said = []
                for kilobytes in range(SMALLEST_ADDRESS_SPACE_KB, LARGEST_ADDRESS_SPACE_KB,
                                       ADDRESS_SPACE_STEP_KB):
                    result = self.run_program(mode, address_space(kilobytes))
                    if never_loaded(result.returncode, result.stdout, result.stderr):
                        continue
                    self.assertIn(result.returncode, (0, 1),
                                  "at %d KB: %r" % (kilobytes, result.stderr))
                    if result.stderr == OUT_OF_MEMORY:
                        said.append(kilobytes)
                        continue
                    if said or mode:
                        break
                    self.assertTrue(OUT_OF_THREADS.fullmatch(result.stderr),
                                    "at %d KB, before memory runs out: %r" % (kilobytes, result.stderr))
                self.assertTrue(said, "no limit left the program short of memory alone")
                if result.returncode == 1:
                    self.assertRegex(result.stderr, OUT_OF_THREADS)
                    self.assertEqual(len(result.stderr.splitlines()), 1, result.stderr)

    def test_under_any_memory_limit_the_work_is_done_or_one_line_says_why(self):
        # The sweep must have judged both outcomes: the first limits leave the program short
        # of memory, the last ones let it do all of its work.
        for mode in ([], ["-wav"]):
            with self.subTest(mode=mode):
                judged = {"done": 0, "said why": 0}
                for kilobytes in range(SMALLEST_ADDRESS_SPACE_KB, LARGEST_ADDRESS_SPACE_KB,
                                       WIDE_STEP_KB):
                    result = self.run_program(mode, address_space(kilobytes))
                    if never_loaded(result.returncode, result.stdout, result.stderr):
                        continue
                    with self.subTest(kilobytes=kilobytes):
                        if result.returncode == 0:
                            self.assert_work_done(mode, result)
                            judged["done"] += 1
                            continue
                        self.assertEqual(result.returncode, 1, result.stderr)
                        self.assertTrue(result.stderr == OUT_OF_MEMORY or
                                        OUT_OF_THREADS.fullmatch(result.stderr), result.stderr)
                        self.assertEqual(os.listdir(result.directory), [], "a file was left")
                        judged["said why"] += 1
                self.assertTrue(all(judged.values()), "runs judged: %r" % judged)

    def export_verdict(self, kilobytes, run):
        """What is wrong with a finished export under a memory limit, or None: it must have
        written the file and said "Done.", or said "out of memory" and left nothing."""
        code, stdout, stderr = run.process.returncode, run.output(), run.errors()
        left = sorted(os.listdir(run.cwd))
        if never_loaded(code, stdout, stderr):
            return None if left == [] else "files left by a run never loaded: %r" % left
        if code == 0 and stdout == BANNER + WRITING + DONE and stderr == b"" and left == [WAV_NAME]:
            mismatch = wav_mismatch(os.path.join(run.cwd, WAV_NAME), CONFORMANCE_DIR)
            return None if mismatch is None else "at %d KB: status 0, but %s" % (kilobytes, mismatch)
        # Memory may run out before the export begins (the engine's own) or within it.
        if code == 1 and stderr == OUT_OF_MEMORY and stdout in (BANNER, BANNER + WRITING) and \
                left == []:
            return None
        return "at %d KB: status %d, stderr %r, files %r" % (kilobytes, code, stderr[:200], left)

    def test_the_export_under_every_memory_limit_where_memory_runs_out(self):
        faults = []
        ended = {}  # runs by exit status
        all_done = 0
        kilobytes = SMALLEST_ADDRESS_SPACE_KB
        while all_done < LIMITS_ALL_DONE_TO_END and kilobytes < LARGEST_ADDRESS_SPACE_KB:
            batch = []
            for i in range(RUNS_PER_LIMIT):
                directory = os.path.join(self.dir, "%d-%d" % (kilobytes, i))
                os.mkdir(directory)
                batch.append(PipedRun([self.program, "-wav"], self.env, directory,
                                      preexec_fn=address_space(kilobytes)))
            done = 0
            for run in batch:
                run.wait(RUN_SECONDS)
                faults += filter(None, [self.export_verdict(kilobytes, run)])
                run.close()
                done += run.process.returncode == 0
                ended[run.process.returncode] = ended.get(run.process.returncode, 0) + 1
                shutil.rmtree(run.cwd)
            all_done = all_done + 1 if done == RUNS_PER_LIMIT else 0
            kilobytes += DENSE_STEP_KB
        print("\n%d runs from %d to %d KB, by exit status: %r"
              % (sum(ended.values()), SMALLEST_ADDRESS_SPACE_KB, kilobytes - DENSE_STEP_KB, ended))
        self.assertEqual(all_done, LIMITS_ALL_DONE_TO_END, "memory still ran out at %d KB" % kilobytes)
        self.assertEqual(faults, [], "%d of %d runs" % (len(faults), sum(ended.values())))


if __name__ == "__main__":
    PROGRAM, CONFORMANCE_DIR = os.path.abspath(sys.argv[1]), sys.argv[2]
    main()

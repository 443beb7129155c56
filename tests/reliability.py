#!/usr/bin/env python3
"""Faults of the machine around a run, tried on the real binary:

- a save of "_weights.hop" that fails half-way (a file-size limit, a full file
  system) or is interrupted (any signal that would end the process) leaves the
  previous file byte for byte and no temporary file; a signal the caller
  ignores leaves the save alone; a symbolic link gets the file the kernel
  reaches through it replaced, and one planted in a sticky shared directory is
  refused; the new file has the permissions a plain fopen would give, from the
  moment it exists; a FIFO or /dev/stdout is written through, not replaced; a
  writable file in a directory that takes no new file is written in place;
  the new file has no name until it is whole, so that even SIGKILL leaves
  none, and where the file system makes no such file a named one does as well;
  a file that fs.protected_regular keeps from a plain fopen is refused; a
  file that cannot be renamed over (bind-mounted, another user's in a sticky
  directory) is written in place once the new weights are safe beside it;
- a weight file replaced by another while a run loads it: the run reads the
  one file it opened;
- standard output on a full device, closed, or a pipe whose reader has gone:
  status 1 with "Unable to write the output", or the end by SIGPIPE;
- a SUB byte followed by an endless stream ends the reading at once.

    tests/reliability.py --binary build-test/engram --shim build-test/libtime_shim.so \
        --file-shim build-test/libfile_shim.so

A check that the machine does not allow (mounting a small file system or a
file, a second user, setting fs.protected_symlinks or fs.protected_regular:
they need root) reports a skip.
"""
import argparse
import contextlib
import fcntl
import os
import pwd
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tools"))
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import golden  # noqa: E402
import reference  # noqa: E402

TIMEOUT_SECONDS = 60
OLD_WEIGHTS = b"previous weights, kept byte for byte\r\n" * 500
STORING = b"\nStoring patterns: Using Projection-Recording\nStoring vector P...ok\n"


def fatal(message):
    return b"\nError engram: " + message + b"\n\n"


class Skip(Exception):
    """The machine does not allow this check."""


def pattern_file(width, height):
    """One picture of width x height cells in a fixed irregular layout."""
    rows = ["".join("+" if (r * 7 + c * 3 + r * c) % 5 < 2 else "-" for c in range(width))
            for r in range(height)]
    return ("%d %d\nP\n%s\n" % (width, height, "\n".join(rows))).encode()


SMALL = pattern_file(3, 2)


class Checks:
    def __init__(self, binary, shim, file_shim, emulator=()):
        self.binary, self.shim, self.file_shim = binary, shim, file_shim
        self.emulator = emulator  # the qemu-user command of a program of another machine

    def start(self, directory, words, preexec=None, stdin=subprocess.DEVNULL,
              stdout=subprocess.PIPE, env=None):
        environment = golden.engram_environment(self.shim, 0, env)
        if env and any(name.startswith("ENGRAM_SHIM_") for name in env):
            environment["LD_PRELOAD"] = self.shim + " " + self.file_shim
        argv, executable, environment = golden.program_command(self.binary, ["engram"] + words, environment,
                                                               self.emulator)
        return subprocess.Popen(argv, executable=executable, cwd=directory,
                                env=environment, stdin=stdin,
                                stdout=stdout, stderr=subprocess.PIPE, preexec_fn=preexec,
                                start_new_session=True)

    def run(self, directory, words, **how):
        process = self.start(directory, words, **how)
        try:
            out, err = process.communicate(timeout=TIMEOUT_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            process.communicate()
            raise AssertionError("timed out")
        return process.returncode, out or b"", err

    # ---------------------------------------------------------------- the save

    def expect_old_file_kept(self, directory, names):
        with open(os.path.join(directory, "_weights.hop"), "rb") as f:
            if f.read() != OLD_WEIGHTS:
                raise AssertionError("the previous _weights.hop was changed")
        left = sorted(os.listdir(directory))
        if left != sorted(names):
            raise AssertionError(f"files left: {left}, expected {sorted(names)}")

    def failed_save(self, directory, preexec, status, stderr, size=40, env=None):
        with open(os.path.join(directory, "pat"), "wb") as f:
            f.write(pattern_file(size, size))      # 40: 1,600 units, about 11 MB of weights
        with open(os.path.join(directory, "_weights.hop"), "wb") as f:
            f.write(OLD_WEIGHTS)
        code, out, err = self.run(directory, ["-p", "pat"], preexec=preexec, env=env)
        if (code, err) != (status, stderr) or out != STORING:
            raise AssertionError(f"status {code}, stdout {out[-200:]!r}, stderr {err[:300]!r}")
        self.expect_old_file_kept(directory, ["pat", "_weights.hop"])

    def check_file_size_limit(self):
        """The limit cuts the save at 64 kB; SIGXFSZ ignored, the write fails."""
        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        with tempfile.TemporaryDirectory(prefix="engram-rel-") as directory:
            self.failed_save(directory, limit, 1, fatal(b'Unable to write file "_weights.hop"'))

    # A matrix of 64 MiB or more, stored on threads: its rows are computed
    # while the save writes the rows before them.
    ROWS_BESIDE_SIZE = 65  # 4,225 units
    ROWS_BESIDE = {"ENGRAM_THREADS": "3"}

    def check_file_size_limit_rows_beside(self):
        """The same limit while later rows are still being computed: the run
        ends the same way once they have stopped."""
        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        with tempfile.TemporaryDirectory(prefix="engram-rel-") as directory:
            self.failed_save(directory, limit, 1, fatal(b'Unable to write file "_weights.hop"'),
                             size=self.ROWS_BESIDE_SIZE, env=self.ROWS_BESIDE)

    def check_recall_beside_the_commit(self):
        """The recall after a large store, worked out while the save waits
        for the disk and shown once it is done, is every byte the recall shown
        as it goes on one thread; a start not found fails after the save there too."""
        with tempfile.TemporaryDirectory(prefix="engram-rel-") as directory:
            size = self.ROWS_BESIDE_SIZE
            with open(os.path.join(directory, "pat"), "wb") as f:
                f.write(pattern_file(size, size))
            for words in (["-t", "P", "-n", "30"], ["-n", "10", "-m"], ["-t", "Q"]):
                shown, beside = (self.run(directory, ["-p", "pat"] + words, env=env)
                                 for env in ({"ENGRAM_THREADS": "1"}, self.ROWS_BESIDE))
                if shown != beside:
                    raise AssertionError(f"{words}: status {beside[0]}, stderr {beside[2][:200]!r}, "
                                         f"stdout {len(beside[1])} bytes, at one thread "
                                         f"{shown[0]}, {shown[2][:200]!r}, {len(shown[1])} bytes")
                if words == ["-t", "Q"] and beside[2] != fatal(b'Testpattern "Q" not found'):
                    raise AssertionError(f"stderr {beside[2][:200]!r}")
                if words[0] == "-t" and b"Weights saved" not in beside[1]:
                    raise AssertionError(f"{words}: no save reported")

    def check_file_size_signal(self):
        """SIGXFSZ at its default ends the process with it, after the
        temporary file is removed."""
        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        with tempfile.TemporaryDirectory(prefix="engram-rel-") as directory:
            self.failed_save(directory, limit, -signal.SIGXFSZ, b"")

    def check_full_file_system(self):
        """A 512 kB file system that the new weights do not fit on."""
        if os.geteuid() != 0 or not shutil.which("mount"):
            raise Skip("mounting a file system needs root")
        with tempfile.TemporaryDirectory(prefix="engram-rel-") as directory:
            mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "engram-full",
                                      directory], capture_output=True)
            if mounted.returncode != 0:
                raise Skip("no tmpfs can be mounted here: " + mounted.stderr.decode().strip())
            try:
                self.failed_save(directory, None, 1, fatal(b'Unable to write file "_weights.hop"'))
            finally:
                subprocess.run(["umount", directory], capture_output=True)

    # Every signal whose default action ends the process, sent during a save.
    ENDING_SIGNALS = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGXCPU,
                      signal.SIGALRM, signal.SIGUSR1, signal.SIGUSR2, signal.SIGVTALRM,
                      signal.SIGPROF, signal.SIGPIPE, signal.SIGRTMIN, signal.SIGRTMAX)
    # The file system makes no unnamed file: the temporary file has a name.
    NAMED = {"ENGRAM_SHIM_NO_TMPFILE": "1"}

    # qemu-user keeps the host's first real-time signals for itself and moves
    # the others down (a SIGRTMAX sent reaches the program as SIGRTMAX - 2),
    # so an emulated run cannot be sent either one as it is.
    REMAPPED_UNDER_EMULATION = (signal.SIGRTMIN, signal.SIGRTMAX)

    def check_interrupted_save(self):
        """Each signal that would end the process, sent once the temporary file
        exists: it goes, then the signal ends the process as it would have;
        with a named temporary file too."""
        for number, env in [(n, None) for n in self.ENDING_SIGNALS] + \
                [(n, self.NAMED) for n in (signal.SIGINT, signal.SIGTERM, signal.SIGQUIT)]:
            if self.emulator and number in self.REMAPPED_UNDER_EMULATION:
                continue
            self.interrupt_saves(number, env=env)

    def check_interrupted_save_rows_beside(self):
        """The temporary file exists before the rows are computed: a signal
        from then on waits until it is gone, then ends the process; one the
        caller ignores leaves a complete file."""
        for number, env in ((signal.SIGINT, None), (signal.SIGTERM, None), (signal.SIGQUIT, self.NAMED)):
            self.interrupt_saves(number, env=dict(env or {}, **self.ROWS_BESIDE),
                                 sizes=(self.ROWS_BESIDE_SIZE, 90))
        self.interrupt_saves(signal.SIGINT, ignored=True, env=self.ROWS_BESIDE, sizes=(self.ROWS_BESIDE_SIZE,))

    def check_ignored_signals(self):
        """A signal the caller ignores stays ignored during the save: the new
        file is complete and the run ends well."""
        for number in (signal.SIGINT, signal.SIGHUP, signal.SIGTERM):
            self.interrupt_saves(number, ignored=True)

    def check_killed_save(self):
        """SIGKILL, which nothing can hold back, during a save: the new file had
        no name yet, and nothing is left of it."""
        if not unnamed_files(tempfile.gettempdir()):
            raise Skip(f"the file system of {tempfile.gettempdir()} makes no unnamed files")
        self.interrupt_saves(signal.SIGKILL)

    def interrupt_saves(self, number, ignored=False, env=None, sizes=(60, 90, 120)):
        for size in sizes:
            if self.interrupt_save(number, size, ignored, env):
                return
        raise AssertionError(f"signal {number}: every save ended before the signal came")

    def interrupt_save(self, number, size, ignored=False, env=None):
        """True when the signal came during the save and was handled right."""
        def no_core():
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
            if ignored:
                signal.signal(number, signal.SIG_IGN)
        with tempfile.TemporaryDirectory(prefix="engram-rel-") as directory:
            with open(os.path.join(directory, "pat"), "wb") as f:
                f.write(pattern_file(size, size))
            with open(os.path.join(directory, "_weights.hop"), "wb") as f:
                f.write(OLD_WEIGHTS)
            process = self.start(directory, ["-p", "pat"], stdout=subprocess.DEVNULL, preexec=no_core,
                                 env=env)
            deadline = time.monotonic() + TIMEOUT_SECONDS
            sent = False
            while process.poll() is None and time.monotonic() < deadline:
                if saving(process.pid, directory, unnamed=not set(self.NAMED) & set(env or {})):
                    process.send_signal(number)
                    sent = True
                    break
            _, err = process.communicate(timeout=TIMEOUT_SECONDS)
            if not sent:
                return False
            with open(os.path.join(directory, "_weights.hop"), "rb") as f:
                written = f.read()
            if ignored:
                if (process.returncode, err) != (0, b""):
                    raise AssertionError(f"signal {number} ignored: status {process.returncode}, "
                                         f"{err[:300]!r}")
                lines = written.split(b"\r\n")
                if lines[0] != b"%d %d %d 0" % (size * size, size, size) or \
                        len(lines) != size * size * (size * size + 1) // 2 + 2 or lines[-1] != b"":
                    raise AssertionError(f"signal {number} ignored: the new file is not complete")
                if sorted(os.listdir(directory)) != ["_weights.hop", "pat"]:
                    raise AssertionError(f"files left: {sorted(os.listdir(directory))}")
                return True
            if written != OLD_WEIGHTS and not err:
                return False                            # the rename came before the signal
            if process.returncode != -number:
                raise AssertionError(f"signal {number}: status {process.returncode}, {err[:300]!r}")
            self.expect_old_file_kept(directory, ["pat", "_weights.hop"])
            return True

    def check_signal_held_by_caller(self):
        """A SIGINT that the caller holds back, pending since before the run,
        is the caller's: the save goes through."""
        def pending_interrupt():
            signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
            os.kill(os.getpid(), signal.SIGINT)
        expected = reference.run(["-p", "pat", "-t", "P"], files={"pat": SMALL})
        with tempfile.TemporaryDirectory(prefix="engram-rel-") as directory:
            with open(os.path.join(directory, "pat"), "wb") as f:
                f.write(SMALL)
            with open(os.path.join(directory, "_weights.hop"), "wb") as f:
                f.write(OLD_WEIGHTS)
            actual = self.run(directory, ["-p", "pat", "-t", "P"], preexec=pending_interrupt)
            with open(os.path.join(directory, "_weights.hop"), "rb") as f:
                written = f.read()
            if actual != (expected[2], expected[0], expected[1]) or \
                    written != expected[3]["_weights.hop"]:
                raise AssertionError(f"status {actual[0]}, {actual[2]!r}")

    def check_symbolic_links(self):
        """The file a link leads to is replaced, through a chain of links, into
        another directory, or created when the link dangles; links stay."""
        expected = reference.run(["-p", "pat"], files={"pat": SMALL})[3]["_weights.hop"]
        table = [  # links (name, target), the file that gets the weights
            ([("_weights.hop", "keep/w.hop")], "keep/w.hop"),
            ([("_weights.hop", "chain"), ("chain", "keep/w.hop")], "keep/w.hop"),
            ([("_weights.hop", "keep/link"), ("keep/link", "w.hop")], "keep/w.hop"),
            ([("_weights.hop", "keep/new.hop")], "keep/new.hop"),
        ]
        for links, target in table:
            with tempfile.TemporaryDirectory(prefix="engram-rel-") as directory:
                os.mkdir(os.path.join(directory, "keep"))
                with open(os.path.join(directory, "pat"), "wb") as f:
                    f.write(SMALL)
                with open(os.path.join(directory, "keep", "w.hop"), "wb") as f:
                    f.write(OLD_WEIGHTS)
                for name, to in links:
                    os.symlink(to, os.path.join(directory, name))
                before = {d: sorted(os.listdir(os.path.join(directory, d))) for d in ("", "keep")}
                code, out, err = self.run(directory, ["-p", "pat", "-t", "P"])
                if code != 0 or err:
                    raise AssertionError(f"{links}: status {code}, {err!r}")
                with open(os.path.join(directory, target), "rb") as f:
                    if f.read() != expected:
                        raise AssertionError(f"{links}: {target} does not hold the new weights")
                for name, to in links:
                    if os.readlink(os.path.join(directory, name)) != to:
                        raise AssertionError(f"{links}: the link {name} was replaced")
                after = {d: sorted(os.listdir(os.path.join(directory, d))) for d in ("", "keep")}
                before["keep"] = sorted(set(before["keep"]) | {os.path.basename(target)})
                if after != before:
                    raise AssertionError(f"{links}: files {after}, expected {before}")

    def check_dangling_link_failed_save(self):
        """A save through a dangling link that fails leaves the link dangling:
        the file the kernel created for it goes with the temporary file."""
        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        with tempfile.TemporaryDirectory(prefix="engram-rel-") as directory:
            os.mkdir(os.path.join(directory, "keep"))
            with open(os.path.join(directory, "pat"), "wb") as f:
                f.write(pattern_file(40, 40))
            os.symlink("keep/new.hop", os.path.join(directory, "_weights.hop"))
            code, out, err = self.run(directory, ["-p", "pat"], preexec=limit)
            if (code, out, err) != (1, STORING, fatal(b'Unable to write file "_weights.hop"')):
                raise AssertionError(f"status {code}, {out[-200:]!r}, {err!r}")
            if os.listdir(os.path.join(directory, "keep")) or \
                    os.readlink(os.path.join(directory, "_weights.hop")) != "keep/new.hop":
                raise AssertionError(f"left: {os.listdir(os.path.join(directory, 'keep'))}")

    def check_fifo_destination(self):
        """A FIFO is no file to replace: the weights go through it, and it stays."""
        expected = reference.run(["-p", "pat"], files={"pat": SMALL})[3]["_weights.hop"]
        with tempfile.TemporaryDirectory(prefix="engram-rel-") as directory:
            with open(os.path.join(directory, "pat"), "wb") as f:
                f.write(SMALL)
            fifo = os.path.join(directory, "_weights.hop")
            os.mkfifo(fifo)
            received = []

            def drain():
                with open(fifo, "rb") as f:
                    received.append(f.read())
            reader = threading.Thread(target=drain, daemon=True)
            reader.start()
            code, out, err = self.run(directory, ["-p", "pat"])
            reader.join(TIMEOUT_SECONDS)
            if code != 0 or err or received != [expected]:
                raise AssertionError(f"status {code}, {err!r}, received {received!r}")
            if not stat.S_ISFIFO(os.lstat(fifo).st_mode) or sorted(os.listdir(directory)) != \
                    ["_weights.hop", "pat"]:
                raise AssertionError(f"files left: {sorted(os.listdir(directory))}")

    def check_permissions(self):
        """A new file gets 0666 under the umask; a replaced one keeps its mode."""
        table = [(None, 0o022, 0o644), (None, 0o077, 0o600), (0o640, 0o022, 0o640),
                 (0o604, 0o077, 0o604)]
        for old_mode, umask, mode in table:
            with tempfile.TemporaryDirectory(prefix="engram-rel-") as directory:
                path = os.path.join(directory, "_weights.hop")
                with open(os.path.join(directory, "pat"), "wb") as f:
                    f.write(SMALL)
                if old_mode is not None:
                    with open(path, "wb") as f:
                        f.write(OLD_WEIGHTS)
                    os.chmod(path, old_mode)
                code, _, err = self.run(directory, ["-p", "pat"], preexec=lambda: os.umask(umask))
                actual = stat.S_IMODE(os.stat(path).st_mode)
                if code != 0 or actual != mode:
                    raise AssertionError(f"old mode {old_mode}, umask {umask:o}: status {code}, "
                                         f"mode {actual:o}, expected {mode:o}, {err!r}")

    def as_other_user(self):
        """A preexec that runs the program as the user nobody when the test
        runs as root, to whom permissions mean nothing; None otherwise."""
        if os.geteuid() != 0:
            return None
        try:
            nobody = pwd.getpwnam("nobody")
        except KeyError:
            raise Skip("permissions mean nothing to root, and there is no user nobody")
        as_user = lambda: (os.setgid(nobody.pw_gid), os.setuid(nobody.pw_uid))  # noqa: E731
        # The build may lie where nobody cannot reach it (a home directory).
        try:
            probe = self.run(tempfile.gettempdir(), [], preexec=as_user)
        except (OSError, subprocess.SubprocessError) as error:
            raise Skip(f"the user nobody cannot run the program here: {error}")
        if probe[0] != 1 or not probe[2].startswith(b"\nDiscrete Hopfield Network\n"):
            raise Skip(f"the user nobody cannot run the program here: {probe[2][:200]!r}")
        return as_user

    def save_with_modes(self, folder_mode, file_mode, as_user):
        """A save into a directory and onto a file of the given modes; returns
        the run's result and what _weights.hop then holds."""
        with tempfile.TemporaryDirectory(prefix="engram-rel-") as directory:
            with open(os.path.join(directory, "pat"), "wb") as f:
                f.write(SMALL)
            path = os.path.join(directory, "_weights.hop")
            with open(path, "wb") as f:
                f.write(OLD_WEIGHTS)
            os.chmod(os.path.join(directory, "pat"), 0o644)
            os.chmod(path, file_mode)
            os.chmod(directory, folder_mode)
            try:
                result = self.run(directory, ["-p", "pat", "-t", "P"], preexec=as_user)
            finally:
                os.chmod(directory, 0o755)
            with open(path, "rb") as f:
                written = f.read()
            return result, written, sorted(os.listdir(directory))

    def check_not_replaceable(self):
        """What fopen could not open for writing is not replaced either: a
        read-only file."""
        (code, out, err), written, left = self.save_with_modes(0o777, 0o444, self.as_other_user())
        if (code, out, err) != (1, STORING, fatal(b'Unable to create file "_weights.hop"')):
            raise AssertionError(f"status {code}, {out!r}, {err!r}")
        if written != OLD_WEIGHTS or left != ["_weights.hop", "pat"]:
            raise AssertionError(f"the old file was changed, or files left: {left}")

    def check_unwritable_directory(self):
        """A writable file in a directory that takes no temporary file is
        written in place, as a plain open would."""
        expected = reference.run(["-p", "pat", "-t", "P"], files={"pat": SMALL})
        (code, out, err), written, left = self.save_with_modes(0o555, 0o666, self.as_other_user())
        if (code, out, err) != (expected[2], expected[0], expected[1]):
            raise AssertionError(f"status {code}, {out[-200:]!r}, {err!r}")
        if written != expected[3]["_weights.hop"] or left != ["_weights.hop", "pat"]:
            raise AssertionError(f"the file holds {written[:60]!r}, files left: {left}")

    def check_link_to_standard_output(self):
        """_weights.hop linked to /dev/stdout, standard output a pipe: the
        weights go down the pipe, as a plain open would send them."""
        out, err, status, files = reference.run(["-p", "pat", "-t", "P"], files={"pat": SMALL})
        saved = b"\nWeights saved in file"
        expected = out.replace(saved, files["_weights.hop"] + saved)
        with tempfile.TemporaryDirectory(prefix="engram-rel-") as directory:
            with open(os.path.join(directory, "pat"), "wb") as f:
                f.write(SMALL)
            os.symlink("/dev/stdout", os.path.join(directory, "_weights.hop"))
            actual = self.run(directory, ["-p", "pat", "-t", "P"])
            if actual != (status, expected, err):
                raise AssertionError(f"status {actual[0]}, {actual[1][:300]!r}, {actual[2]!r}")
            if os.readlink(os.path.join(directory, "_weights.hop")) != "/dev/stdout":
                raise AssertionError("the link was replaced")

    def check_planted_link(self):
        """A link planted by another user in a sticky world-writable directory
        is refused when the kernel refuses to follow it (fs.protected_symlinks),
        and the file it leads to stays as it was."""
        if os.geteuid() != 0:
            raise Skip("planting a link as another user needs root")
        try:
            nobody = pwd.getpwnam("nobody")
        except KeyError:
            raise Skip("there is no user nobody to plant the link")
        with machine_setting("protected_symlinks", "1"):
            self.planted_link(nobody)

    def planted_link(self, nobody):
        with tempfile.TemporaryDirectory(prefix="engram-rel-") as directory:
            shared = os.path.join(directory, "shared")
            os.mkdir(shared)
            os.chmod(shared, 0o1777)
            victim = os.path.join(directory, "victim")
            with open(victim, "wb") as f:
                f.write(OLD_WEIGHTS)
            with open(os.path.join(shared, "pat"), "wb") as f:
                f.write(SMALL)
            link = os.path.join(shared, "_weights.hop")
            os.symlink(victim, link)
            os.lchown(link, nobody.pw_uid, nobody.pw_gid)
            code, out, err = self.run(shared, ["-p", "pat"])
            if (code, out, err) != (1, STORING, fatal(b'Unable to create file "_weights.hop"')):
                raise AssertionError(f"status {code}, {out!r}, {err!r}")
            with open(victim, "rb") as f:
                if f.read() != OLD_WEIGHTS:
                    raise AssertionError("the file the planted link leads to was replaced")
            if sorted(os.listdir(directory)) != ["shared", "victim"] or \
                    sorted(os.listdir(shared)) != ["_weights.hop", "pat"]:
                raise AssertionError(f"files left: {os.listdir(directory)}, {os.listdir(shared)}")

    # The rule of fs.protected_regular for an open that may create the file:
    # directory mode, its owner, the file's owner, the setting, who saves,
    # whether the file is refused. uid 4242 is a third user, with no name.
    PROTECTED_REGULAR = [
        (0o1777, "root", "nobody", "1", "root", True),    # planted for root in a shared folder
        (0o1777, "root", "nobody", "0", "root", False),   # the setting off
        (0o1777, "nobody", "nobody", "2", "root", False),  # the file is the folder owner's
        (0o1777, "nobody", "root", "2", "root", False),   # the file is the caller's own
        (0o1770, "root", "nobody", "1", "root", False),   # only group-writable: 1 leaves it
        (0o1770, "root", "nobody", "2", "root", True),    # 2 refuses it there too
        (0o1755, "root", "nobody", "2", "root", False),   # sticky, written by its owner alone
        (0o0777, "root", "nobody", "2", "root", False),   # not sticky
        (0o1777, "root", 4242, "1", "nobody", True),      # a third user's file, for nobody
    ]

    def check_protected_regular(self):
        """Where fs.protected_regular makes a plain fopen refuse the file
        (another user's file in a sticky shared directory), the save refuses
        it too, with the message of a file that cannot be created, and leaves
        it as it was; elsewhere it is replaced. The kernel's own open, made
        with O_CREAT as the same user, must agree with each case."""
        if os.geteuid() != 0:
            raise Skip("files of other users need root")
        as_nobody = self.as_other_user()
        users = {"root": (0, 0), "nobody": (pwd.getpwnam("nobody").pw_uid, pwd.getpwnam("nobody").pw_gid)}
        expected = reference.run(["-p", "pat"], files={"pat": SMALL})
        for folder_mode, folder_owner, file_owner, setting, runner, refused in self.PROTECTED_REGULAR:
            case = f"folder {folder_mode:o} of {folder_owner}, file of {file_owner}, " \
                   f"protected_regular {setting}, saved by {runner}"
            with tempfile.TemporaryDirectory(prefix="engram-rel-") as directory:
                os.chmod(directory, 0o755)
                shared = os.path.join(directory, "shared")
                os.mkdir(shared)
                os.chown(shared, *users[folder_owner])
                os.chmod(shared, folder_mode)
                with open(os.path.join(shared, "pat"), "wb") as f:
                    f.write(SMALL)
                path = os.path.join(shared, "_weights.hop")
                with open(path, "wb") as f:
                    f.write(OLD_WEIGHTS)
                owner = users[file_owner] if isinstance(file_owner, str) else (file_owner, file_owner)
                os.chown(path, *owner)
                os.chmod(path, 0o666)
                preexec = as_nobody if runner == "nobody" else None
                with machine_setting("protected_regular", setting):
                    kernel_refuses = not kernel_opens_to_create(path, preexec)
                    code, out, err = self.run(shared, ["-p", "pat"], preexec=preexec)
                if kernel_refuses != refused:
                    raise AssertionError(f"{case}: the kernel's plain open {'refuses' if kernel_refuses else 'takes'} "
                                         f"the file, this table says otherwise")
                with open(path, "rb") as f:
                    written = f.read()
                left = sorted(os.listdir(shared))
                if refused:
                    if (code, out, err) != (1, STORING, fatal(b'Unable to create file "_weights.hop"')) or \
                            written != OLD_WEIGHTS or os.stat(path).st_uid != owner[0]:
                        raise AssertionError(f"{case}: status {code}, {err!r}, the file changed")
                elif (code, out, err) != (expected[2], expected[0], expected[1]) or \
                        written != expected[3]["_weights.hop"]:
                    raise AssertionError(f"{case}: status {code}, {err!r}, the file not replaced")
                if left != ["_weights.hop", "pat"]:
                    raise AssertionError(f"{case}: files left: {left}")

    # ------------------------------------------- where the rename is refused

    def save_refused_rename(self, directory, target, preexec, case):
        """Two saves into directory, whose _weights.hop cannot be replaced by a
        rename and whose content lives in target: one cut by a file-size limit,
        which leaves target as it was (the new weights go beside it first), and
        a whole one, which writes target in place. No file is left beside."""
        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            if preexec:
                preexec()
        left = sorted(os.listdir(directory))
        mode, owner = os.stat(target).st_mode, os.stat(target).st_uid
        code, out, err = self.run(directory, ["-p", "big"], preexec=limit)
        with open(target, "rb") as f:
            kept = f.read()
        if (code, err) != (1, fatal(b'Unable to write file "_weights.hop"')) or kept != OLD_WEIGHTS:
            raise AssertionError(f"{case}, the save cut short: status {code}, {err!r}, "
                                 f"the old file {'kept' if kept == OLD_WEIGHTS else 'changed'}")
        expected = reference.run(["-p", "pat", "-t", "P"], files={"pat": SMALL})
        actual = self.run(directory, ["-p", "pat", "-t", "P"], preexec=preexec)
        with open(target, "rb") as f:
            written = f.read()
        if actual != (expected[2], expected[0], expected[1]) or written != expected[3]["_weights.hop"]:
            raise AssertionError(f"{case}: status {actual[0]}, {actual[2]!r}, the file holds {written[:60]!r}")
        if sorted(os.listdir(directory)) != left:
            raise AssertionError(f"{case}: files left: {sorted(os.listdir(directory))}, expected {left}")
        if (os.stat(target).st_mode, os.stat(target).st_uid) != (mode, owner):
            raise AssertionError(f"{case}: mode or owner changed")

    @staticmethod
    def folder_with_files(directory, mode):
        """directory/folder of the given mode, holding pat, big and _weights.hop."""
        os.chmod(directory, 0o755)
        folder = os.path.join(directory, "folder")
        os.mkdir(folder)
        for name, content in (("pat", SMALL), ("big", pattern_file(40, 40)), ("_weights.hop", OLD_WEIGHTS)):
            with open(os.path.join(folder, name), "wb") as f:
                f.write(content)
            os.chmod(os.path.join(folder, name), 0o666)
        os.chmod(folder, mode)
        return folder

    def check_bind_mounted_file(self):
        """A _weights.hop that is a file bind-mounted on its own, as a
        container mounts one: the rename is refused as busy, and the file is
        written in place; it stays mounted."""
        if os.geteuid() != 0 or not shutil.which("mount"):
            raise Skip("mounting a file needs root")
        with tempfile.TemporaryDirectory(prefix="engram-rel-") as directory:
            folder = self.folder_with_files(directory, 0o755)
            source = os.path.join(directory, "mounted.hop")
            with open(source, "wb") as f:
                f.write(OLD_WEIGHTS)
            target = os.path.join(folder, "_weights.hop")
            mounted = subprocess.run(["mount", "--bind", source, target], capture_output=True)
            if mounted.returncode != 0:
                raise Skip("no file can be bind-mounted here: " + mounted.stderr.decode().strip())
            try:
                self.save_refused_rename(folder, target, None, "a bind-mounted file")
                if os.stat(target).st_ino != os.stat(source).st_ino:
                    raise AssertionError("the mount was replaced")
            finally:
                subprocess.run(["umount", target], capture_output=True)

    def check_sticky_directory(self):
        """A writable file of another user in a sticky directory: only its
        owner (or the directory's) may rename over it, so it is written in
        place, and keeps its owner and mode."""
        if os.geteuid() != 0:
            raise Skip("a file of another user needs root")
        as_nobody = self.as_other_user()
        with tempfile.TemporaryDirectory(prefix="engram-rel-") as directory:
            folder = self.folder_with_files(directory, 0o1777)
            self.save_refused_rename(folder, os.path.join(folder, "_weights.hop"), as_nobody,
                                     "a sticky directory")

    def check_unreadable_directory(self):
        """A directory that can be searched but not read: with write
        permission the file is replaced as anywhere (the rename reaches the
        disk with its file system), without it written in place."""
        as_user = self.as_other_user()
        for mode in (0o333, 0o111):
            with tempfile.TemporaryDirectory(prefix="engram-rel-") as directory:
                folder = self.folder_with_files(directory, mode)
                try:
                    expected = reference.run(["-p", "pat", "-t", "P"], files={"pat": SMALL})
                    actual = self.run(folder, ["-p", "pat", "-t", "P"], preexec=as_user)
                finally:
                    os.chmod(folder, 0o755)
                with open(os.path.join(folder, "_weights.hop"), "rb") as f:
                    written = f.read()
                if actual != (expected[2], expected[0], expected[1]) or written != expected[3]["_weights.hop"]:
                    raise AssertionError(f"directory {mode:o}: status {actual[0]}, {actual[2]!r}, "
                                         f"the file holds {written[:60]!r}")
                if sorted(os.listdir(folder)) != ["_weights.hop", "big", "pat"]:
                    raise AssertionError(f"directory {mode:o}: files left: {sorted(os.listdir(folder))}")

    def check_mode_at_creation(self):
        """The temporary file never has more permissions than the final ones,
        not even for a moment: a 0600 file is never readable by others. It is
        created with them, narrowed only where the umask narrows them (and then
        given them exactly), unnamed or named."""
        table = [  # the old file's mode, the umask, the mode at creation
            (None, 0o022, 0o644), (None, 0o077, 0o600), (0o600, 0o022, 0o600),
            (0o640, 0o077, 0o600), (0o604, 0o022, 0o604), (0o666, 0o002, 0o664)]
        for (old_mode, umask, mode), env in [(row, env) for env in ({}, self.NAMED) for row in table]:
            with tempfile.TemporaryDirectory(prefix="engram-rel-") as directory:
                with open(os.path.join(directory, "pat"), "wb") as f:
                    f.write(SMALL)
                if old_mode is not None:
                    path = os.path.join(directory, "_weights.hop")
                    with open(path, "wb") as f:
                        f.write(OLD_WEIGHTS)
                    os.chmod(path, old_mode)
                log = os.path.join(directory, "modes")
                code, _, err = self.run(directory, ["-p", "pat"], preexec=lambda: os.umask(umask),
                                        env=dict(env, ENGRAM_SHIM_MODE_LOG=log))
                with open(log) as f:
                    created = [int(line, 8) for line in f]
                if code != 0 or created != [mode]:
                    raise AssertionError(f"old mode {old_mode}, umask {umask:o}, {env}: status {code}, "
                                         f"created {[oct(m) for m in created]}, expected {mode:o}, "
                                         f"{err!r}")

    # ---------------------------------------------------------------- the load

    def check_replaced_while_loading(self):
        """Another save replaces the weight file right after the run opened it:
        the run reads the file it opened, header and weights, at any threads,
        whether the new file is larger, smaller or of the same size."""
        def weights_of(text):
            return reference.run(["-p", "pat"], files={"pat": text})[3]["_weights.hop"]
        opened = weights_of(pattern_file(6, 5))
        others = [weights_of(pattern_file(9, 7)), weights_of(pattern_file(3, 2)),
                  weights_of(pattern_file(6, 5).replace(b"P\n-", b"P\n+"))]
        words = ["-w", "w.hop", "-n", "30"]
        out, err, status, _ = reference.run(words, files={"w.hop": opened})
        for other in others:
            for threads in ("1", "4"):
                with tempfile.TemporaryDirectory(prefix="engram-rel-") as directory:
                    for name, content in (("w.hop", opened), ("other", other)):
                        with open(os.path.join(directory, name), "wb") as f:
                            f.write(content)
                    actual = self.run(directory, words, env={
                        "ENGRAM_SHIM_REPLACE": "w.hop:other", "ENGRAM_THREADS": threads})
                    if os.path.exists(os.path.join(directory, "other")):
                        raise AssertionError("the file was not replaced during the load")
                    if actual != (status, out, err):
                        raise AssertionError(f"{len(other)} bytes replacing {len(opened)}, "
                                             f"{threads} threads: status {actual[0]}, "
                                             f"{actual[2][:200]!r}, stdout {actual[1][:80]!r}")

    # --------------------------------------------------------- standard output

    def check_output_lost(self):
        """stdout on a full device or closed: the message and status 1; a
        failing run keeps its own message."""
        lost = fatal(b"Unable to write the output")
        table = [  # words, how stdout is broken, expected stderr
            (["-p", "pat", "-t", "P"], "full", lost),
            (["-p", "pat", "-t", "P"], "closed", lost),
            (["-w", "w.hop", "-n", "30"], "full", lost),
            (["-w", "w.hop", "-n", "30"], "closed", lost),
            (["-p", "pat", "-s", "missing"], "full", fatal(b'File "missing" not found')),
        ]
        weights = reference.run(["-p", "pat"], files={"pat": SMALL})[3]["_weights.hop"]
        for words, broken, stderr in table:
            with tempfile.TemporaryDirectory(prefix="engram-rel-") as directory:
                for name, content in (("pat", SMALL), ("w.hop", weights)):
                    with open(os.path.join(directory, name), "wb") as f:
                        f.write(content)
                with open("/dev/full", "wb") as full:
                    if broken == "full":
                        code, _, err = self.run(directory, words, stdout=full)
                    else:
                        code, _, err = self.run(directory, words, stdout=None,
                                                preexec=lambda: os.close(1))
                if (code, err) != (1, stderr):
                    raise AssertionError(f"{words} on {broken} stdout: status {code}, {err!r}")

    def check_closed_pipe(self):
        """A reader that goes away early ends the run by SIGPIPE; with SIGPIPE
        ignored, the failed write is reported."""
        for ignored in (False, True):
            with tempfile.TemporaryDirectory(prefix="engram-rel-") as directory:
                with open(os.path.join(directory, "pat"), "wb") as f:
                    f.write(pattern_file(40, 40))          # a report of about a megabyte
                preexec = (lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN)) if ignored else None
                process = self.start(directory, ["-p", "pat", "-t", "P", "-n", "50"], preexec=preexec)
                process.stdout.close()
                err = process.stderr.read()
                process.wait(timeout=TIMEOUT_SECONDS)
                expected = (1, fatal(b"Unable to write the output")) if ignored else (-signal.SIGPIPE, b"")
                if (process.returncode, err) != expected:
                    raise AssertionError(f"SIGPIPE ignored {ignored}: status {process.returncode}, {err!r}")

    # ------------------------------------------------------------ endless input

    def check_sub_before_endless_stream(self):
        """The data before SUB is all there is: the run ends at once, as the
        model of the file cut at SUB says, with zeros still coming."""
        weights = reference.run(["-p", "pat"], files={"pat": SMALL})[3]["_weights.hop"]
        table = [  # words, the stream before SUB, other files
            (["-p", "/dev/stdin"], b"3 2\nA\x1a", {}),
            (["-p", "/dev/stdin", "-t", "A"], b"2 1\nA\n+-\n\x1a", {}),
            (["-w", "/dev/stdin", "-n", "20"], weights + b"\x1a", {}),
            (["-w", "/dev/stdin"], b"6 3 2 0\r\n0\r\n\x1a", {}),
            (["-w", "w.hop", "-s", "/dev/stdin"], b"+-+\n-+\x1a", {"w.hop": weights}),
            (["-w", "w.hop", "-s", "/dev/stdin"], b"+-+\n-+-\n\x1a", {"w.hop": weights}),
        ]
        for words, stream, files in table:
            out, err, status, _ = reference.run(words, files=dict(files, **{"/dev/stdin": stream}))
            with tempfile.TemporaryDirectory(prefix="engram-rel-") as directory:
                for name, content in files.items():
                    with open(os.path.join(directory, name), "wb") as f:
                        f.write(content)
                read_end, write_end = os.pipe()
                feeder = threading.Thread(target=endless, args=(write_end, stream), daemon=True)
                feeder.start()
                try:
                    actual = self.run(directory, words, stdin=read_end)
                finally:
                    os.close(read_end)
                feeder.join(TIMEOUT_SECONDS)
                if actual != (status, out, err):
                    raise AssertionError(f"{words} {stream[:40]!r}: status {actual[0]}, "
                                         f"{actual[2]!r}, expected {status}, {err!r}")


def unnamed_files(directory):
    """Whether the file system of directory makes files without a name."""
    try:
        os.close(os.open(directory, os.O_TMPFILE | os.O_WRONLY, 0o600))
        return True
    except OSError:
        return False


def saving(pid, directory, unnamed):
    """Whether the run's new weight file exists: named beside the old one, or
    (unnamed) open without a name in that directory ("#INODE (deleted)")."""
    if len(os.listdir(directory)) > 2:
        return True
    if not unnamed:
        return False
    folder = f"/proc/{pid}/fd"
    hidden = os.path.join(os.path.realpath(directory), "#")
    try:
        descriptors = os.listdir(folder)
    except OSError:
        return False
    for descriptor in descriptors:
        try:
            target = os.readlink(os.path.join(folder, descriptor))
        except OSError:
            continue
        if target.startswith(hidden) and target.endswith(" (deleted)"):
            return True
    return False


def kernel_opens_to_create(path, preexec):
    """Whether the kernel opens the existing file path for an open that may
    create it (O_CREAT, no truncation: the file stays as it is), as the user
    preexec makes the process."""
    child = os.fork()
    if child == 0:
        try:
            if preexec:
                preexec()
            os.close(os.open(path, os.O_WRONLY | os.O_CREAT))
            os._exit(0)
        except BaseException:
            os._exit(1)
    return os.waitpid(child, 0)[1] == 0


@contextlib.contextmanager
def machine_setting(name, value):
    """fs.NAME set to value for the block. The setting is the machine's: runs
    of the checks take turns, and each puts back what it found; a machine
    where it cannot be set skips the check."""
    setting = "/proc/sys/fs/" + name
    with open(os.path.join(tempfile.gettempdir(), f"engram-{name.replace('_', '-')}.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            with open(setting) as f:
                before = f.read().strip()
            if before != value:
                with open(setting, "w") as f:
                    f.write(value)
        except OSError as error:
            raise Skip(f"{setting} cannot be set: {error}")
        try:
            yield
        finally:
            if before != value:
                with open(setting, "w") as f:
                    f.write(before)


def endless(descriptor, start):
    """Writes start, then zeros until the reader goes away."""
    zeros = b"\0" * 65536
    try:
        os.write(descriptor, start)
        while True:
            os.write(descriptor, zeros)
    except OSError:
        pass
    finally:
        os.close(descriptor)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--binary", required=True)
    parser.add_argument("--shim", required=True)
    parser.add_argument("--file-shim", required=True)
    parser.add_argument("--emulator", metavar="COMMAND",
                        help="the qemu-user command that runs a program of another machine")
    args = parser.parse_args()
    checks = Checks(os.path.abspath(args.binary), os.path.abspath(args.shim),
                    os.path.abspath(args.file_shim), golden.emulator_words(args.emulator))
    passed = failed = skipped = 0
    for name in sorted(n for n in dir(checks) if n.startswith("check_")):
        try:
            getattr(checks, name)()
            print("PASS " + name[6:])
            passed += 1
        except Skip as reason:
            print(f"SKIP {name[6:]}: {reason}")
            skipped += 1
        except AssertionError as problem:
            print(f"FAIL {name[6:]}: {problem}")
            failed += 1
    print(f"{passed} passed, {failed} failed, {skipped} skipped")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

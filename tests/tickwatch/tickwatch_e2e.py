"""End-to-end tests of the tickwatch program.

Usage: tickwatch_e2e.py CASE [ARGS...]

  run RUN_DIR [EMULATOR...] TICKWATCH
                               collect for 3 s in a fresh RUN_DIR, check output and files
  plot GNUPLOT PLOT_GP RUN_DIR render the files of RUN_DIR, and of the same run cut before
                               its first round, without a warning
  second-interrupt TICKWATCH   a second Ctrl-C while stopping ends the process, rows kept
  killed TICKWATCH             a process killed after the first rounds keeps its rows
  taken-name TICKWATCH         a name already taken is left alone, the run takes a later one
  cannot-create TICKWATCH      files that cannot be created give the error and exit 1
  full-disk TICKWATCH          a full file system gives the error and exit 1
  file-size-limit TICKWATCH    so does a file-size limit, instead of a death by SIGXFSZ; both
                               files end at a whole row
  status-line TICKWATCH        a status line on a terminal, cleanly gone at the stop
  nohup TICKWATCH              a run under nohup survives a hang-up
  no-clock EMULATOR... TICKWATCH  a clock without tick edges gives an error and exit 1

second-interrupt and taken-name need the build with test hooks. A TICKWATCH
ending in .exe is a Windows program: its lines end in CR LF and it knows the
computer by its name in capitals. Exit code 77 means skipped.
"""

import datetime
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

PROMPT = b"Collecting data - <ctrl-c> to stop ..."
SYNC_HEADER = (b"Time,Outer loops,Inner loops,Counter,Filetime (counter),Filetime,"
               b"Accuracy (counter ticks),Tick increment\n")
MONITOR_HEADER = (b"Time,Elapsed(s),Filtered diff(s),Raw diff(s),Error,Frequency(Hz),"
                  b"Filtered next(s),Raw next(s)\n")
DATE_TIME = r"\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3}"
SYNC_ROW = re.compile(r"(%s),(-?\d+),(-?\d+),(-?\d+),(\d+),(%s),(-?\d+),(\d+)" %
                      (DATE_TIME, DATE_TIME))
MONITOR_ROW = re.compile(r"(%s),(-?\d+\.\d{2}),(-?\d+\.\d{9}),(-?\d+\.\d{9}),(-?\d+\.\d{9}),"
                         r"(-?\d+),(-?\d+\.\d{9}),(-?\d+\.\d{9})" % DATE_TIME)
EPOCH_1601 = datetime.datetime(1601, 1, 1, tzinfo=datetime.timezone.utc)
SKIPPED = 77
GUARD_S = 30  # hang guard only
WINE_GUARD_S = 120  # the first program under Wine may have to create its prefix


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def computer_name(windows=False):
    # What GetComputerNameA gives on Linux: the host name's first label, at most 15
    # characters, each that a computer name cannot hold replaced by '-'; in capitals
    # on Windows.
    label = socket.gethostname().split(".")[0][:15]
    name = re.sub(r'[\x00-\x1f\x7f \\/:*?"<>|]', "-", label)
    return name.upper() if windows else name


def is_windows_program(command):
    return command[-1].lower().endswith(".exe")


def start_of(file_name):
    """The UTC start time in a data file's name."""
    text = re.search(r"_(\d{8}_\d{9})\.log$", file_name).group(1)
    moment = datetime.datetime.strptime(text[:15], "%Y%m%d_%H%M%S")
    return moment.replace(microsecond=int(text[15:]) * 1000, tzinfo=datetime.timezone.utc)


def date_time_text(units):
    moment = EPOCH_1601 + datetime.timedelta(microseconds=units // 10)
    return moment.strftime("%Y-%m-%d %H:%M:%S") + ".%03d" % (moment.microsecond // 1000)


def parse_date_time(text):
    return datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S.%f").replace(
        tzinfo=datetime.timezone.utc)


# The line in which cmake/wine-run.sh tells of a death in Wine's teardown
# after the program had ended, its status standing: the runner's, not
# tickwatch's, so it goes to this script's log instead.
RUNNER_NOTE = b"wine-run.sh: Wine's teardown"


def without_runner_notes(err):
    lines = err.splitlines(keepends=True)
    for line in lines:
        if line.startswith(RUNNER_NOTE):
            print(line.decode(errors="replace").rstrip())
    return b"".join(line for line in lines if not line.startswith(RUNNER_NOTE))


class Collector:
    """One tickwatch process with its standard output and error collected."""

    def __init__(self, command, cwd, env=None, preexec_fn=None, guard_s=GUARD_S):
        self.guard_s = guard_s
        self.started = datetime.datetime.now(datetime.timezone.utc)
        self.proc = subprocess.Popen(command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                                     stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     preexec_fn=preexec_fn)
        self.out = bytearray()
        self.err = bytearray()
        self.changed = threading.Condition()
        self.readers = [
            threading.Thread(target=self._read, args=(self.proc.stdout, self.out), daemon=True),
            threading.Thread(target=self._read, args=(self.proc.stderr, self.err), daemon=True)]
        for reader in self.readers:
            reader.start()

    def _read(self, pipe, into):
        while True:
            chunk = os.read(pipe.fileno(), 4096)
            with self.changed:
                into.extend(chunk)
                self.changed.notify_all()
            if not chunk:
                return

    def wait_for_prompt(self):
        with self.changed:
            self.changed.wait_for(lambda: PROMPT in self.out or self.proc.poll() is not None,
                                  self.guard_s)
        if bytes(self.out) != PROMPT:
            self.proc.kill()
            raise Failure("expected only the prompt, got stdout %r, stderr %r" %
                          (bytes(self.out), bytes(self.err)))
        self.prompted = datetime.datetime.now(datetime.timezone.utc)

    def interrupt(self):
        self.proc.send_signal(signal.SIGINT)

    def wait_for_stderr(self, condition, what):
        with self.changed:
            if not self.changed.wait_for(lambda: condition(bytes(self.err)), GUARD_S):
                self.proc.kill()
                raise Failure("no %s on standard error, got %r" % (what, bytes(self.err)))

    def finish(self, guard_s=None):
        """Waits for the end; returns (exit code, stdout, stderr)."""
        guard_s = guard_s or self.guard_s
        try:
            self.proc.wait(guard_s)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise Failure("tickwatch did not end within %d s" % guard_s)
        for reader in self.readers:
            reader.join()
        return self.proc.returncode, bytes(self.out), without_runner_notes(bytes(self.err))


def expect_summary(out, cwd, windows=False):
    """Checks the whole standard output of a normal run; returns (monitor, sync) names."""
    name = re.escape(computer_name(windows)).encode()
    eol = rb"\r\n" if windows else rb"\n"
    match = re.fullmatch(
        re.escape(PROMPT) + rb" data available in:" + eol + eol +
        rb"'(" + name + rb"_monitor_data_(\d{8}_\d{9})\.log)' \(monitor data\)" + eol +
        rb"'(" + name + rb"_synch_data_(\d{8}_\d{9})\.log)' \(synchronization data\)" + eol +
        eol, out)
    check(match, "unexpected standard output %r" % out)
    check(match.group(2) == match.group(4), "the two names carry different times: %r" % out)
    monitor, sync = match.group(1).decode(), match.group(3).decode()
    for file_name in (monitor, sync):
        check(os.path.isfile(os.path.join(cwd, file_name)), "%s was not created" % file_name)
    return monitor, sync


def read_rows(path, header, row_pattern, windows=False):
    with open(path, "rb") as data:
        content = data.read()
    if windows:
        check(content.count(b"\r\n") == content.count(b"\n"),
              "%s has a line that does not end in CR LF" % path)
        content = content.replace(b"\r\n", b"\n")
    return parse_rows(content, path, header, row_pattern)


def parse_rows(content, path, header, row_pattern):
    check(content.startswith(header), "%s does not start with its header: %r" % (path, content[:200]))
    check(content.endswith(b"\n") and b"\r" not in content and b"\0" not in content,
          "%s has broken line ends or stray bytes" % path)
    rows = []
    for line in content[len(header):].decode("ascii").splitlines():
        match = row_pattern.fullmatch(line)
        check(match, "malformed row in %s: %r" % (path, line))
        rows.append(match.groups())
    return rows


def check_sync_rows(rows):
    for row in rows:
        check(date_time_text(int(row[4])) == row[5],
              "columns 5 and 6 disagree: %s vs %s" % (row[4], row[5]))
        # The sample is stamped right after its sync point was taken, on the same clock.
        lag = parse_date_time(row[0]) - parse_date_time(row[5])
        check(datetime.timedelta(0) <= lag < datetime.timedelta(seconds=10),
              "stamp %s does not follow the sync point %s" % (row[0], row[5]))
    check([r[0] for r in rows] == sorted(r[0] for r in rows), "sync rows out of time order")
    filetimes = [int(r[4]) for r in rows]
    check(all(a < b for a, b in zip(filetimes, filetimes[1:])), "sync points not increasing")


def check_monitor_rows(rows):
    check([r[0] for r in rows] == sorted(r[0] for r in rows), "monitor rows out of time order")


def collect(command, cwd, seconds):
    # A time zone far from UTC shows any local time that slips into names or rows.
    env = dict(os.environ, TZ="XST-9:30")
    guard_s = WINE_GUARD_S if is_windows_program(command) else GUARD_S
    collector = Collector(command, cwd, env, guard_s=guard_s)
    collector.wait_for_prompt()
    time.sleep(seconds)
    collector.interrupt()
    return collector


def case_run(run_dir, *command):
    windows = is_windows_program(command)
    shutil.rmtree(run_dir, ignore_errors=True)
    os.makedirs(run_dir)
    collector = collect(list(command), run_dir, 3)
    code, out, err = collector.finish()
    check(code == 0, "exit code %r, stderr %r" % (code, err))
    check(err == b"", "unexpected standard error %r" % err)
    monitor, sync = expect_summary(out, run_dir, windows)
    check(sorted(os.listdir(run_dir)) == sorted([monitor, sync]), "unexpected files in the folder")

    # Named after the start time in UTC, taken between launch and prompt.
    start = start_of(monitor)
    slack = datetime.timedelta(seconds=1)
    check(collector.started - slack <= start <= collector.prompted + slack,
          "start time %s not between launch %s and prompt %s" %
          (start, collector.started, collector.prompted))

    sync_rows = read_rows(os.path.join(run_dir, sync), SYNC_HEADER, SYNC_ROW, windows)
    monitor_rows = read_rows(os.path.join(run_dir, monitor), MONITOR_HEADER, MONITOR_ROW, windows)
    check(len(sync_rows) >= 1 and len(monitor_rows) >= 1,
          "too few rows: %d sync, %d monitor" % (len(sync_rows), len(monitor_rows)))
    check_sync_rows(sync_rows)
    check_monitor_rows(monitor_rows)
    first_row = min(parse_date_time(sync_rows[0][0]), parse_date_time(monitor_rows[0][0]))
    check(start <= first_row, "rows (%s) before the start time %s" % (first_row, start))
    print("%d sync rows, %d monitor rows" % (len(sync_rows), len(monitor_rows)))


def render(gnuplot, plot_gp, cwd, monitor, sync, png):
    if os.path.exists(png):
        os.remove(png)
    result = subprocess.run(
        [gnuplot, "-e", "monitor='%s'; synch='%s'; out='%s'" % (monitor, sync, png), plot_gp],
        cwd=cwd, capture_output=True, timeout=GUARD_S)
    check(result.returncode == 0, "gnuplot failed: %r" % result.stderr)
    # Its only message is where the picture went; a warning means a panel went wrong.
    check(result.stderr == b"wrote %s\n" % png.encode(), "gnuplot said %r" % result.stderr)
    with open(png, "rb") as image:
        content = image.read()
    check(content.startswith(b"\x89PNG\r\n\x1a\n") and len(content) > 1000,
          "%s is not a PNG image (%d bytes)" % (png, len(content)))


def case_plot(gnuplot, plot_gp, run_dir):
    if not gnuplot or not shutil.which(gnuplot):
        print("gnuplot is not installed")
        return SKIPPED
    names = os.listdir(run_dir)
    monitor = [n for n in names if "_monitor_data_" in n and n.endswith(".log")]
    sync = [n for n in names if "_synch_data_" in n and n.endswith(".log")]
    check(len(monitor) == 1 and len(sync) == 1, "no files of one run in %s: %r" % (run_dir, names))
    render(gnuplot, plot_gp, run_dir, monitor[0], sync[0], os.path.join(run_dir, "plot.png"))
    # The same run stopped before its first round: the header alone, and the
    # first sync point. The picture says so instead of failing.
    with tempfile.TemporaryDirectory() as early:
        for name, lines in ((monitor[0], 1), (sync[0], 2)):
            with open(os.path.join(run_dir, name), "rb") as whole:
                head = whole.readlines()[:lines]
            with open(os.path.join(early, name), "wb") as cut:
                cut.writelines(head)
        render(gnuplot, plot_gp, early, monitor[0], sync[0], os.path.join(early, "plot.png"))


def data_files(cwd):
    """The (monitor, sync) files of the one run in cwd, or None where there is none yet."""
    names = os.listdir(cwd)
    found = []
    for prefix in ("_monitor_data_", "_synch_data_"):
        matching = [n for n in names if prefix in n and n.endswith(".log")]
        found.append(os.path.join(cwd, matching[0]) if len(matching) == 1 else None)
    return tuple(found)


def wait_for_rows(collector, cwd, rows=2, files=(0, 1)):
    """Waits until the files (0 monitor, 1 sync) hold their header and `rows` rows while the
    run goes on; returns the (monitor, sync) contents."""
    deadline = time.monotonic() + GUARD_S
    while True:
        paths = data_files(cwd)
        if all(paths):
            contents = []
            for path in paths:
                with open(path, "rb") as data:
                    contents.append(data.read())
            if all(contents[i].count(b"\n") > rows for i in files):
                return tuple(contents)
        if time.monotonic() > deadline or collector.proc.poll() is not None:
            collector.proc.kill()
            collector.finish()
            raise Failure("the rows of the first rounds did not reach the files while running")
        time.sleep(0.02)


def check_whole_files(cwd, kept):
    """Both files hold only the header and whole rows, and at least what `kept` held."""
    monitor, sync = data_files(cwd)
    for path, earlier in zip((monitor, sync), kept):
        with open(path, "rb") as data:
            content = data.read()
        check(content.startswith(earlier), "%s lost rows that were on disk" % path)
    read_rows(monitor, MONITOR_HEADER, MONITOR_ROW)
    read_rows(sync, SYNC_HEADER, SYNC_ROW)


def case_second_interrupt(tickwatch):
    with tempfile.TemporaryDirectory() as cwd, tempfile.TemporaryDirectory() as marks:
        mark = os.path.join(marks, "stopping")
        collector = Collector([tickwatch], cwd, dict(os.environ, TICKWATCH_TEST_HOLD_STOP=mark))
        collector.wait_for_prompt()
        kept = wait_for_rows(collector, cwd)
        collector.interrupt()
        deadline = time.monotonic() + GUARD_S
        while not os.path.exists(mark):
            if time.monotonic() > deadline or collector.proc.poll() is not None:
                collector.proc.kill()
                collector.finish()
                raise Failure("the first Ctrl-C did not start the stop")
            time.sleep(0.01)
        collector.interrupt()
        code, out, err = collector.finish()
        check(code == -signal.SIGINT, "expected the end by SIGINT, got exit code %r" % code)
        check(out == PROMPT, "expected no summary, got %r" % out)
        check_whole_files(cwd, kept)


def no_core_dump():
    import resource
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def case_killed(tickwatch):
    for number in (signal.SIGKILL, signal.SIGQUIT):
        with tempfile.TemporaryDirectory() as cwd:
            collector = Collector([tickwatch], cwd, preexec_fn=no_core_dump)
            collector.wait_for_prompt()
            kept = wait_for_rows(collector, cwd)
            collector.proc.send_signal(number)
            code, out, err = collector.finish()
            check(code == -number, "%s: exit code %r, stderr %r" % (number.name, code, err))
            check_whole_files(cwd, kept)


def case_taken_name(tickwatch):
    """The test build stops before it creates the files and names them; the test takes
    one name (with a file or a folder) before the run goes on."""
    def take_file(path):
        with open(path, "wb") as taken:
            taken.write(b"an earlier run's data\n")

    for taken_prefix, take in (("monitor_data_", take_file), ("synch_data_", take_file),
                               ("synch_data_", os.mkdir)):
        what = "%s by %s" % (taken_prefix, take.__name__)
        with tempfile.TemporaryDirectory() as cwd, tempfile.TemporaryDirectory() as marks:
            mark = os.path.join(marks, "creating")
            collector = Collector([tickwatch], cwd,
                                  dict(os.environ, TICKWATCH_TEST_HOLD_CREATION=mark))
            deadline = time.monotonic() + GUARD_S
            names = []
            while len(names) != 2:
                if time.monotonic() > deadline or collector.proc.poll() is not None:
                    collector.proc.kill()
                    collector.finish()
                    raise Failure("%s: the run did not name its files" % what)
                time.sleep(0.01)
                if os.path.exists(mark):
                    with open(mark) as named:
                        names = named.read().split()
            taken = os.path.join(cwd, [n for n in names if taken_prefix in n][0])
            take(taken)
            before = os.stat(taken)
            os.remove(mark)
            collector.wait_for_prompt()
            collector.interrupt()
            code, out, err = collector.finish()
            check(code == 0 and err == b"", "%s: exit code %r, stderr %r" % (what, code, err))
            monitor, sync = expect_summary(out, cwd)
            check(sorted(os.listdir(cwd)) == sorted([os.path.basename(taken), monitor, sync]),
                  "%s: unexpected files %r" % (what, os.listdir(cwd)))
            check(start_of(monitor) > start_of(names[0]),
                  "%s: the run's names %r are not later than %r" % (what, [monitor, sync], names))
            after = os.stat(taken)
            check((after.st_mtime_ns, after.st_size) == (before.st_mtime_ns, before.st_size),
                  "%s: the taken name was changed" % what)
            if os.path.isfile(taken):
                with open(taken, "rb") as data:
                    check(data.read() == b"an earlier run's data\n", "%s: was overwritten" % what)
            read_rows(os.path.join(cwd, sync), SYNC_HEADER, SYNC_ROW)
            read_rows(os.path.join(cwd, monitor), MONITOR_HEADER, MONITOR_ROW)


def creation_error(err):
    """The names in the creation error, (sync, monitor), or None."""
    name = re.escape(computer_name()).encode()
    match = re.fullmatch(
        rb"ERROR: Failed to create one or both of the data files \((" + name +
        rb"_synch_data_(\d{8}_\d{9})\.log), (" + name +
        rb"_monitor_data_(\d{8}_\d{9})\.log)\)\.\n", err)
    if not match or match.group(2) != match.group(4):
        return None
    return match.group(1).decode(), match.group(3).decode()


def case_cannot_create(tickwatch):
    # A working directory that is gone takes no new file, even from root.
    with tempfile.TemporaryDirectory() as parent:
        cwd = os.path.join(parent, "gone")
        os.mkdir(cwd)
        collector = Collector(["sh", "-c", 'rmdir "$PWD" && exec "$0"', tickwatch], cwd)
        code, out, err = collector.finish()
        check(creation_error(err), "unexpected standard error %r" % err)
        check(code == 1 and out == b"", "exit code %r, stdout %r" % (code, out))


class Tmpfs:
    """A small file system of its own, mounted for one case."""

    def __init__(self, options):
        self.folder = tempfile.mkdtemp()
        result = subprocess.run(["mount", "-t", "tmpfs", "-o", options, "tmpfs", self.folder],
                                capture_output=True)
        self.reason = None
        if result.returncode != 0:
            os.rmdir(self.folder)
            self.reason = (result.stderr.decode(errors="replace").strip() or
                           "mount failed with exit code %d" % result.returncode)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if self.reason is None:
            subprocess.run(["umount", self.folder])
            os.rmdir(self.folder)


def case_full_disk(tickwatch):
    # One page: the sync file's header takes it, the monitor file's finds no room. The sync
    # file goes on, the run stops in order, and the exit code says that data were lost.
    with Tmpfs("size=4k") as disk:
        if disk.reason:
            print("cannot mount a tmpfs: %s" % disk.reason)
            return SKIPPED
        collector = Collector([tickwatch], disk.folder)
        collector.wait_for_prompt()
        wait_for_rows(collector, disk.folder, files=(1,))
        collector.interrupt()
        code, out, err = collector.finish()
        monitor, sync = expect_summary(out, disk.folder)
        check(err == b"ERROR: %s: No space left on device\n" % monitor.encode(),
              "unexpected standard error %r" % err)
        check(code == 1, "exit code %r" % code)
        check(os.path.getsize(os.path.join(disk.folder, monitor)) == 0, "monitor file not empty")
        read_rows(os.path.join(disk.folder, sync), SYNC_HEADER, SYNC_ROW)

    # Room for one file: the monitor file cannot be created. The message names both files,
    # the synchronization file first; the file that could be created stays, empty.
    with Tmpfs("nr_inodes=2") as disk:
        collector = Collector([tickwatch], disk.folder)
        code, out, err = collector.finish()
        names = creation_error(err)
        check(names, "unexpected standard error %r" % err)
        check(code == 1 and out == b"", "exit code %r, stdout %r" % (code, out))
        check(os.listdir(disk.folder) == [names[0]], "unexpected files %r" %
              os.listdir(disk.folder))
        check(os.path.getsize(os.path.join(disk.folder, names[0])) == 0, "sync file not empty")


def case_file_size_limit(tickwatch):
    # A limit of 300 bytes takes each header and one row; the next row fails with EFBIG.
    limit = 300

    def limit_file_size():
        import resource
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))

    with tempfile.TemporaryDirectory() as cwd:
        collector = Collector([tickwatch], cwd, preexec_fn=limit_file_size)
        collector.wait_for_prompt()
        collector.wait_for_stderr(lambda err: err.count(b"\n") >= 2, "two errors")
        time.sleep(0.1)
        collector.interrupt()
        code, out, err = collector.finish()
        check(code == 1, "exit code %r, stderr %r" % (code, err))
        monitor, sync = expect_summary(out, cwd)
        expected = sorted(b"ERROR: %s: File too large" % name.encode() for name in (monitor, sync))
        check(sorted(err.splitlines()) == expected, "unexpected standard error %r" % err)
        for name, header, row in ((monitor, MONITOR_HEADER, MONITOR_ROW),
                                  (sync, SYNC_HEADER, SYNC_ROW)):
            with open(os.path.join(cwd, name), "rb") as data:
                content = data.read()
            # The row that did not fit left nothing of itself; every row before it is there.
            check(len(content) <= limit, "%s holds %d bytes" % (name, len(content)))
            check(len(parse_rows(content, name, header, row)) >= 1, "%s lacks its first row" % name)


STATUS = re.compile(r"\d{2,}:\d{2}:\d{2}  syncs (\d+)  rounds (\d+)  drift [-+]\d+\.\d{2} us  "
                    r"rate [-+]\d+\.\d{3} ppm  acc \d+ ns")


def screen(data):
    """The rows a terminal shows after `data`, for the few controls tickwatch sends."""
    rows = [[]]
    row = col = 0
    position = 0
    while position < len(data):
        char = data[position]
        position += 1
        if char == "\x1b":
            control = re.match(r"\[(\d*)([A-Za-z])", data[position:])
            check(control, "unexpected escape sequence %r" % data[position - 1:position + 8])
            position += control.end()
            count = int(control.group(1) or 1)
            if control.group(2) == "K":
                del rows[row][col:]
            elif control.group(2) == "A":
                row = max(0, row - count)
            elif control.group(2) == "C":
                col += count
            else:
                raise Failure("unexpected escape sequence %r" % control.group(0))
        elif char == "\r":
            col = 0
        elif char == "\n":
            row += 1
            if row == len(rows):
                rows.append([])
        else:
            line = rows[row]
            line.extend(" " * (col + 1 - len(line)))
            line[col] = char
            col += 1
    return ["".join(line).rstrip() for line in rows]


def case_status_line(tickwatch):
    import pty
    for stdout_on_terminal in (True, False):
        what = "stdout on the terminal" if stdout_on_terminal else "stdout to a pipe"
        with tempfile.TemporaryDirectory() as cwd:
            master, slave = pty.openpty()
            proc = subprocess.Popen(
                [tickwatch], cwd=cwd, stdin=subprocess.DEVNULL, stderr=slave,
                stdout=slave if stdout_on_terminal else subprocess.PIPE)
            os.close(slave)
            shown = bytearray()
            changed = threading.Condition()

            def read_terminal():
                while True:
                    try:
                        chunk = os.read(master, 4096)
                    except OSError:  # the last writer has gone
                        chunk = b""
                    with changed:
                        shown.extend(chunk)
                        changed.notify_all()
                    if not chunk:
                        return

            reader = threading.Thread(target=read_terminal, daemon=True)
            reader.start()
            try:
                # Two rounds come within a second of the start: wait until the line shows both.
                def two_rounds():
                    rows = screen(shown.decode("ascii", errors="replace"))
                    status = STATUS.fullmatch(rows[-1])
                    return status and int(status.group(2)) >= 2
                with changed:
                    check(changed.wait_for(two_rounds, GUARD_S),
                          "%s: no status line with two rounds, got %r" % (what, bytes(shown)))
                    running = screen(shown.decode("ascii"))
                proc.send_signal(signal.SIGINT)
                out = proc.stdout.read() if proc.stdout else b""
                code = proc.wait(GUARD_S)
                reader.join(GUARD_S)
            finally:
                if proc.poll() is None:
                    proc.kill()
                    proc.wait()
                os.close(master)
            check(code == 0, "%s: exit code %r" % (what, code))
            check(all(len(row) < 80 for row in running), "%s: wider than 79: %r" % (what, running))
            final = screen(shown.decode("ascii"))
            while final and not final[-1]:
                final.pop()
            if stdout_on_terminal:
                check(running == [PROMPT.decode(), running[1]],
                      "%s: the status line is not alone below the prompt: %r" % (what, running))
                monitor, sync = data_files(cwd)
                check(final == [PROMPT.decode() + " data available in:", "",
                                "'%s' (monitor data)" % os.path.basename(monitor),
                                "'%s' (synchronization data)" % os.path.basename(sync)],
                      "%s: the summary does not read as it should: %r" % (what, final))
            else:
                check(len(running) == 1, "%s: more than the status line: %r" % (what, running))
                check(final == [], "%s: the status line was left behind: %r" % (what, final))
                expect_summary(out, cwd)


def case_nohup(tickwatch):
    with tempfile.TemporaryDirectory() as cwd:
        collector = Collector(["nohup", tickwatch], cwd)
        collector.wait_for_prompt()
        collector.proc.send_signal(signal.SIGHUP)
        time.sleep(0.5)
        check(collector.proc.poll() is None, "a hang-up ended the run, exit code %r" %
              collector.proc.returncode)
        collector.interrupt()
        code, out, err = collector.finish()
        check(code == 0 and err == b"", "exit code %r, stderr %r" % (code, err))
        expect_summary(out, cwd)


def case_no_clock(command):
    with tempfile.TemporaryDirectory() as cwd:
        # Generous: the first use of the Wine prefix creates it.
        collector = Collector(command, cwd)
        code, out, err = collector.finish(120)
        check(code == 1, "exit code %r, stderr %r" % (code, err))
        check(out == b"", "unexpected standard output %r" % out)
        # Wine may add its own lines; ours is one "ERROR: <message>" line.
        errors = [line for line in err.decode(errors="replace").splitlines()
                  if line.startswith("ERROR: ")]
        check(len(errors) == 1 and len(errors[0]) > len("ERROR: ") + 10,
              "unexpected standard error %r" % err)
        print(errors[0])
        check(os.listdir(cwd) == [], "files were created: %r" % os.listdir(cwd))


def main(argv):
    cases = {
        "run": case_run,
        "plot": case_plot,
        "second-interrupt": case_second_interrupt,
        "killed": case_killed,
        "taken-name": case_taken_name,
        "cannot-create": case_cannot_create,
        "full-disk": case_full_disk,
        "file-size-limit": case_file_size_limit,
        "status-line": case_status_line,
        "nohup": case_nohup,
        "no-clock": lambda *command: case_no_clock(list(command)),
    }
    if len(argv) < 2 or argv[1] not in cases:
        print(__doc__)
        return 2
    try:
        return cases[argv[1]](*argv[2:]) or 0
    except Failure as failure:
        print("FAILED: %s" % failure)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))

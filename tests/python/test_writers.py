"""One writer per database: a handle is the writer from its first write after
a commit until everything it appended is committed. A handle that writes
while another holds uncommitted records, after another handle committed, or
with records inherited from another process is refused and writes nothing;
readers read beside a writer; a writer that died leaves its uncommitted tail
to the next."""

import contextlib
import os
import resource
import signal
import subprocess
import sys
import textwrap
import threading
import time

import numpy as np
import pytest

from crivane import Database
from databases import make_molecule, new_db

ANOTHER_WRITER = "Another handle is writing the database"
COMMITTED_ELSEWHERE = "was committed by another handle"
INHERITED = "uncommitted records that were appended in another process"
INHERITED_RECORD = "was appended in another process"


def energies(path, mmap=True):
    db = Database.open(str(path), mmap=mmap)
    return [m.energy for m in db.get_molecules(list(range(len(db))))]


def molecule_energy(i):
    return -1.25 - i


def batch_of(i):
    rng = np.random.default_rng(i)
    return dict(
        positions=rng.normal(size=(2, 4, 3)).astype(np.float32),
        atomic_numbers=np.ones((2, 4), np.uint8),
        energy=np.array([molecule_energy(i), molecule_energy(i + 1)]),
    )


# Every way a handle writes; `i` picks the molecules it writes.
WRITES = {
    "flush": lambda db, i: db.flush(),
    "add_molecule": lambda db, i: db.add_molecule(make_molecule(i)),
    "add_molecules": lambda db, i: db.add_molecules([make_molecule(i), make_molecule(i + 1)]),
    "add_arrays_batch": lambda db, i: db.add_arrays_batch(**batch_of(i)),
}


def refused(write, db, i, text):
    before = len(db)
    with pytest.raises(ValueError, match=text):
        write(db, i)
    assert len(db) == before


def in_child(body):
    """Runs body() in a forked child; a crash there (SIGBUS from a mapping
    whose file was cut) fails the test here instead of ending the run."""
    pid = os.fork()
    if pid == 0:
        try:
            body()
            code = 0
        except BaseException:
            code = 1
        os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.WIFEXITED(status), f"the child died of signal {os.WTERMSIG(status)}"
    assert os.WEXITSTATUS(status) == 0


@pytest.mark.parametrize("write", WRITES.values(), ids=WRITES.keys())
def test_a_stale_handle_is_refused_after_another_commit(tmp_path, write):
    path = tmp_path / "db.crvn"
    new_db(path, [make_molecule(0)])
    mapped_reader = Database.open(str(path))
    writer = Database.open(str(path), mmap=False)
    writer.add_molecules([make_molecule(i) for i in range(1, 11)])
    stale = Database.open(str(path), mmap=False)  # sees the writer's records as a tail
    writer.flush()
    del writer
    committed = path.read_bytes()

    refused(write, stale, 20, COMMITTED_ELSEWHERE)
    refused(write, stale, 20, COMMITTED_ELSEWHERE)  # and stays so
    assert path.read_bytes() == committed
    assert energies(path) == [molecule_energy(i) for i in range(11)]

    def read_mapped():
        assert mapped_reader[0].energy == molecule_energy(0)

    in_child(read_mapped)
    # A handle opened now writes.
    fresh = Database.open(str(path), mmap=False)
    write(fresh, 20)
    fresh.flush()
    assert energies(path)[:11] == [molecule_energy(i) for i in range(11)]


@pytest.mark.parametrize("write", WRITES.values(), ids=WRITES.keys())
def test_a_second_handle_is_refused_while_the_writer_lives(tmp_path, write):
    path = tmp_path / "db.crvn"
    new_db(path, [make_molecule(0)])
    writer = Database.open(str(path), mmap=False)
    writer.add_molecule(make_molecule(1))
    second = Database.open(str(path), mmap=False)
    before = path.read_bytes()

    refused(write, second, 20, ANOTHER_WRITER)
    assert path.read_bytes() == before
    # Readers of both kinds read the committed records meanwhile.
    for mmap in (True, False):
        assert energies(path, mmap) == [molecule_energy(0)]

    writer.add_molecule(make_molecule(2))
    writer.flush()
    assert energies(path) == [molecule_energy(i) for i in range(3)]
    del writer
    # The commit it missed keeps it out for good.
    refused(write, second, 20, COMMITTED_ELSEWHERE)


@pytest.mark.parametrize("write", WRITES.values(), ids=WRITES.keys())
def test_a_handle_kept_after_its_commit_keeps_no_writer_out(tmp_path, write):
    path = tmp_path / "db.crvn"
    kept = [new_db(path, [make_molecule(0)])]  # committed, and alive
    other = Database.open(str(path), mmap=False)
    write(other, 10)
    other.flush()
    committed = energies(path)

    # The kept handle missed that commit: refused, and no lock stays behind.
    refused(write, kept[0], 20, COMMITTED_ELSEWHERE)
    write(other, 30)
    other.flush()
    assert energies(path)[: len(committed)] == committed


def test_a_kept_handle_writes_again_when_no_one_committed_meanwhile(tmp_path):
    path = tmp_path / "db.crvn"
    kept = new_db(path, [make_molecule(0)])
    # Another handle took the lock and let it go without a commit.
    other = Database.open(str(path), mmap=False)
    other.add_molecule(make_molecule(5))
    del other
    kept.add_molecule(make_molecule(1))
    # Its uncommitted record keeps the others out until it commits.
    late = Database.open(str(path), mmap=False)
    refused(WRITES["add_molecule"], late, 2, ANOTHER_WRITER)
    kept.flush()
    assert energies(path) == [molecule_energy(0), molecule_energy(1)]
    refused(WRITES["add_molecule"], late, 2, COMMITTED_ELSEWHERE)
    Database.open(str(path), mmap=False).add_molecule(make_molecule(2))


def test_a_refused_or_failed_write_leaves_no_lock(tmp_path):
    path = tmp_path / "db.crvn"
    stored, clash = make_molecule(0), make_molecule(1)
    stored.set_property("k", 1.5)
    clash.set_property("k", "text")
    first = new_db(path, [stored])
    # A schema conflict fails the append once the lock is taken.
    with pytest.raises(ValueError, match="Schema mismatch for section 'k'"):
        first.add_molecule(clash)
    second = Database.open(str(path), mmap=False)
    second.add_molecule(make_molecule(1))
    # A handle refused while `second` writes holds nothing either.
    refused(WRITES["add_molecule"], first, 2, ANOTHER_WRITER)
    second.flush()
    third = Database.open(str(path), mmap=False)
    third.add_molecule(make_molecule(2))
    third.flush()
    assert energies(path) == [molecule_energy(i) for i in range(3)]


def test_a_refused_handle_writes_once_the_writer_is_gone_without_a_commit(tmp_path):
    path = tmp_path / "db.crvn"
    new_db(path, [make_molecule(0)])
    committed_len = path.stat().st_size
    waiting = Database.open(str(path), mmap=False)
    writer = Database.open(str(path), mmap=False)
    writer.add_molecule(make_molecule(1))
    refused(WRITES["add_molecule"], waiting, 2, ANOTHER_WRITER)
    del writer  # never committed
    waiting.add_molecule(make_molecule(2))
    waiting.flush()
    assert energies(path) == [molecule_energy(0), molecule_energy(2)]
    # The gone writer's record was cut: the new one starts at the old end.
    raw = path.read_bytes()
    assert raw[committed_len : committed_len + 4] == (4).to_bytes(4, "little")


WRITER_SCRIPT = """
import sys
from crivane import Database
sys.path.insert(0, {tests!r})
from databases import make_molecule
db = Database.open({path!r}, mmap=False)
db.add_molecules([make_molecule(i) for i in range(1, 4)])
print("appended", flush=True)
command = sys.stdin.readline().strip()
if command in ("flush", "commit"):
    db.flush()
    if command == "flush":
        db.add_molecule(make_molecule(9))  # never committed
    print("flushed", flush=True)
sys.stdin.readline()
"""


def start_writer(path, subprocess_env):
    code = WRITER_SCRIPT.format(tests=os.path.dirname(__file__), path=str(path))
    proc = subprocess.Popen(
        [sys.executable, "-c", textwrap.dedent(code)],
        env=subprocess_env,
        stdin=subprocess.PIPE,
        stdout=subprocess.PIPE,
        text=True,
    )
    assert proc.stdout.readline().strip() == "appended"
    return proc


@contextlib.contextmanager
def writer_process(path, subprocess_env):
    """A writer process (start_writer) that is told to end, and must end
    cleanly, when the block is left."""
    proc = start_writer(path, subprocess_env)
    try:
        yield proc
    finally:
        proc.communicate("\n", timeout=60)
    assert proc.returncode == 0


def commit_in(proc, command):
    """Has the writer commit ("commit"), or commit and append once more ("flush")."""
    proc.stdin.write(command + "\n")
    proc.stdin.flush()
    assert proc.stdout.readline().strip() == "flushed"


def test_a_writer_in_another_process_keeps_this_one_out(tmp_path, subprocess_env):
    path = tmp_path / "db.crvn"
    new_db(path, [make_molecule(0)])
    here = Database.open(str(path), mmap=False)
    with writer_process(path, subprocess_env) as proc:
        for write in WRITES.values():
            refused(write, here, 20, ANOTHER_WRITER)
        for mmap in (True, False):
            assert energies(path, mmap) == [molecule_energy(0)]
        commit_in(proc, "flush")
        refused(WRITES["add_molecule"], here, 20, ANOTHER_WRITER)
    refused(WRITES["flush"], here, 20, COMMITTED_ELSEWHERE)
    assert energies(path) == [molecule_energy(i) for i in range(4)]


def test_a_writer_in_another_process_that_committed_keeps_no_one_out(tmp_path, subprocess_env):
    path = tmp_path / "db.crvn"
    new_db(path, [make_molecule(0)])
    opened_before = Database.open(str(path), mmap=False)
    with writer_process(path, subprocess_env) as proc:
        commit_in(proc, "commit")
        # Its handle lives on with nothing uncommitted.
        refused(WRITES["add_molecule"], opened_before, 20, COMMITTED_ELSEWHERE)
        here = Database.open(str(path), mmap=False)
        here.add_molecule(make_molecule(20))
        here.flush()
    assert energies(path) == [molecule_energy(i) for i in (0, 1, 2, 3, 20)]


@pytest.mark.parametrize("committed_first", [False, True], ids=["uncommitted", "after-a-commit"])
def test_the_next_writer_appends_after_a_killed_writer(tmp_path, subprocess_env, committed_first):
    path = tmp_path / "db.crvn"
    new_db(path, [make_molecule(0)])
    opened_before = Database.open(str(path), mmap=False)
    proc = start_writer(path, subprocess_env)
    if committed_first:
        # It commits, appends once more and dies holding the lock.
        commit_in(proc, "flush")
    os.kill(proc.pid, signal.SIGKILL)
    proc.wait(timeout=60)
    proc.stdin.close()
    proc.stdout.close()

    committed = [molecule_energy(i) for i in range(4 if committed_first else 1)]
    # One opened before the kill only writes if nothing was committed since.
    if committed_first:
        refused(WRITES["add_molecule"], opened_before, 10, COMMITTED_ELSEWHERE)
    else:
        opened_before.add_molecule(make_molecule(10))
        opened_before.flush()
        committed.append(molecule_energy(10))
        del opened_before
    after = Database.open(str(path), mmap=False)
    after.add_molecule(make_molecule(11))
    after.flush()
    assert energies(path) == committed + [molecule_energy(11)]


# Every way a handle reads records 1 and 2 (with record 0 beside them).
INHERITED_READS = {
    "subscript": lambda db: db[1],
    "get_molecules": lambda db: db.get_molecules([0, 2]),
    "get_molecules_flat": lambda db: db.get_molecules_flat([0, 1]),
}


def test_a_fork_child_never_commits_or_reads_records_its_parent_appended(tmp_path):
    path = tmp_path / "db.crvn"
    db = new_db(path, [make_molecule(0)])
    db.add_molecules([make_molecule(100), make_molecule(101)])  # not committed
    child_reads, parent_writes = os.pipe()
    parent_reads, child_writes = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(parent_writes)
        os.close(parent_reads)
        told = "ok"
        try:
            os.read(child_reads, 1)
            before = path.read_bytes()
            for name, write in WRITES.items():
                try:
                    write(db, 50)
                    told = f"{name} was not refused"
                except ValueError as e:
                    if INHERITED not in str(e) or "open the database at" not in str(e):
                        told = f"{name}: {e}"
                if path.read_bytes() != before or len(db) != 3:
                    told = f"{name} wrote"
            # Where they were, the other writer's records lie now.
            for name, read in INHERITED_READS.items():
                try:
                    read(db)
                    told = f"{name} read records of another writer"
                except ValueError as e:
                    if INHERITED_RECORD not in str(e):
                        told = f"{name}: {e}"
            if db[0].energy != molecule_energy(0):
                told = "the committed record is not readable"
        except BaseException as e:
            told = repr(e)
        os.write(child_writes, told.encode()[:500])
        os._exit(0)
    os.close(child_reads)
    os.close(child_writes)
    try:
        # The parent's handle goes; another writer cuts its records and puts
        # its own where they were, and goes away uncommitted as well.
        del db
        other = Database.open(str(path), mmap=False)
        other.add_molecules([make_molecule(200), make_molecule(201)])
        del other
        committed = path.read_bytes()
        os.write(parent_writes, b"+")
        with os.fdopen(parent_reads) as pipe:
            told = pipe.read()
    finally:
        os.close(parent_writes)
        os.waitpid(pid, 0)
    assert told == "ok"
    assert path.read_bytes() == committed
    assert energies(path) == [molecule_energy(0)]


def fork_as(target):
    """Forks until a child gets pid `target`: 0 in that child, the pid here;
    None when it did not come round."""
    for _ in range(1_000_000):
        with open("/proc/sys/kernel/ns_last_pid") as f:
            last = int(f.read())
        if 1 <= target - last <= 64:
            pid = os.fork()
            if pid == 0:
                if os.getpid() != target:
                    os._exit(0)
                return 0
            os.waitpid(pid, 0)
            if pid == target:
                return pid
        else:
            thread = threading.Thread(target=lambda: None)  # spends a pid
            thread.start()
            thread.join()
    return None


# A pid comes round again once its process is gone: a descendant given the
# appender's pid must still be told apart from it.
@pytest.mark.skipif(int(open("/proc/sys/kernel/pid_max").read()) > 65536, reason="pids slow to wrap")
def test_a_descendant_given_the_pid_of_a_gone_appender_is_still_refused(tmp_path):
    path = tmp_path / "db.crvn"
    report_reads, report_writes = os.pipe()
    appender = os.fork()
    if appender == 0:
        db = new_db(path, [make_molecule(0)])
        db.add_molecules([make_molecule(1), make_molecule(2)])  # not committed
        me = os.getpid()
        if os.fork() == 0:
            try:
                while os.getppid() == me:  # until the appender is gone
                    time.sleep(0.001)
                got = fork_as(me)
                if got == 0:
                    try:
                        db.add_molecule(make_molecule(3))
                        told = b"not refused"
                    except ValueError as e:
                        told = b"refused" if INHERITED in str(e) else str(e).encode()[:500]
                    os.write(report_writes, told)
                elif got is None:
                    os.write(report_writes, b"the pid did not come round")
            finally:
                os._exit(0)
        os._exit(0)
    os.close(report_writes)
    os.waitpid(appender, 0)
    with os.fdopen(report_reads, "rb") as pipe:
        told = pipe.read()
    if told.startswith(b"the pid did not come round"):
        pytest.skip(told.decode())
    assert told == b"refused"


def test_a_fork_child_of_a_handle_that_another_thread_was_using_is_told_to_open_again(tmp_path):
    path = tmp_path / "db.crvn"
    db = new_db(path, [make_molecule(0)])
    entered, leave = threading.Event(), threading.Event()

    class Names:
        # The batch holds the handle while it reads them; the first waits.
        def __len__(self):
            return 2

        def __getitem__(self, i):
            if i >= 2:
                raise IndexError
            entered.set()
            leave.wait(60)
            return "m"

    worker = threading.Thread(target=lambda: db.add_arrays_batch(**batch_of(1), name=Names()))
    worker.start()
    try:
        assert entered.wait(60)

        def child():
            # That call never returns here: waiting is no use.
            for call in (lambda: db[0], lambda: len(db), lambda: db.add_molecule(make_molecule(2))):
                with pytest.raises(RuntimeError, match="^Already (mutably )?borrowed by a call that "
                                   "another thread was making when this process was forked"):
                    call()
            assert energies(path) == [molecule_energy(0)]

        in_child(child)
    finally:
        leave.set()
        worker.join()
    db.flush()
    assert energies(path) == [molecule_energy(0), molecule_energy(1), molecule_energy(2)]


def test_a_fork_child_writes_as_a_writer_of_its_own(tmp_path):
    path = tmp_path / "db.crvn"
    new_db(path, [make_molecule(0)])
    db = Database.open(str(path), mmap=False)  # not a writer yet

    def child_commits():
        db.add_molecule(make_molecule(1))
        db.flush()

    in_child(child_commits)
    assert energies(path) == [molecule_energy(0), molecule_energy(1)]
    refused(WRITES["add_molecule"], db, 2, COMMITTED_ELSEWHERE)


@pytest.mark.parametrize("locked", ["before", "after"])
def test_a_fork_child_does_not_keep_its_parents_lock(tmp_path, locked):
    path = tmp_path / "db.crvn"
    writer = new_db(path, [make_molecule(0)])
    if locked == "before":
        writer.add_molecule(make_molecule(5))
    child_reads, parent_writes = os.pipe()
    parent_reads, child_writes = os.pipe()
    pid = os.fork()
    if pid == 0:
        # Lives on with the descriptors it inherited, and never writes.
        os.close(parent_writes)
        os.write(child_writes, b"+")
        os.read(child_reads, 1)
        os._exit(0)
    os.close(child_reads)
    os.close(child_writes)
    try:
        assert os.read(parent_reads, 1) == b"+"  # fork() has returned in the child
        if locked == "after":
            writer.add_molecule(make_molecule(5))  # the lock is taken only now
        del writer  # with its uncommitted record
        successor = Database.open(str(path), mmap=False)
        successor.add_molecule(make_molecule(1))
        successor.flush()
    finally:
        os.close(parent_writes)
        os.close(parent_reads)
        os.waitpid(pid, 0)
    assert energies(path) == [molecule_energy(0), molecule_energy(1)]


def mapped_over_a_cut_tail(path):
    """A mapped open of a file with no commit maps a gone writer's tail as it
    was; another writer cuts that tail before this handle appends, so the
    handle's records land where its mapping shows older bytes, and past it."""
    Database(str(path))
    gone = Database.open(str(path), mmap=False)
    gone.add_molecules([make_molecule(100 + i, n=200) for i in range(3)])
    del gone
    mapped = Database.open(str(path))
    other = Database.open(str(path), mmap=False)
    other.add_molecule(make_molecule(200))
    del other
    mapped.add_molecules([make_molecule(i, n=300) for i in range(5)])
    return mapped


def test_a_mapped_open_reads_what_it_appended_over_a_tail_another_writer_cut(tmp_path):
    path = tmp_path / "db.crvn"
    mapped = mapped_over_a_cut_tail(path)
    expected = [molecule_energy(i) for i in range(5)]
    for _ in range(2):  # before and after its commit
        assert [mapped[i].energy for i in range(5)] == expected
        assert [m.energy for m in mapped.get_molecules(list(range(5)))] == expected
        assert mapped.get_molecules_flat(list(range(5)))["energy"].tolist() == expected
        mapped.flush()
    assert energies(path) == expected


def test_a_view_of_a_mapped_opens_own_record_outlives_a_cut_of_it(tmp_path):
    path = tmp_path / "db.crvn"
    mapped = mapped_over_a_cut_tail(path)
    view = mapped[0]
    expected = make_molecule(0, n=300).positions
    del mapped  # never committed: the next writer cuts its records
    Database.open(str(path), mmap=False).add_molecule(make_molecule(9))
    assert path.stat().st_size < 8192 + expected.nbytes

    def read():
        assert np.array_equal(view.positions, expected)

    in_child(read)


def test_opening_never_fails_while_another_process_commits(tmp_path):
    path = str(tmp_path / "db.crvn")
    new_db(path, [make_molecule(0)])
    end = time.monotonic() + 2

    def commit_until_the_end():
        db = Database.open(path, mmap=False)
        while time.monotonic() < end:
            db.add_molecule(make_molecule(1))
            db.flush()

    def open_until_the_end():
        # With more readers than cores, some reader is often preempted
        # while opening, and two commits land meanwhile.
        mmap = True
        while time.monotonic() < end:
            assert len(Database.open(path, mmap=mmap)) >= 1
            mmap = not mmap

    pids = []
    for body in [commit_until_the_end] + [open_until_the_end] * (2 * os.cpu_count()):
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                body()
                code = 0
            finally:
                os._exit(code)
        pids.append(pid)
    codes = [os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]) for pid in pids]
    assert codes == [0] * len(pids)


def fork_with_no_descriptor_left():
    """fork() from a process whose every descriptor is taken, so that the
    child cannot open the database file once more."""
    limits = resource.getrlimit(resource.RLIMIT_NOFILE)
    fillers = []
    resource.setrlimit(resource.RLIMIT_NOFILE, (256, limits[1]))
    try:
        while True:
            fillers.append(os.open(os.devnull, os.O_RDONLY))
    except OSError:
        pass
    try:
        return os.fork()
    finally:  # in the child too
        for fd in fillers:
            os.close(fd)
        resource.setrlimit(resource.RLIMIT_NOFILE, limits)


def test_a_killed_writer_leaves_no_lock_in_a_child_forked_with_no_descriptor_left(tmp_path):
    path = tmp_path / "db.crvn"
    new_db(path, [make_molecule(0)])
    ready_r, ready_w = os.pipe()
    done_r, done_w = os.pipe()
    writer = os.fork()
    if writer == 0:
        code = 1
        try:
            db = Database.open(str(path), mmap=False)
            db.add_molecule(make_molecule(5))  # holds the lock
            if fork_with_no_descriptor_left() == 0:
                # A worker that never touches the database and outlives it.
                os.close(done_w)
                os.read(done_r, 1)
                os._exit(0)
            os.write(ready_w, b"+")
            time.sleep(60)
        finally:
            os._exit(code)
    os.close(ready_w)
    os.close(done_r)
    try:
        assert os.read(ready_r, 1) == b"+"
        os.kill(writer, signal.SIGKILL)
        os.waitpid(writer, 0)
        successor = Database.open(str(path), mmap=False)
        successor.add_molecule(make_molecule(1))
        successor.flush()
    finally:
        os.close(done_w)  # the worker ends
        os.close(ready_r)
    assert energies(path) == [molecule_energy(0), molecule_energy(1)]


def test_overwrite_waits_for_the_writer_and_stops_the_old_handles(tmp_path):
    path = tmp_path / "db.crvn"
    writer = new_db(path, [make_molecule(0)])
    writer.add_molecule(make_molecule(1))
    with pytest.raises(ValueError, match=ANOTHER_WRITER):
        Database(str(path), overwrite=True)
    writer.flush()
    assert energies(path) == [molecule_energy(0), molecule_energy(1)]
    # Committed: the kept handle no longer stands in the way.
    old = Database.open(str(path), mmap=False)
    Database(str(path), overwrite=True)
    for handle in (writer, old):
        with pytest.raises(ValueError, match="was removed or replaced since this handle opened it"):
            handle.add_molecule(make_molecule(2))
    assert energies(path) == []


# Holds a process's first flock(2) until told: it makes $FLOCK_PAUSE/paused, then waits for
# $FLOCK_PAUSE/go.
PAUSED_FLOCK = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

int flock(int fd, int operation) {
  static int calls;
  const char* dir = getenv("FLOCK_PAUSE");
  if (dir != NULL && calls++ == 0) {
    char path[4096];
    struct stat st;
    snprintf(path, sizeof path, "%s/paused", dir);
    close(open(path, O_CREAT | O_WRONLY, 0600));
    snprintf(path, sizeof path, "%s/go", dir);
    while (stat(path, &st) != 0) usleep(1000);
  }
  int (*real)(int, int) = (int (*)(int, int))dlsym(RTLD_NEXT, "flock");
  return real(fd, operation);
}
"""


def test_an_overwrite_whose_file_was_replaced_before_it_locked_it_replaces_no_writers_file(
    tmp_path, subprocess_env
):
    source = tmp_path / "paused_flock.c"
    source.write_text(PAUSED_FLOCK)
    shim = tmp_path / "paused_flock.so"
    subprocess.run(["gcc", "-shared", "-fPIC", "-o", str(shim), str(source), "-ldl"], check=True)
    path = tmp_path / "db.crvn"
    new_db(path, [make_molecule(0)])
    preload = ":".join(p for p in (subprocess_env.get("LD_PRELOAD"), str(shim)) if p)
    code = textwrap.dedent("""
        import sys
        from crivane import Database
        try:
            Database(sys.argv[1], overwrite=True)
            print("replaced")
        except ValueError as error:
            print(error)
    """)
    late = subprocess.Popen([sys.executable, "-c", code, str(path)], stdout=subprocess.PIPE, text=True,
                            env=dict(subprocess_env, FLOCK_PAUSE=str(tmp_path), LD_PRELOAD=preload))
    try:
        # It has opened the file at the name and is about to lock it.
        deadline = time.monotonic() + 60
        while not (tmp_path / "paused").exists():
            assert late.poll() is None and time.monotonic() < deadline
            time.sleep(0.01)
        # Meanwhile another overwrite gives the name to a new file, whose writer holds a record.
        Database(str(path), overwrite=True)
        writer = Database.open(str(path), mmap=False)
        writer.add_molecule(make_molecule(1))
    finally:
        (tmp_path / "go").touch()
        out, _ = late.communicate(timeout=120)
    assert ANOTHER_WRITER in out
    writer.flush()
    assert energies(path) == [molecule_energy(1)]

#!/usr/bin/python3
# Saves the latest frame that zudaZezede shares for a camera: zz_frame.py CAMERA OUT.jpg
import fcntl, mmap, os, struct, sys, time

camera, out = sys.argv[1], sys.argv[2]
prefix = os.environ.get("ZZ_SHM_PREFIX", "")
block_path = "/dev/shm/%sF%s" % (prefix, camera.encode().hex().upper())
lock_path = "/dev/shm/%sQivoLock" % prefix
flags = os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK | os.O_CLOEXEC

block_fd = os.open(block_path, flags)  # the recorder's, mode 0640: its group may read
try:
    lock_fd = os.open(lock_path, flags)  # made by another reader
except FileNotFoundError:  # none yet: this reader makes it, for the recorder's group
    lock_fd = os.open(lock_path, flags | os.O_CREAT | os.O_EXCL, 0o640)
    os.fchmod(lock_fd, 0o640)
    try:
        os.fchown(lock_fd, -1, os.fstat(block_fd).st_gid)
    except PermissionError:
        pass
size = os.fstat(block_fd).st_size
block = mmap.mmap(block_fd, size, prot=mmap.PROT_READ)


def take():
    """(counter, frame) under the lock, held shared for the copy only."""
    for _ in range(1000):  # a second at most: a reader may keep it
        try:
            fcntl.flock(lock_fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
            break
        except BlockingIOError:
            time.sleep(0.001)
    else:
        raise TimeoutError("the lock stays taken")
    try:
        st = os.fstat(block_fd)  # cut short or replaced: copying would fault
        if st.st_nlink == 0 or st.st_size != size:
            raise RuntimeError("the recorder made a new block: open it again")
        counter, frame_size = struct.unpack_from("<Ii", block, 8)
        if not 0 <= frame_size <= size - 16:
            raise RuntimeError("no frame of that size fits the block")
        return counter, block[16 : 16 + frame_size]
    finally:
        fcntl.flock(lock_fd, fcntl.LOCK_UN)


deadline = time.monotonic() + 10
counter, frame = take()
while not frame and time.monotonic() < deadline:  # FrameSize 0: no frame yet
    time.sleep(0.01)
    counter, frame = take()
if not frame:
    sys.exit("no frame came within 10 s")
with open(out, "wb") as f:
    f.write(frame)
print("counter %d size %d" % (counter, len(frame)))

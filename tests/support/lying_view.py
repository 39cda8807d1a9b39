#!/usr/bin/env python3
"""A FUSE view of a folder that misbehaves the way network and FUSE file
systems have been seen to, for the tests in tests/files/lying_views_test.cpp.

    python3 lying_view.py ROOT MOUNTPOINT [options]

It mirrors ROOT and runs in the foreground until unmounted (fusermount -u
or umount).  Like every FUSE mount it has a device number of its own, and
its inode numbers are its own too (use_ino is off).  It implements no
locks, so a lock taken through it stays with the kernel's view of the file
and never reaches ROOT's file.  Each option is off by default:

  --stale-size            each path keeps the size it had when first asked
                          for (sshfs keeps one for about 20 s), except
                          after a change made through the view; the mount
                          caches attributes and pages for a day.
  --slow-reads MS         every read sleeps MS milliseconds first.
  --read-rate BYTES       reads go at BYTES a second in all, one after
                          another, as a slow card reader serves one request
                          at a time: each waits for those before it, then
                          as long as its bytes take at that rate (so the
                          rate is the same however many reads the kernel's
                          read-ahead has under way at once).
  --truncate-fails        truncate and ftruncate (and an open with O_TRUNC)
                          truncate the real file, then fail with EIO.
  --close-fails ERRNO     closing a file written through the view (its
                          flush) fails with ERRNO (EIO, EDQUOT, ENOSPC).
  --rename-fails          every rename fails with EPERM (as SMB and some
                          FUSE file systems refuse to rename over a file).
  --link-fails ERRNO      every hard link fails with ERRNO (EPERM as exFAT
                          and FAT through FUSE, ENOSYS as a FUSE file system
                          without links).
  --listing-fails NAME:ERRNO
                          listing a folder named NAME fails with ERRNO
                          (EIO, as a damaged card; EACCES); repeatable.
  --read-fails-once-at N  (direct_io) the first read request that reaches
                          offset N returns only the bytes before N, the
                          next read request fails with EIO; later reads
                          succeed.

What the kernel makes of --stale-size, as observed on Linux 7.3: ROOT's
file holds 100 bytes and stat through the view says 100; the file then
grows to 1179648 bytes on ROOT.  stat through the view still says 100, and
so do fstat after a new open and lseek to the end; a read through the view
with a buffer of a whole megabyte returns 100 bytes, the next one end of
file, and a read at offset 200000 nothing: the kernel asks for no fresh
size on open and reads no further than the size it holds.  A hard link
made on ROOT under a name the view had seen shows the new file's bytes,
cut at the old size.  The kernel does ask again after a read (the access
time has changed), and the view then answers the same old size, but the
file's real times: so the times seen through one descriptor change once
it has been read, while the size stays.
"""

import argparse
import errno
import os
import threading
import time

try:
    from fuse import FUSE, FuseOSError, Operations  # fusepy as upstream names it
except ImportError:
    from fusepy import FUSE, FuseOSError, Operations  # Debian's python3-fusepy

DAY = 86400


class LyingView(Operations):
    use_ns = True

    def __init__(self, root, options):
        self.root = os.path.realpath(root)
        self.options = options
        self.sizes = {}  # --stale-size: path -> the size first reported
        self.mutex = threading.Lock()
        self.written = set()  # descriptors written through the view
        self.failure = 0  # --read-fails-once-at: 0 before, 1 armed, 2 spent
        self.reader_free = 0.0  # --read-rate: when the reader has served every read so far

    def real(self, path):
        return self.root + path

    def changed(self, *paths):
        with self.mutex:
            for path in paths:
                self.sizes.pop(path, None)

    # Attributes and names

    def getattr(self, path, fh=None):
        st = os.fstat(fh) if fh is not None else os.lstat(self.real(path))
        attrs = {key: getattr(st, key) for key in ("st_mode", "st_nlink", "st_uid", "st_gid", "st_size",
                                                   "st_atime_ns", "st_mtime_ns", "st_ctime_ns", "st_blocks")}
        for key in ("st_atime", "st_mtime", "st_ctime"):
            attrs[key] = attrs.pop(key + "_ns")
        if self.options.stale_size and path is not None:
            with self.mutex:
                attrs["st_size"] = self.sizes.setdefault(path, st.st_size)
        return attrs

    def readdir(self, path, fh):
        for failing in self.options.listing_fails:
            name, _, code = failing.partition(":")
            if os.path.basename(path) == name:
                raise FuseOSError(getattr(errno, code))
        return [".", ".."] + os.listdir(self.real(path))

    def readlink(self, path):
        return os.readlink(self.real(path))

    def statfs(self, path):
        st = os.statvfs(self.real(path))
        return {key: getattr(st, key) for key in ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail",
                                                  "f_ffree", "f_files", "f_flag", "f_frsize", "f_namemax")}

    def chmod(self, path, mode):
        os.chmod(self.real(path), mode)

    def chown(self, path, uid, gid):
        os.lchown(self.real(path), uid, gid)

    def utimens(self, path, times=None):
        os.utime(self.real(path), ns=times, follow_symlinks=False)

    def mkdir(self, path, mode):
        os.mkdir(self.real(path), mode)

    def rmdir(self, path):
        os.rmdir(self.real(path))

    def unlink(self, path):
        os.unlink(self.real(path))
        self.changed(path)

    def rename(self, old, new):
        if self.options.rename_fails:
            raise FuseOSError(errno.EPERM)
        os.rename(self.real(old), self.real(new))
        self.changed(old, new)

    def link(self, target, source):
        if self.options.link_fails:
            raise FuseOSError(getattr(errno, self.options.link_fails))
        os.link(self.real(source), self.real(target))
        self.changed(target)

    def symlink(self, target, source):
        os.symlink(source, self.real(target))

    # Contents

    def open(self, path, flags):
        if flags & os.O_TRUNC and self.options.truncate_fails:
            fd = os.open(self.real(path), flags & ~os.O_TRUNC)
            try:
                self.truncate(path, 0, fd)  # truncates, then fails
            finally:
                os.close(fd)
        if flags & os.O_TRUNC:
            self.changed(path)
        return os.open(self.real(path), flags)

    def create(self, path, mode, fi=None):
        fd = os.open(self.real(path), os.O_RDWR | os.O_CREAT, mode)
        self.changed(path)
        return fd

    def read(self, path, size, offset, fh):
        if self.options.slow_reads:
            time.sleep(self.options.slow_reads / 1000)
        if self.options.read_rate:
            with self.mutex:
                self.reader_free = max(time.monotonic(), self.reader_free) + size / self.options.read_rate
                served = self.reader_free
            time.sleep(max(0.0, served - time.monotonic()))
        at = self.options.read_fails_once_at
        if at is not None:
            with self.mutex:
                if self.failure == 1:
                    self.failure = 2
                    raise FuseOSError(errno.EIO)
                if self.failure == 0 and offset + size > at:
                    self.failure = 1
                    size = max(0, at - offset)
        return os.pread(fh, size, offset)

    def write(self, path, data, offset, fh):
        self.written.add(fh)
        written = os.pwrite(fh, data, offset)
        if path is not None:
            self.changed(path)
        return written

    def truncate(self, path, length, fh=None):
        if fh is not None:
            os.ftruncate(fh, length)
        else:
            os.truncate(self.real(path), length)
        if path is not None:
            self.changed(path)
        if self.options.truncate_fails:
            raise FuseOSError(errno.EIO)

    def flush(self, path, fh):
        # --close-fails: a file written through the view reports, when it is
        # closed, that its data could not be stored (as network file
        # systems report a full disk or quota).
        if self.options.close_fails and fh in self.written:
            raise FuseOSError(getattr(errno, self.options.close_fails))
        return 0

    def release(self, path, fh):
        self.written.discard(fh)
        os.close(fh)

    def fsync(self, path, datasync, fh):
        if datasync:
            os.fdatasync(fh)
        else:
            os.fsync(fh)


def main():
    parser = argparse.ArgumentParser(description="A FUSE view of ROOT that misbehaves on request.")
    parser.add_argument("root")
    parser.add_argument("mountpoint")
    parser.add_argument("--stale-size", action="store_true")
    parser.add_argument("--slow-reads", type=int, default=0, metavar="MS")
    parser.add_argument("--read-rate", type=int, default=0, metavar="BYTES")
    parser.add_argument("--truncate-fails", action="store_true")
    parser.add_argument("--read-fails-once-at", type=int, metavar="OFFSET")
    parser.add_argument("--close-fails", metavar="ERRNO")
    parser.add_argument("--rename-fails", action="store_true")
    parser.add_argument("--link-fails", metavar="ERRNO")
    parser.add_argument("--listing-fails", action="append", default=[], metavar="NAME:ERRNO")
    options = parser.parse_args()
    mount = {}
    if options.stale_size:
        mount.update(attr_timeout=DAY, entry_timeout=DAY, kernel_cache=True)
    if options.read_fails_once_at is not None:
        mount.update(direct_io=True)
    # hard_remove: an unlinked file that is still open goes at once, rather
    # than under a .fuse_hidden name in ROOT.  big_writes: writes of up to
    # 128 KiB, not 4 KiB, as FUSE 3 and the kernel's own file systems take.
    FUSE(LyingView(options.root, options), options.mountpoint, foreground=True, hard_remove=True,
              big_writes=True, fsname="lying_view", **mount)


if __name__ == "__main__":
    main()

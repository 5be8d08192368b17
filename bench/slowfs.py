#!/usr/bin/python3
"""A slow file system for the library benchmark: mounts SOURCE at MOUNT read-only through FUSE and
adds DELAY_MS (default 1) to every directory read and every file-information call, the way a
network drive answers each of them with a round trip. Runs in the foreground until unmounted
(fusermount -u MOUNT) or interrupted.

usage: slowfs.py SOURCE MOUNT [DELAY_MS]
"""
import errno
import os
import sys
import time

from fusepy import FUSE, FuseOSError, Operations


class SlowPassThrough(Operations):
    def __init__(self, source, delay):
        self.source = source
        self.delay = delay

    def _real(self, path):
        return os.path.join(self.source, path.lstrip("/"))

    def _wait(self):
        time.sleep(self.delay)

    def getattr(self, path, fh=None):
        self._wait()
        try:
            st = os.lstat(self._real(path))
        except OSError as e:
            raise FuseOSError(e.errno)
        keys = ("st_mode", "st_nlink", "st_size", "st_uid", "st_gid", "st_atime", "st_mtime",
                "st_ctime")
        return {k: getattr(st, k) for k in keys}

    def readdir(self, path, fh):
        self._wait()
        try:
            return [".", ".."] + os.listdir(self._real(path))
        except OSError as e:
            raise FuseOSError(e.errno)

    def readlink(self, path):
        return os.readlink(self._real(path))

    def statfs(self, path):
        st = os.statvfs(self._real(path))
        keys = ("f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree", "f_files",
                "f_flag", "f_frsize", "f_namemax")
        return {k: getattr(st, k) for k in keys}

    def open(self, path, flags):
        if flags & (os.O_WRONLY | os.O_RDWR):
            raise FuseOSError(errno.EROFS)
        return os.open(self._real(path), flags)

    def read(self, path, size, offset, fh):
        return os.pread(fh, size, offset)

    def release(self, path, fh):
        os.close(fh)


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__.strip())
    delay = (float(sys.argv[3]) if len(sys.argv) == 4 else 1.0) / 1000
    FUSE(SlowPassThrough(os.path.realpath(sys.argv[1]), delay), sys.argv[2], foreground=True,
         ro=True, nothreads=False, allow_other=False, attr_timeout=0, entry_timeout=0)


if __name__ == "__main__":
    main()

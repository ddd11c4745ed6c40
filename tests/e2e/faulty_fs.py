#!/usr/bin/env python3
"""A FUSE file system that passes a folder through and fails every read (EIO) that touches one
byte range of one file, as a disk with an unreadable sector does. The fault belongs to that
file, not to its name: a file renamed over it later reads well.
   faulty_fs.py FOLDER MOUNTPOINT FILE START LENGTH
FILE is relative to FOLDER. Runs in the foreground until the mount point is unmounted."""
import errno
import os
import sys

try:
    import fusepy as fuse  # Debian's python3-fusepy
except ImportError:
    import fuse


class FaultyFolder(fuse.Operations):
    def __init__(self, root, faulty, start, length):
        self.root = root
        info = os.stat(os.path.join(root, faulty))
        self.faulty = (info.st_dev, info.st_ino)
        self.start, self.end = start, start + length

    def real(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    # Reads: the faulty range fails, everything else is the folder's.
    def read(self, path, size, offset, fh):
        info = os.fstat(fh)
        if (info.st_dev, info.st_ino) == self.faulty and offset < self.end and \
                offset + size > self.start:
            raise fuse.FuseOSError(errno.EIO)
        return os.pread(fh, size, offset)

    def getattr(self, path, fh=None):
        info = os.lstat(self.real(path)) if fh is None else os.fstat(fh)
        return {key: getattr(info, key) for key in (
            "st_mode", "st_nlink", "st_uid", "st_gid", "st_size", "st_atime", "st_mtime",
            "st_ctime", "st_ino", "st_dev")}

    def readdir(self, path, fh):
        return [".", ".."] + os.listdir(self.real(path))

    def open(self, path, flags):
        return os.open(self.real(path), flags)

    def create(self, path, mode, fi=None):
        return os.open(self.real(path), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, mode)

    def write(self, path, data, offset, fh):
        return os.pwrite(fh, data, offset)

    def truncate(self, path, length, fh=None):
        if fh is None:
            os.truncate(self.real(path), length)
        else:
            os.ftruncate(fh, length)

    def fsync(self, path, datasync, fh):
        os.fdatasync(fh) if datasync else os.fsync(fh)

    def release(self, path, fh):
        os.close(fh)

    def statfs(self, path):
        info = os.statvfs(self.real(path))
        return {key: getattr(info, key) for key in (
            "f_bavail", "f_bfree", "f_blocks", "f_bsize", "f_favail", "f_ffree", "f_files",
            "f_flag", "f_frsize", "f_namemax")}

    def access(self, path, mode):
        if not os.access(self.real(path), mode):
            raise fuse.FuseOSError(errno.EACCES)

    def chmod(self, path, mode):
        os.chmod(self.real(path), mode)

    def chown(self, path, uid, gid):
        os.chown(self.real(path), uid, gid)

    def utimens(self, path, times=None):
        os.utime(self.real(path), times)

    def mkdir(self, path, mode):
        os.mkdir(self.real(path), mode)

    def rmdir(self, path):
        os.rmdir(self.real(path))

    def unlink(self, path):
        os.unlink(self.real(path))

    def rename(self, old, new):
        os.rename(self.real(old), self.real(new))

    def link(self, target, source):
        os.link(self.real(source), self.real(target))

    def symlink(self, target, source):
        os.symlink(source, self.real(target))

    def readlink(self, path):
        return os.readlink(self.real(path))


def main():
    if len(sys.argv) != 6:
        sys.exit(__doc__)
    root, mountpoint, faulty, start, length = sys.argv[1:]
    fuse.FUSE(FaultyFolder(os.path.abspath(root), faulty, int(start), int(length)), mountpoint,
              foreground=True, nothreads=False)


if __name__ == "__main__":
    main()

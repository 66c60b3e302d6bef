"""File systems mounted for the export tests, each on a new directory of the test's own, and
unmounted when the test's ExitStack closes: a tmpfs and an ext4 image, which have files
without a name (O_TMPFILE), and a FUSE file system (bindfs), which has none; an ext4 or XFS
image whose "disk" (the loop device's backing file) the test can copy at any moment, as a
power cut would find it; an ext4 image on a disk that fails when it is written back; and an
ext4 image on a disk that takes its writes slowly, as a USB stick or a busy network disk does.

Mounting needs root: where a file system cannot be had, the function says why with
left_out() and gives None, and the test carries on with the others.
"""

import errno
import os
import shutil
import subprocess

from program_common import left_out

# Room for an old file and four whole new ones, written at once.
EXT4_IMAGE_BYTES = 256 << 20
# mkfs.xfs makes no file system smaller than this.
XFS_IMAGE_BYTES = 320 << 20


def has_unnamed_files(directory):
    try:
        os.close(os.open(directory, os.O_TMPFILE | os.O_WRONLY, 0o600))
        return True
    except OSError as error:
        if error.errno in (errno.EOPNOTSUPP, errno.EISDIR, errno.EINVAL):
            return False
        raise


def run_tool(command):
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=120)


def done_for(name, command):
    """Runs command for the cases on name; when it fails, they are left out, saying why."""
    run = run_tool(command)
    if run.returncode != 0:
        left_out(f"the cases on {name}: {command[0]} failed: {run.stderr.strip()}")
    return run.returncode == 0


def mounted(stack, root, name, command):
    """Runs command to mount a file system on a new directory root/name; its unmount is
    put on stack. Returns the directory, or None when it is left out, saying why."""
    directory = os.path.join(root, name)
    os.mkdir(directory)
    if os.geteuid() != 0:
        left_out(f"the cases on {name}: mounting needs root")
        return None
    if not done_for(name, command + [directory]):
        return None
    stack.callback(run_tool, ["umount", "-l", directory])
    return directory


def made_image(path, size, mkfs, name):
    """A sparse file of size bytes at path with a file system made by the mkfs command, or
    False when it cannot be made here (said with left_out())."""
    with open(path, "wb") as f:
        f.truncate(size)
    if shutil.which(mkfs[0]) is None:
        left_out(f"the cases on {name}: no {mkfs[0]} here")
        return False
    return done_for(name, mkfs + [path])


def mount_tmpfs(stack, root, name="tmpfs", size="256m"):
    return mounted(stack, root, name, ["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs"])


def mount_ext4(stack, root, name="ext4", options=None, image_dir=None, size=EXT4_IMAGE_BYTES):
    """An ext4 image of size bytes (in image_dir, by default root) mounted on root/name
    through a loop device; returns the directory and the image's path."""
    image = os.path.join(image_dir or root, name + ".img")
    if not made_image(image, size, ["mkfs.ext4", "-q", "-F"], name):
        os.mkdir(os.path.join(root, name))
        return None, image
    command = ["mount", "-o", ",".join(["loop"] + (options or []))]
    return mounted(stack, root, name, command + [image]), image


# The block layer's limit on the writes to a device, in bytes a second (cgroup v1's blkio
# controller, set in its root group: it holds every writer of the device, the kernel's
# writeback threads too).
BLKIO_WRITE_LIMITS = "/sys/fs/cgroup/blkio/blkio.throttle.write_bps_device"


def mount_slow_ext4(stack, root, bytes_per_second, name="slow-ext4"):
    """An ext4 image mounted on root/name through a loop device that the block layer lets
    write bytes_per_second at most, whoever writes (a program's flush or the kernel's
    writeback); the limit is lifted when the stack closes, before the unmount. Returns the
    directory, or None when it is left out, saying why."""
    if not os.path.exists(BLKIO_WRITE_LIMITS):
        left_out(f"the cases on {name}: no limit on a disk's writes here (cgroup v1's blkio)")
        return None
    directory, _ = mount_ext4(stack, root, name)
    if directory is None:
        return None
    source = run_tool(["findmnt", "-n", "-o", "SOURCE", directory]).stdout.strip()
    device = os.stat(source).st_rdev
    limited = f"{os.major(device)}:{os.minor(device)}"
    with open(BLKIO_WRITE_LIMITS, "w") as limits:
        limits.write(f"{limited} {bytes_per_second}")
    stack.callback(lift_write_limit, limited)
    return directory


def lift_write_limit(device):
    with open(BLKIO_WRITE_LIMITS, "w") as limits:
        limits.write(f"{device} 0")


def mount_xfs(stack, root, name="xfs"):
    image = os.path.join(root, name + ".img")
    if not made_image(image, XFS_IMAGE_BYTES, ["mkfs.xfs", "-q", "-f"], name):
        os.mkdir(os.path.join(root, name))
        return None, image
    return mounted(stack, root, name, ["mount", "-o", "loop", image]), image


def mount_bindfs(stack, root, name="fuse"):
    """A FUSE file system (bindfs over a directory of root), open to every user as a
    mount of the user's own would be to its owner."""
    source = os.path.join(root, name + "-source")
    os.mkdir(source)
    if shutil.which("bindfs") is None:
        raise RuntimeError("bindfs is needed (scripts/setup.sh test installs it)")
    if not os.path.exists("/dev/fuse"):
        left_out(f"the cases on {name}: no /dev/fuse")
        os.mkdir(os.path.join(root, name))
        return None
    return mounted(stack, root, name, ["bindfs", "-o", "allow_other", source])


def mount_three_kinds(stack, root):
    """name: (directory, whether it has files without a name) for a tmpfs, an ext4 image
    and bindfs, those that could be mounted."""
    directories = {"tmpfs": mount_tmpfs(stack, root), "ext4": mount_ext4(stack, root)[0],
                   "fuse": mount_bindfs(stack, root)}
    return {name: (directory, has_unnamed_files(directory))
            for name, directory in directories.items() if directory}

// A FUSE filesystem for tests that holds one file, "disk", backed by an image file: a disk image
// whose device fails a few data writes with EIO once and then works again, as a disk with a few bad
// sectors or a USB hiccup does. A loop device over MOUNTPOINT/disk carries a real filesystem whose
// write-back then meets real I/O errors.
//
//   tp-failing-device IMAGE MOUNTPOINT MARKER MOST TELL
//
// A write whose bytes hold MARKER fails with EIO the first time it reaches its offset, at most MOST
// times in all; every other write (that offset's next one included) goes to IMAGE. Each failure
// appends "<offset> <size>" to the file TELL. Only file contents carry the marker, never a
// filesystem's own structures, so the errors land on the data of chosen files.
//
// It runs in the foreground until the filesystem is unmounted (or it is killed).
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <fuse.h>

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int image = -1;
static const char* marker = NULL;
static size_t markerLength = 0;
static long mostFailures = 0;
static const char* tell = NULL;

static pthread_mutex_t failing = PTHREAD_MUTEX_INITIALIZER;
static long failures = 0;
static off_t failedAt[4096];

static const char fileName[] = "/disk";

static int isDisk(const char* path) { return strcmp(path, fileName) == 0; }

static int fd_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    (void)fi;
    memset(st, 0, sizeof *st);
    if (strcmp(path, "/") == 0) {
        st->st_mode = S_IFDIR | 0755;
        st->st_nlink = 2;
        return 0;
    }
    if (!isDisk(path)) return -ENOENT;
    struct stat backing;
    if (fstat(image, &backing) != 0) return -errno;
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = 1;
    st->st_size = backing.st_size;
    st->st_blocks = backing.st_blocks;
    st->st_mtim = backing.st_mtim;
    return 0;
}

static int fd_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* fi,
                      enum fuse_readdir_flags flags) {
    (void)offset;
    (void)fi;
    (void)flags;
    if (strcmp(path, "/") != 0) return -ENOENT;
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    fill(buf, fileName + 1, NULL, 0, 0);
    return 0;
}

static int fd_open(const char* path, struct fuse_file_info* fi) {
    (void)fi;
    return isDisk(path) ? 0 : -ENOENT;
}

static int fd_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    (void)path;
    (void)fi;
    const ssize_t got = pread(image, buf, size, offset);
    return got < 0 ? -errno : (int)got;
}

// Whether this write is one to fail: it carries the marker, its offset never failed before, and
// fewer than the most failures happened. Noted as failed if so.
static int failsNow(const char* buf, size_t size, off_t offset) {
    if (!memmem(buf, size, marker, markerLength)) return 0;
    pthread_mutex_lock(&failing);
    int fail = failures < mostFailures && failures < (long)(sizeof failedAt / sizeof failedAt[0]);
    for (long i = 0; fail && i < failures; ++i)
        if (failedAt[i] == offset) fail = 0;
    if (fail) failedAt[failures++] = offset;
    pthread_mutex_unlock(&failing);
    if (fail && tell) {
        char line[64];
        const int length = snprintf(line, sizeof line, "%lld %zu\n", (long long)offset, size);
        const int out = open(tell, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (out >= 0) {
            if (write(out, line, (size_t)length) != length) perror(tell);
            close(out);
        }
    }
    return fail;
}

static int fd_write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    (void)path;
    (void)fi;
    if (failsNow(buf, size, offset)) return -EIO;
    size_t done = 0;
    while (done < size) {
        const ssize_t put = pwrite(image, buf + done, size - done, offset + (off_t)done);
        if (put < 0) return -errno;
        done += (size_t)put;
    }
    return (int)size;
}

static int fd_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
    (void)path;
    (void)fi;
    return (datasync ? fdatasync(image) : fsync(image)) == 0 ? 0 : -errno;
}

static int fd_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    (void)fi;
    if (!isDisk(path)) return -ENOENT;
    return ftruncate(image, size) == 0 ? 0 : -errno;
}

static void* fd_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    (void)conn;
    // Every read and write reaches the image: nothing is answered from the kernel's cache of it.
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    return NULL;
}

static const struct fuse_operations operations = {
    .getattr = fd_getattr,
    .readdir = fd_readdir,
    .open = fd_open,
    .read = fd_read,
    .write = fd_write,
    .fsync = fd_fsync,
    .truncate = fd_truncate,
    .init = fd_init,
};

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s IMAGE MOUNTPOINT MARKER MOST TELL\n", argv[0]);
        return 2;
    }
    image = open(argv[1], O_RDWR | O_CLOEXEC);
    if (image < 0) {
        perror(argv[1]);
        return 1;
    }
    marker = argv[3];
    markerLength = strlen(marker);
    mostFailures = strtol(argv[4], NULL, 10);
    tell = argv[5];
    char* fuseArgs[] = {argv[0], "-f", "-o", "default_permissions", argv[2], NULL};
    return fuse_main(5, fuseArgs, &operations, NULL);
}

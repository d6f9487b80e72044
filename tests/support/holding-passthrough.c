// A FUSE filesystem for tests: every call passes through to a backing folder, except that a write
// to a copy's hidden temporary (a name ending in ".tppart") waits, without end, for as long as a
// flag file exists. It stands for a network or FUSE disk whose server stops answering in the
// middle of a copy.
//
//   tp-holding-passthrough BACKING MOUNTPOINT FLAG
//
// It runs in the foreground until the filesystem is unmounted (or it is killed).
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <fuse.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static int backing = -1;
static const char* flag = NULL;

// The path inside the backing folder: FUSE paths begin with "/", openat wants them relative.
static const char* rel(const char* path) { return path[1] ? path + 1 : "."; }

static int fail(void) { return -errno; }

static void* hp_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    (void)conn;
    cfg->use_ino = 1;
    // Nothing cached: every call reaches this program, as on a network disk.
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    return NULL;
}

static int hp_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    if (fi) return fstat((int)fi->fh, st) == 0 ? 0 : fail();
    return fstatat(backing, rel(path), st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

static int hp_access(const char* path, int mask) {
    return faccessat(backing, rel(path), mask, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

static int hp_readlink(const char* path, char* buf, size_t size) {
    const ssize_t n = readlinkat(backing, rel(path), buf, size - 1);
    if (n < 0) return fail();
    buf[n] = '\0';
    return 0;
}

static int hp_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* fi,
                      enum fuse_readdir_flags flags) {
    (void)offset;
    (void)fi;
    (void)flags;
    const int fd = openat(backing, rel(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail();
    DIR* dir = fdopendir(fd);
    if (!dir) {
        close(fd);
        return fail();
    }
    struct dirent* entry;
    while ((entry = readdir(dir)) != NULL) {
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_ino = entry->d_ino;
        st.st_mode = (mode_t)entry->d_type << 12;
        if (fill(buf, entry->d_name, &st, 0, 0)) break;
    }
    closedir(dir);
    return 0;
}

static int hp_mkdir(const char* path, mode_t mode) { return mkdirat(backing, rel(path), mode) == 0 ? 0 : fail(); }
static int hp_unlink(const char* path) { return unlinkat(backing, rel(path), 0) == 0 ? 0 : fail(); }
static int hp_rmdir(const char* path) { return unlinkat(backing, rel(path), AT_REMOVEDIR) == 0 ? 0 : fail(); }

static int hp_symlink(const char* target, const char* path) {
    return symlinkat(target, backing, rel(path)) == 0 ? 0 : fail();
}

static int hp_rename(const char* from, const char* to, unsigned int flags) {
    return renameat2(backing, rel(from), backing, rel(to), flags) == 0 ? 0 : fail();
}

static int hp_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
    if (fi) return fchmod((int)fi->fh, mode) == 0 ? 0 : fail();
    return fchmodat(backing, rel(path), mode, 0) == 0 ? 0 : fail();
}

static int hp_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    if (fi) return ftruncate((int)fi->fh, size) == 0 ? 0 : fail();
    const int fd = openat(backing, rel(path), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fail();
    const int r = ftruncate(fd, size) == 0 ? 0 : fail();
    close(fd);
    return r;
}

static int hp_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
    if (fi) return futimens((int)fi->fh, tv) == 0 ? 0 : fail();
    return utimensat(backing, rel(path), tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

static int hp_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    const int fd = openat(backing, rel(path), fi->flags | O_CLOEXEC, mode);
    if (fd < 0) return fail();
    fi->fh = (uint64_t)fd;
    return 0;
}

static int hp_open(const char* path, struct fuse_file_info* fi) {
    const int fd = openat(backing, rel(path), fi->flags | O_CLOEXEC);
    if (fd < 0) return fail();
    fi->fh = (uint64_t)fd;
    return 0;
}

static int hp_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    (void)path;
    const ssize_t n = pread((int)fi->fh, buf, size, offset);
    return n < 0 ? fail() : (int)n;
}

static int hp_write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    // The server stops answering the copies' writes while the flag is there.
    const size_t length = strlen(path);
    const int copy = length > 7 && strcmp(path + length - 7, ".tppart") == 0;
    while (copy && access(flag, F_OK) == 0) {
        const struct timespec wait = {0, 20 * 1000 * 1000};
        nanosleep(&wait, NULL);
    }
    const ssize_t n = pwrite((int)fi->fh, buf, size, offset);
    return n < 0 ? fail() : (int)n;
}

static int hp_statfs(const char* path, struct statvfs* st) {
    (void)path;
    return fstatvfs(backing, st) == 0 ? 0 : fail();
}

static int hp_release(const char* path, struct fuse_file_info* fi) {
    (void)path;
    close((int)fi->fh);
    return 0;
}

static int hp_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
    (void)path;
    const int r = datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh);
    return r == 0 ? 0 : fail();
}

static const struct fuse_operations operations = {
    .getattr = hp_getattr,
    .readlink = hp_readlink,
    .mkdir = hp_mkdir,
    .unlink = hp_unlink,
    .rmdir = hp_rmdir,
    .symlink = hp_symlink,
    .rename = hp_rename,
    .chmod = hp_chmod,
    .truncate = hp_truncate,
    .open = hp_open,
    .read = hp_read,
    .write = hp_write,
    .statfs = hp_statfs,
    .release = hp_release,
    .fsync = hp_fsync,
    .readdir = hp_readdir,
    .init = hp_init,
    .access = hp_access,
    .create = hp_create,
    .utimens = hp_utimens,
};

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s BACKING MOUNTPOINT FLAG\n", argv[0]);
        return 2;
    }
    backing = open(argv[1], O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (backing < 0) {
        perror(argv[1]);
        return 2;
    }
    flag = argv[3];
    char* fuseArgs[] = {argv[0], argv[2], (char*)"-f", (char*)"-o", (char*)"default_permissions", NULL};
    return fuse_main(5, fuseArgs, &operations, NULL);
}

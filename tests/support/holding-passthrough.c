// A FUSE filesystem for tests: every call passes through to a backing folder, except those it is
// asked to hold or slow while a flag file exists. It stands for a network or FUSE disk whose server
// stops answering, or answers slowly, in the middle of a job.
//
//   tp-holding-passthrough BACKING MOUNTPOINT FLAG [--hold OPS] [--match TEXT] [--hold-ms N]
//                          [--slow-ms N] [--slow-every K] [--slow-all] [--compose-names] [--tell FILE]
//
// Without --hold or --slow-ms, a write to a copy's hidden temporary (a name ending in ".tppart")
// waits while FLAG exists. --hold OPS (a comma list of operation names, or "all") makes each such
// call wait until FLAG is removed, then run; with --match only calls whose path (either path of a
// rename) contains TEXT; with --hold-ms N each held call is let go after N ms at most (a disk that
// answers just as it is given up). --slow-ms N makes the data and naming calls sleep N ms while FLAG
// exists: a slow disk that still answers; with --slow-every K only every K-th of those calls sleeps
// (a disk that now and then takes long over one call but answers each); with --slow-all every call
// sleeps, listings, statfs, access and closes too (a disk whose every answer comes late). --compose-names stores
// every name composed (NFC), as a share served from a Mac or a dataset with normalization does: a
// decomposed name finds its composed twin.
// --tell FILE appends a line "<operation> <path>" to FILE as each call's hold begins, so that a test
// knows a call of its program is held, not merely passing through.
//
// It runs in the foreground until the filesystem is unmounted (or it is killed).
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <fuse.h>

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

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

enum operation {
    op_getattr, op_access, op_readdir, op_opendir, op_mkdir, op_create, op_open, op_read, op_write,
    op_flush, op_fsync, op_fsyncdir, op_rename, op_unlink, op_rmdir, op_statfs, op_release, op_truncate,
    op_utimens, op_chmod, op_count
};
static const char* const operationNames[op_count] = {
    "getattr", "access", "readdir", "opendir", "mkdir", "create", "open", "read", "write", "flush",
    "fsync", "fsyncdir", "rename", "unlink", "rmdir", "statfs", "release", "truncate", "utimens", "chmod"};

static int backing = -1;
static const char* flag = NULL;
static int held[op_count];
static int anyHeld = 0;
static const char* match = NULL;
static long slowMs = 0;
static long slowEvery = 1;
static long holdMs = -1;
static int slowAll = 0;
static int composeNames = 0;
static const char* tell = NULL;

static int flagUp(void) { return access(flag, F_OK) == 0; }

static void pause20ms(void) {
    const struct timespec wait = {0, 20 * 1000 * 1000};
    nanosleep(&wait, NULL);
}

// One line per held call, written whole in one append so that calls held at once do not mix.
static void tellHeld(enum operation op, const char* path) {
    if (!tell) return;
    char line[PATH_MAX + 32];
    const int length = snprintf(line, sizeof line, "%s %s\n", operationNames[op], path);
    if (length <= 0 || (size_t)length >= sizeof line) return;
    const int fd = open(tell, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (write(fd, line, (size_t)length) != length) perror(tell);
    close(fd);
}

static int ends(const char* path, const char* suffix) {
    const size_t a = strlen(path), b = strlen(suffix);
    return a > b && strcmp(path + a - b, suffix) == 0;
}

// Holds or slows one call as asked, before it runs. `other` is a rename's second path (or NULL).
static void gate(enum operation op, const char* path, const char* other) {
    int hold;
    if (anyHeld) {
        hold = held[op] && (!match || strstr(path, match) || (other && strstr(other, match)));
    } else {
        hold = slowMs == 0 && op == op_write && ends(path, ".tppart");
    }
    if (hold && flagUp()) {
        tellHeld(op, path);
        if (holdMs >= 0) {
            const struct timespec wait = {holdMs / 1000, (holdMs % 1000) * 1000 * 1000};
            nanosleep(&wait, NULL);
        } else {
            while (flagUp()) pause20ms();
        }
    }
    if (slowMs > 0 && flagUp()) {
        int slowed = slowAll;
        switch (op) {
        case op_read: case op_write: case op_create: case op_open: case op_fsync: case op_fsyncdir:
        case op_rename: case op_mkdir: case op_getattr: slowed = 1; break;
        default: break;
        }
        static long calls = 0;
        if (slowed && __atomic_fetch_add(&calls, 1, __ATOMIC_RELAXED) % slowEvery == 0) {
            const struct timespec wait = {slowMs / 1000, (slowMs % 1000) * 1000 * 1000};
            nanosleep(&wait, NULL);
        }
    }
}

// The path inside the backing folder (FUSE paths begin with "/", openat wants them relative),
// composed where asked. A name that is not UTF-8 stays as it is.
static const char* rel(const char* path, char* out, size_t size) {
    const char* relative = path[1] ? path + 1 : ".";
    if (!composeNames) return relative;
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
    static __thread UChar wide[PATH_MAX], composed[PATH_MAX];
    int32_t wideLength = 0;
    u_strFromUTF8(wide, PATH_MAX, &wideLength, relative, -1, &status);
    if (U_FAILURE(status)) return relative;
    const int32_t composedLength = unorm2_normalize(nfc, wide, wideLength, composed, PATH_MAX, &status);
    if (U_FAILURE(status)) return relative;
    int32_t length = 0;
    u_strToUTF8(out, (int32_t)size, &length, composed, composedLength, &status);
    return U_FAILURE(status) ? relative : out;
}

#define REL(name, path) char name##Buffer[PATH_MAX * 2]; const char* name = rel(path, name##Buffer, sizeof name##Buffer)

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
    gate(op_getattr, path, NULL);
    if (fi) return fstat((int)fi->fh, st) == 0 ? 0 : fail();
    REL(r, path);
    return fstatat(backing, r, st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

static int hp_access(const char* path, int mask) {
    gate(op_access, path, NULL);
    REL(r, path);
    return faccessat(backing, r, mask, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

static int hp_readlink(const char* path, char* buf, size_t size) {
    REL(r, path);
    const ssize_t n = readlinkat(backing, r, buf, size - 1);
    if (n < 0) return fail();
    buf[n] = '\0';
    return 0;
}

static int hp_opendir(const char* path, struct fuse_file_info* fi) {
    (void)fi;
    gate(op_opendir, path, NULL);
    return 0;
}

static int hp_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* fi,
                      enum fuse_readdir_flags flags) {
    (void)offset;
    (void)fi;
    (void)flags;
    gate(op_readdir, path, NULL);
    REL(r, path);
    const int fd = openat(backing, r, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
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

static int hp_mkdir(const char* path, mode_t mode) {
    gate(op_mkdir, path, NULL);
    REL(r, path);
    return mkdirat(backing, r, mode) == 0 ? 0 : fail();
}

static int hp_unlink(const char* path) {
    gate(op_unlink, path, NULL);
    REL(r, path);
    return unlinkat(backing, r, 0) == 0 ? 0 : fail();
}

static int hp_rmdir(const char* path) {
    gate(op_rmdir, path, NULL);
    REL(r, path);
    return unlinkat(backing, r, AT_REMOVEDIR) == 0 ? 0 : fail();
}

static int hp_symlink(const char* target, const char* path) {
    REL(r, path);
    return symlinkat(target, backing, r) == 0 ? 0 : fail();
}

static int hp_rename(const char* from, const char* to, unsigned int flags) {
    gate(op_rename, from, to);
    REL(a, from);
    REL(b, to);
    return renameat2(backing, a, backing, b, flags) == 0 ? 0 : fail();
}

static int hp_chmod(const char* path, mode_t mode, struct fuse_file_info* fi) {
    gate(op_chmod, path, NULL);
    if (fi) return fchmod((int)fi->fh, mode) == 0 ? 0 : fail();
    REL(r, path);
    return fchmodat(backing, r, mode, 0) == 0 ? 0 : fail();
}

static int hp_truncate(const char* path, off_t size, struct fuse_file_info* fi) {
    gate(op_truncate, path, NULL);
    if (fi) return ftruncate((int)fi->fh, size) == 0 ? 0 : fail();
    REL(r, path);
    const int fd = openat(backing, r, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return fail();
    const int result = ftruncate(fd, size) == 0 ? 0 : fail();
    close(fd);
    return result;
}

static int hp_utimens(const char* path, const struct timespec tv[2], struct fuse_file_info* fi) {
    gate(op_utimens, path, NULL);
    if (fi) return futimens((int)fi->fh, tv) == 0 ? 0 : fail();
    REL(r, path);
    return utimensat(backing, r, tv, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : fail();
}

static int hp_create(const char* path, mode_t mode, struct fuse_file_info* fi) {
    gate(op_create, path, NULL);
    REL(r, path);
    const int fd = openat(backing, r, fi->flags | O_CLOEXEC, mode);
    if (fd < 0) return fail();
    fi->fh = (uint64_t)fd;
    return 0;
}

static int hp_open(const char* path, struct fuse_file_info* fi) {
    gate(op_open, path, NULL);
    REL(r, path);
    const int fd = openat(backing, r, fi->flags | O_CLOEXEC);
    if (fd < 0) return fail();
    fi->fh = (uint64_t)fd;
    return 0;
}

static int hp_read(const char* path, char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    gate(op_read, path, NULL);
    const ssize_t n = pread((int)fi->fh, buf, size, offset);
    return n < 0 ? fail() : (int)n;
}

static int hp_write(const char* path, const char* buf, size_t size, off_t offset, struct fuse_file_info* fi) {
    gate(op_write, path, NULL);
    const ssize_t n = pwrite((int)fi->fh, buf, size, offset);
    return n < 0 ? fail() : (int)n;
}

static int hp_statfs(const char* path, struct statvfs* st) {
    gate(op_statfs, path, NULL);
    return fstatvfs(backing, st) == 0 ? 0 : fail();
}

static int hp_flush(const char* path, struct fuse_file_info* fi) {
    (void)fi;
    gate(op_flush, path, NULL);
    return 0;
}

static int hp_release(const char* path, struct fuse_file_info* fi) {
    gate(op_release, path, NULL);
    close((int)fi->fh);
    return 0;
}

static int hp_fsync(const char* path, int datasync, struct fuse_file_info* fi) {
    gate(op_fsync, path, NULL);
    const int r = datasync ? fdatasync((int)fi->fh) : fsync((int)fi->fh);
    return r == 0 ? 0 : fail();
}

static int hp_fsyncdir(const char* path, int datasync, struct fuse_file_info* fi) {
    (void)datasync;
    (void)fi;
    gate(op_fsyncdir, path, NULL);
    REL(r, path);
    const int fd = openat(backing, r, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail();
    const int result = fsync(fd) == 0 ? 0 : fail();
    close(fd);
    return result;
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
    .flush = hp_flush,
    .release = hp_release,
    .fsync = hp_fsync,
    .opendir = hp_opendir,
    .readdir = hp_readdir,
    .fsyncdir = hp_fsyncdir,
    .init = hp_init,
    .access = hp_access,
    .create = hp_create,
    .utimens = hp_utimens,
};

static int usage(const char* program) {
    fprintf(stderr,
            "usage: %s BACKING MOUNTPOINT FLAG [--hold OPS] [--match TEXT] [--hold-ms N] [--slow-ms N]"
            " [--slow-every K] [--slow-all] [--compose-names] [--tell FILE]\n",
            program);
    return 2;
}

// Marks the operations of a comma list as held; false for a name it does not know.
static int holdOperations(char* list) {
    for (char* name = strtok(list, ","); name; name = strtok(NULL, ",")) {
        int known = 0;
        for (int op = 0; op < op_count; ++op) {
            if (strcmp(name, "all") == 0 || strcmp(name, operationNames[op]) == 0) {
                held[op] = 1;
                known = 1;
            }
        }
        if (!known) {
            fprintf(stderr, "unknown operation: %s\n", name);
            return 0;
        }
    }
    anyHeld = 1;
    return 1;
}

int main(int argc, char** argv) {
    if (argc < 4) return usage(argv[0]);
    for (int i = 4; i < argc; ++i) {
        if (strcmp(argv[i], "--hold") == 0 && i + 1 < argc) {
            if (!holdOperations(argv[++i])) return 2;
        } else if (strcmp(argv[i], "--match") == 0 && i + 1 < argc) {
            match = argv[++i];
        } else if (strcmp(argv[i], "--slow-ms") == 0 && i + 1 < argc) {
            char* end = NULL;
            slowMs = strtol(argv[++i], &end, 10);
            if (*end != '\0' || slowMs < 0) return usage(argv[0]);
        } else if (strcmp(argv[i], "--hold-ms") == 0 && i + 1 < argc) {
            char* end = NULL;
            holdMs = strtol(argv[++i], &end, 10);
            if (*end != '\0' || holdMs < 0) return usage(argv[0]);
        } else if (strcmp(argv[i], "--slow-every") == 0 && i + 1 < argc) {
            char* end = NULL;
            slowEvery = strtol(argv[++i], &end, 10);
            if (*end != '\0' || slowEvery < 1) return usage(argv[0]);
        } else if (strcmp(argv[i], "--slow-all") == 0) {
            slowAll = 1;
        } else if (strcmp(argv[i], "--compose-names") == 0) {
            composeNames = 1;
        } else if (strcmp(argv[i], "--tell") == 0 && i + 1 < argc) {
            tell = argv[++i];
        } else {
            return usage(argv[0]);
        }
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

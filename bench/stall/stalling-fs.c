// A FUSE filesystem for the stall benchmark: an empty folder whose every statfs takes SECONDS to
// answer, as a network share does whose server has gone. Everything else answers at once, unless
// FLAG is given: then, while the file FLAG exists, every call (stat, listing, statfs, access)
// waits until it is removed, as a drive that stopped answering altogether.
//
//   tallyport-stalling-fs MOUNTPOINT SECONDS [FLAG]
//
// It runs in the foreground until the filesystem is unmounted (or it is killed).
#define FUSE_USE_VERSION 31
#define _GNU_SOURCE

#include <fuse.h>

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>

static unsigned holdSeconds = 5;
static const char* holdFlag = NULL;

// Waits while the hold flag exists.
static void waitWhileHeld(void) {
    if (!holdFlag) return;
    const struct timespec poll = {0, 20 * 1000 * 1000};
    struct stat st;
    while (stat(holdFlag, &st) == 0) nanosleep(&poll, NULL);
}

static void* sf_init(struct fuse_conn_info* conn, struct fuse_config* cfg) {
    (void)conn;
    cfg->entry_timeout = 0;
    cfg->attr_timeout = 0;
    cfg->negative_timeout = 0;
    return NULL;
}

static int sf_getattr(const char* path, struct stat* st, struct fuse_file_info* fi) {
    (void)fi;
    waitWhileHeld();
    if (strcmp(path, "/") != 0) return -ENOENT;
    memset(st, 0, sizeof *st);
    st->st_mode = S_IFDIR | 0755;
    st->st_nlink = 2;
    return 0;
}

static int sf_readdir(const char* path, void* buf, fuse_fill_dir_t fill, off_t offset, struct fuse_file_info* fi,
                      enum fuse_readdir_flags flags) {
    (void)offset;
    (void)fi;
    (void)flags;
    waitWhileHeld();
    if (strcmp(path, "/") != 0) return -ENOENT;
    fill(buf, ".", NULL, 0, 0);
    fill(buf, "..", NULL, 0, 0);
    return 0;
}

static int sf_opendir(const char* path, struct fuse_file_info* fi) {
    (void)fi;
    waitWhileHeld();
    return strcmp(path, "/") == 0 ? 0 : -ENOENT;
}

static int sf_access(const char* path, int mask) {
    (void)mask;
    waitWhileHeld();
    return strcmp(path, "/") == 0 ? 0 : -ENOENT;
}

static int sf_statfs(const char* path, struct statvfs* st) {
    (void)path;
    waitWhileHeld();
    const struct timespec wait = {(time_t)holdSeconds, 0};
    nanosleep(&wait, NULL);
    memset(st, 0, sizeof *st);
    st->f_bsize = st->f_frsize = 4096;
    st->f_blocks = 1u << 20;
    st->f_bfree = st->f_bavail = 1u << 19;
    return 0;
}

static const struct fuse_operations operations = {
    .getattr = sf_getattr,
    .readdir = sf_readdir,
    .opendir = sf_opendir,
    .access = sf_access,
    .statfs = sf_statfs,
    .init = sf_init,
};

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        fprintf(stderr, "usage: %s MOUNTPOINT SECONDS [FLAG]\n", argv[0]);
        return 2;
    }
    holdSeconds = (unsigned)strtoul(argv[2], NULL, 10);
    if (argc == 4) holdFlag = argv[3];
    // Multithreaded (the default): a held statfs does not hold the other requests.
    char* fuseArgs[] = {argv[0], argv[1], (char*)"-f", NULL};
    return fuse_main(3, fuseArgs, &operations, NULL);
}

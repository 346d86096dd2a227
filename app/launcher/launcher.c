/* The start of a long-running program: SIGINT and SIGTERM are blocked, then
 * the program's own image, in a folder of its own beside this file and under
 * the same name ("<this>.d/<this name>"), replaces it in the same process.
 * Loading that image's hundred shared libraries takes tens of milliseconds,
 * before any of its code runs; a stop sent then would end it by the signal.
 * Blocked here, the stop stays pending across exec, and the program's main
 * takes it from its signalfd and exits 0 as for any stop. Exec names the
 * process after the file it runs: the image's name is the program's, so
 * ps -C, pgrep -x and killall find it from the first instant.
 * Plain C, linked statically where the toolchain can: nothing to load. */

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define IMAGE_FOLDER_SUFFIX ".d/"

int main(int argc, char** argv) {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_BLOCK, &stops, NULL);

    const char* self = argc > 0 ? argv[0] : "launcher";
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0 || (size_t)length >= sizeof path) {
        fprintf(stderr, "%s: cannot find this program's own path: %s\n", self,
                length < 0 ? strerror(errno) : "too long");
        return 126;
    }
    path[length] = '\0';
    const char* slash = strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    char image[PATH_MAX];
    const int written = snprintf(image, sizeof image, "%s" IMAGE_FOLDER_SUFFIX "%s", path, name);
    if (written < 0 || (size_t)written >= sizeof image) {
        fprintf(stderr, "%s: cannot find this program's own path: too long\n", self);
        return 126;
    }
    execv(image, argv);
    /* Taken before anything else can change it (a write to a closed stderr does). */
    const int failure = errno;
    fprintf(stderr, "%s: cannot start %s, the program's image, which belongs in a folder beside it: %s\n", self,
            image, strerror(failure));
    return failure == ENOENT ? 127 : 126;
}

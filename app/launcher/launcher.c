/* The start of a long-running program: SIGINT and SIGTERM are blocked, then
 * the program's own image beside this one ("<this name>.bin") replaces it in
 * the same process. Loading that image's hundred shared libraries takes tens
 * of milliseconds, before any of its code runs; a stop sent then would end it
 * by the signal. Blocked here, the stop stays pending across exec, and the
 * program's main takes it from its signalfd and exits 0 as for any stop.
 * The image takes the program's name back as its first step (exec names the
 * process after the file it runs).
 * Plain C, linked statically where the toolchain can: nothing to load. */

#include <errno.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#define IMAGE_SUFFIX ".bin"

int main(int argc, char** argv) {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    sigprocmask(SIG_BLOCK, &stops, NULL);

    char image[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", image, sizeof image - sizeof IMAGE_SUFFIX);
    if (length <= 0 || (size_t)length >= sizeof image - sizeof IMAGE_SUFFIX) {
        fprintf(stderr, "%s: cannot find this program's own path: %s\n", argc > 0 ? argv[0] : "launcher",
                length < 0 ? strerror(errno) : "too long");
        return 126;
    }
    memcpy(image + length, IMAGE_SUFFIX, sizeof IMAGE_SUFFIX);
    execv(image, argv);
    /* Taken before anything else can change it (a write to a closed stderr does). */
    const int failure = errno;
    fprintf(stderr, "%s: cannot start %s, the program's image, which belongs beside it: %s\n",
            argc > 0 ? argv[0] : "launcher", image, strerror(failure));
    return failure == ENOENT ? 127 : 126;
}

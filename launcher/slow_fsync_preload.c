/* Test support, preloaded into the launcher: a disk slow to flush the preferences. While the
 * file named by ZELK_SLOW_FSYNC_FLAG exists, flushing a temporary of the preferences file takes
 * ZELK_SLOW_FSYNC_MS milliseconds longer, as on a disk busy with other writers. It takes itself
 * out of the environment at load, so the programs the launcher starts run as ever. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static char flag_path[PATH_MAX];
static long delay_ms;

__attribute__((constructor)) static void take_settings(void) {
  const char* flag = getenv("ZELK_SLOW_FSYNC_FLAG");
  const char* ms = getenv("ZELK_SLOW_FSYNC_MS");
  if (flag && strlen(flag) < sizeof flag_path) strcpy(flag_path, flag);
  delay_ms = ms ? strtol(ms, NULL, 10) : 0;
  unsetenv("LD_PRELOAD");
  unsetenv("ZELK_SLOW_FSYNC_FLAG");
  unsetenv("ZELK_SLOW_FSYNC_MS");
}

static int is_preferences_temporary(int fd) {
  char link[64], target[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, target, sizeof target - 1);
  if (n <= 0) return 0;
  target[n] = '\0';
  return strstr(target, "/shared_preferences.json.tmp-") != NULL;
}

int fsync(int fd) {
  static int (*real_fsync)(int);
  if (!real_fsync) real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  if (flag_path[0] && delay_ms > 0 && access(flag_path, F_OK) == 0 && is_preferences_temporary(fd)) {
    struct timespec wait = {delay_ms / 1000, (delay_ms % 1000) * 1000000L};
    while (nanosleep(&wait, &wait) != 0) {
    }
  }
  return real_fsync(fd);
}

/* The least any launcher does: start as a static program, fork, run the
 * application and wait for it, leaving with its status. Built the way the
 * launcher is, so the tiny start compared with it shows the launcher's own
 * cost. Usage: exec_floor PROGRAM [ARGUMENTS...] */
#include <errno.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  pid_t pid = fork();
  if (pid < 0) return 2;
  if (pid == 0) {
    execv(argv[1], argv + 1);
    _exit(127);
  }
  int status;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 2;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

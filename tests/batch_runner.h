// Runs a built program as a user would (arguments, standard input, working
// directory) and captures its exit, standard output and standard error.
#ifndef QUENDLE_TESTS_BATCH_RUNNER_H
#define QUENDLE_TESTS_BATCH_RUNNER_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tool_runner.h"

struct Program_Outcome {
  int status = -1;  // exit status, -1 if it did not exit
  int signal = 0;   // the signal that ended it, 0 if none
  std::string out;
  std::string err;
};

struct Program_Run {
  std::string binary;
  std::vector<std::string> args;
  std::string input;           // standard input (empty: /dev/null)
  std::string cwd;             // working directory (empty: unchanged)
  bool stdout_to_file = true;  // false: standard output stays /dev/null
};

inline Program_Outcome Run_Program(const Program_Run& run) {
  const std::string dir = Make_Temp_Dir();
  const std::string in_path = dir + "/stdin";
  const std::string out_path = dir + "/stdout";
  const std::string err_path = dir + "/stderr";
  Write_File(in_path, run.input);
  Program_Outcome outcome;
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = open(run.input.empty() ? "/dev/null" : in_path.c_str(), O_RDONLY);
    const int out = open(run.stdout_to_file ? out_path.c_str() : "/dev/null", O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (!run.cwd.empty() && chdir(run.cwd.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(run.binary.c_str()));
    for (const std::string& a : run.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(run.binary.c_str(), argv.data());
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) outcome.status = WEXITSTATUS(wstatus);
  if (WIFSIGNALED(wstatus)) outcome.signal = WTERMSIG(wstatus);
  outcome.out = Read_File(out_path);
  outcome.err = Read_File(err_path);
  unlink(in_path.c_str());
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  rmdir(dir.c_str());
  return outcome;
}

#endif

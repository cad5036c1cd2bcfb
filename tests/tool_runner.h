// Runs the built Quendle binary as a user would and captures what it does.
#ifndef QUENDLE_TESTS_TOOL_RUNNER_H
#define QUENDLE_TESTS_TOOL_RUNNER_H

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

struct Tool_Outcome {
  int status = -1;  // exit status as the parent sees it, -1 if it did not exit
  std::string out;  // standard output
  std::string err;  // standard error
};

inline std::string Read_File(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void Write_File(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline bool File_Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A fresh, empty directory for one test's files.
inline std::string Make_Temp_Dir() {
  char tmpl[] = "/tmp/quendle_test_XXXXXX";
  const char* dir = mkdtemp(tmpl);
  return dir ? std::string(dir) : std::string("/tmp");
}

// Runs the tool after `prepare` has run in the child process (to drop
// privileges or set limits, say); a `prepare` that returns false makes the
// child exit with status 127 instead.
template <typename Prepare>
Tool_Outcome Run_Tool_Prepared(const std::vector<std::string>& args, Prepare prepare) {
  const std::string dir = Make_Temp_Dir();
  const std::string out_path = dir + "/stdout";
  const std::string err_path = dir + "/stderr";
  Tool_Outcome outcome;
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(out, 1);
    dup2(err, 2);
    if (!prepare()) _exit(127);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(QUENDLE_BINARY));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(QUENDLE_BINARY, argv.data());
    _exit(127);
  }
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  if (WIFEXITED(wstatus)) outcome.status = WEXITSTATUS(wstatus);
  outcome.out = Read_File(out_path);
  outcome.err = Read_File(err_path);
  unlink(out_path.c_str());
  unlink(err_path.c_str());
  rmdir(dir.c_str());
  return outcome;
}

inline Tool_Outcome Run_Tool(const std::vector<std::string>& args) {
  return Run_Tool_Prepared(args, [] { return true; });
}

#endif

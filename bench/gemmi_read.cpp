// Reads every structure file named on the command line (a directory: every
// file in it) with gemmi's whole-structure reader, one after another on one
// thread, as the reference for the batch tool's files per second. Prints the
// files read and the atoms they hold (every model).
//
//   gemmi_read DIR_OR_FILE...
#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#define GEMMI_READ_COOR_IMPLEMENTATION
#include <gemmi/read_coor.hpp>

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; i++) {
    if (fs::is_directory(argv[i])) {
      std::vector<std::string> here;
      for (const auto& e : fs::directory_iterator(argv[i])) here.push_back(e.path().string());
      std::sort(here.begin(), here.end());
      paths.insert(paths.end(), here.begin(), here.end());
    } else {
      paths.push_back(argv[i]);
    }
  }
  std::size_t atoms = 0;
  int failed = 0;
  for (const std::string& path : paths) {
    try {
      const gemmi::Structure st = gemmi::read_structure_gz(path);
      for (const auto& model : st.models)
        for (const auto& chain : model.chains)
          for (const auto& res : chain.residues) atoms += res.atoms.size();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "gemmi_read: %s: %s\n", path.c_str(), e.what());
      failed++;
    }
  }
  std::printf("files %zu atoms %zu\n", paths.size(), atoms);
  return failed ? 1 : 0;
}

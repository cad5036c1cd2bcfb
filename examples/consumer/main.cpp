// Prints model, chain, sequence and letters of every chain of a structure file.
#include <quendle/Confo_Lett.h>
#include <quendle/Structure_Reader.h>

#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: consumer <structure file>\n";
    return 2;
  }
  quendle::Read_Options options;
  options.chains = quendle::Chain_Choice::All;
  quendle::Read_Outcome got = quendle::Read_Structure(argv[1], options);
  // A file that cannot be read exits with 1, wrong usage with 2.
  if (!got.ok) {
    std::cerr << "consumer: " << got.failure.message() << "\n";
    return 1;
  }
  Confo_Lett engine;
  for (quendle::Chain_Trace& c : got.chains) {
    std::string letters(c.ca.size(), ' ');
    // Writes one letter per residue and no NUL, so the string must already have the trace's
    // length; the null arguments are outputs that are not wanted.
    engine.btb_ori(nullptr, nullptr, nullptr, static_cast<int>(c.ca.size()), c.ca.data(), &letters[0], nullptr);
    std::cout << c.model << '\t' << c.chain << '\t' << c.sequence << '\t' << letters << '\n';
  }
  return 0;
}

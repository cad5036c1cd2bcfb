// Quendle: the command-line run and the PDB CA reader.
//
// The reader takes the CA trace of the first chain of a PDB file: one CA atom
// per residue key (chain, number, insertion code; the first CA record of a
// key wins), in file order, up to the first line starting with TER or END.
// Coordinates are in ångström as written in the file. Residue names outside
// the twenty standard ones give the code 'X'.
//
// Every pass reads the file once, line by line, keeping at most the first
// kLineKeep bytes of a line, so memory does not grow with line length.
// Failures come back as a Pdb_Read_Result; only the two classic entry points
// (Get_PDB_File_Len, Load_CA_From_PDB) print and end the process themselves.
#ifndef QUENDLE_QUENDLE_H
#define QUENDLE_QUENDLE_H

#include <cstddef>
#include <string>

#include "engine/XYZ.h"

// One-letter code of a three-letter residue name, or 'X'.
int AminoAcid_Three_To_One(const char* name);

// Number of residues the loading pass will load. Prints "pdbfile <path> not
// found!!" and exits with status -1 when the file cannot be opened; a file that
// cannot be read, or a line too short for the fields it must hold, likewise
// ends the process with one line naming the file (and the line).
int Get_PDB_File_Len(const std::string& path);

// Fills points[0..n-1] and sequence[0..n-1] plus a NUL at sequence[n]; returns
// n. Returns 0 and writes nothing when the file cannot be opened. The buffers
// must hold what Get_PDB_File_Len counted on the same, unchanged file.
int Load_CA_From_PDB(const std::string& path, XYZ* points, char* sequence);

enum class Pdb_Read_Status {
  Ok,
  Cannot_Open,     // the file could not be opened
  Read_Failed,     // opened, but reading failed (a directory, an I/O error)
  Line_Too_Short,  // a line stops before a field that selection must read
  Over_Capacity,   // more residues than the caller's buffers hold
};

struct Pdb_Read_Result {
  Pdb_Read_Status status = Pdb_Read_Status::Ok;
  int count = 0;              // residues selected (and, when loading, stored)
  long long line_number = 0;  // 1-based line of a Line_Too_Short failure
  std::size_t line_length = 0;
  std::size_t needed_length = 0;  // what that line would have needed
  int error_number = 0;           // errno of Cannot_Open / Read_Failed
};

// One pass over the file. With sequence null it only counts; with the buffers
// given it stores at most `capacity` residues (sequence holds capacity+1
// characters, the NUL going after the last residue on success) and reports
// Over_Capacity rather than writing past them.
Pdb_Read_Result Read_CA_Trace(const std::string& path, XYZ* points, char* sequence, int capacity);

// The one-line message (ending in a newline) for a failed pass.
std::string Describe_Pdb_Failure(const std::string& path, const Pdb_Read_Result& result);

// The whole run of `Quendle <pdb_file> <out_file>`; returns the exit status
// (0, or 255 after one message on stderr).
int Quendle_Run(int argc, char** argv);

#endif

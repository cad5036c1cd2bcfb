// Confo_Lett: the 17-letter conformational alphabet (CLE) and its engine.
//
// A residue's letter is the mixture component with the greatest weighted
// density at the angle triple (first bend, torsion, second bend) of the CA
// window r-2, r-1, r, r+1; all angles in radians, distances in ångström.
// Letters are 'A'..'Q'; 'R' marks a residue for which no window exists (chain
// ends, or a CA-CA distance outside [2.5, 4.5] Å within the window).
// Per-residue outputs are stored at the index of the last CA that defines
// them; entries without a value hold -1 (distances, profile rows) or -9.9
// (angles).
//
// Two orders of letters: the model row l (0..16, table order I J H K F E C D A
// B G L M N O P Q) and the alphabet index a = letter - 'A'. Ori_id maps rows to
// letter codes, Ant_id alphabet indices to rows.
#ifndef QUENDLE_CONFO_LETT_H
#define QUENDLE_CONFO_LETT_H

#include "engine/XYZ.h"

extern const int Ori_id[17];
extern const int Ant_id[17];
extern const double Ori_pi[17];
extern const double Ori_sig[17];
extern const double Ori_mid[17][3];
extern const double Ori_var[17][3][3];

class Confo_Lett {
public:
  Confo_Lett();
  ~Confo_Lett();

  // Letters (and optionally distances, bends, torsions, profile rows) for the
  // n points of ca. Every non-null output receives exactly n entries; letters
  // gets no terminator. Each profile row holds 17 doubles in alphabet order.
  void btb_ori(double* dist, double* bend, double* tors, int n, XYZ* ca, char* letters,
               double** profile);

  // Density of model row `row` at triple x, times (2*pi)^(3/2), without the weight.
  double gaussian(int row, double* x);
  // Posterior over the 17 letters at x, written to prob in alphabet order.
  void profile_stc(double* x, double* prob);
  // Letter code of the best-scoring row at x; first row wins ties, NaN gives 'Q'.
  int btb_stc(double* x);
  // Number of other letters scoring strictly higher than alphabet index `letter`.
  int Confo_Check_Lett(int letter, double* x);

  // Number of the n points of ca lying closer than r to p.
  int Confo_Check_Space(XYZ* ca, XYZ p, int n, double r);
  // Rotations R1, R2 that carry the first three points of b onto those of a.
  void Get_Initial(XYZ* a, XYZ* b, double (*R1)[3], double (*R2)[3]);
  // Rebuilds n points from distances (null: 3.8 Å), bends and torsions, and
  // moves them onto ref's first three points when ref is given and n > 2.
  void ctc_ori(double* dist, double* bend, double* tors, int n, XYZ* ca, XYZ* ref);

  // Settings, fixed at construction.
  const double* get_axis_z() const { return axis_z; }
  const double* get_axis_x() const { return axis_x; }
  double get_dist_min() const { return dist_min; }
  double get_dist_max() const { return dist_max; }

private:
  // Scratch of btb_ori.
  double bond_prev[3];
  double bond_cur[3];
  double norm_prev[3];
  double norm_cur[3];
  double ang[3];
  // Scratch of Get_Initial.
  double ini_a1[3];
  double ini_b1[3];
  double ini_a2[3];
  double ini_b2[3];
  double ini_nb[3];
  double ini_na[3];
  double ini_axis[3];
  double ini_tmp[3];
  // Scratch of ctc_ori.
  double rot_bend[3][3];
  double rot_tors[3][3];
  double rot_acc[3][3];
  double rot_new[3][3];
  double vec_loc[3];
  double vec_glob[3];
  double rot_ini1[3][3];
  double rot_ini2[3][3];
  double rot_step[3][3];
  // Settings.
  double axis_z[3];
  double axis_x[3];
  double dist_min;
  double dist_max;
};

// Picks the vector width (2, 4 or 8 doubles) the letter scoring uses, so that
// tests can hold every width against the plain loops; a width the processor
// lacks is refused. Returns the width in use. Results never depend on it.
int Confo_Lett_Use_Vector_Width(int width);

#endif

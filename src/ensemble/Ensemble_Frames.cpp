/*
 * Picks at most one frame per model from chains given in file order and reports the models passed
 * over; take() and end_file() share covered_, so start_file() must run between files.
 */
#include "ensemble/Ensemble_Frames.h"

#include "read/Structure_Reader.h"

namespace quendle {

Missing_Models Model_Frames::Since_Last(int next_model) {
  Missing_Models missing;
  missing.first = covered_ + 1;
  missing.last = next_model - 1;
  // covered_ does not move back here, so no model is named twice: from 1, taking model 4 gives 2
  // to 3.
  if (next_model > covered_) covered_ = next_model;
  return missing;
}

bool Model_Frames::take(int model, const std::string& chain, Missing_Models& missing) {
  if (model == frame_model_ || (choice_.named && !Chain_Id_Matches(chain, choice_.chain))) return false;
  frame_model_ = model;
  missing = Since_Last(model);
  return true;
}

Missing_Models Model_Frames::end_file(int models) { return Since_Last(models + 1); }

std::string Model_Frames::reason(const Missing_Models& missing, const std::string& shown_chain) const {
  const std::string what = choice_.named ? "chain '" + shown_chain + "'" : "chain";
  if (missing.count() == 1) return "model " + std::to_string(missing.first) + " has no " + what;
  return "models " + std::to_string(missing.first) + " to " + std::to_string(missing.last) + " have no " + what;
}

}  // namespace quendle

// Ensemble_Frames: which chain of each model is its frame, the one rule the
// tool and the Python module share (docs/selection.md states it for users).
//
// Per model, the frame is the first chain read, or with a chain ID chosen
// the first chain of that ID (Chain_Id_Matches: blanks around it do not
// count, so " " is the blank chain). A model that holds no such chain (an empty
// MODEL block, a model of waters, a model without CA, a model without the
// chosen chain) gives no frame: Model_Frames names it, in runs of
// consecutive models, so that the caller can say so and keep the frames on
// either side of it from counting as consecutive. Models count from 1 in
// file order, as the reading interface counts them.
#ifndef QUENDLE_ENSEMBLE_FRAMES_H
#define QUENDLE_ENSEMBLE_FRAMES_H

#include <string>

namespace quendle {

struct Frame_Choice {
  bool named = false;   // the chain of this ID, else the first chain of each model
  std::string chain;
};

// Models first..last of one file, none of which gave a frame; empty when
// first > last.
struct Missing_Models {
  int first = 1;
  int last = 0;
  bool any() const { return first <= last; }
  int count() const { return any() ? last - first + 1 : 0; }
};

// Walks the chains of one file in file order, models ascending.
class Model_Frames {
public:
  explicit Model_Frames(const Frame_Choice& choice) : choice_(choice) {}

  const Frame_Choice& choice() const { return choice_; }

  // A new file begins.
  void start_file() {
    frame_model_ = 0;
    covered_ = 0;
  }

  // The next chain of the file. True when it is its model's frame; `missing`
  // then holds the models since the last frame that gave none.
  bool take(int model, const std::string& chain, Missing_Models& missing);

  // The file ended well after `models` models: the models since the last
  // frame that gave none.
  Missing_Models end_file(int models);

  // "model 4 has no chain", "models 2 to 5 have no chain 'B'"; `shown_chain`
  // is the chosen chain ID as the message should show it.
  std::string reason(const Missing_Models& missing, const std::string& shown_chain) const;

private:
  Missing_Models Since_Last(int next_model);

  Frame_Choice choice_;
  int frame_model_ = 0;  // the model of the last frame
  int covered_ = 0;      // models up to here gave a frame or were named
};

}  // namespace quendle

#endif

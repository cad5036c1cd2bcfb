// Picture_Pages: pictures too large for one page or one SVG file, split so
// that a browser opens every page the tools write.
//
//   kPageLimit     the most one page (or SVG file) holds: 4 MiB;
//   Part_Drawer    draws one item (a chain's section, an ensemble's pictures)
//                  for a range of its residues;
//   Draw_In_Parts  an item drawn whole when it fits in a room of bytes, else
//                  in consecutive parts of its residues, each as large as
//                  fits (one residue's part always fits: shown text is cut,
//                  Pictures.h);
//   Page_Path      where part k of a file goes: "out.html", "out.2.html", ...;
//   Html_Pages     items on HTML pages of at most kPageLimit bytes, written
//                  as they come. An item goes on the current page when it
//                  fits there, else on a new page; an item larger than a
//                  page is split into parts of residues. Every page after
//                  the first starts with links to the first and the previous
//                  page and ends with a link to the next (or says it is the
//                  last); the first ends with links to all of them (as many
//                  as its last 64 KB hold, and the last page).
// A part is drawn into memory before it is placed (at most a page); nothing
// else of a page is held.
#ifndef QUENDLE_PICTURE_PAGES_H
#define QUENDLE_PICTURE_PAGES_H

#include <cstddef>
#include <functional>
#include <string>

#include "pictures/Pictures.h"

namespace quendle {

constexpr std::size_t kPageLimit = std::size_t{4} << 20;

// Draws residues [first, first + count) of an item into `out` (`whole` when
// that is all of them). False when a sink refused, or with `error` set when
// the item cannot be drawn.
using Part_Drawer =
    std::function<bool(std::size_t first, std::size_t count, bool whole, Text_Sink& out, std::string* error)>;

// Draws an item of `residues` residues (none: one part) whole when it fits in
// `room` bytes, else in parts as large as fit; `place` takes each part's
// text in order. False when drawing fails (`error`) or `place` does.
bool Draw_In_Parts(std::size_t residues, std::size_t room, const Part_Drawer& draw,
                   const std::function<bool(const std::string& part)>& place, std::string* error);

// "dir/out.html" and 2 -> "dir/out.2.html"; a name without an extension
// gets the number at its end ("out" -> "out.2"). Page 1 is `path` itself.
std::string Page_Path(const std::string& path, std::size_t page);

// Opens page `page` (2, 3, ...) at `path`; nullptr when it cannot be opened
// (the opener keeps the reason).
using Page_Opener = std::function<Text_Sink*(const std::string& path, std::size_t page)>;

class Html_Pages {
public:
  // Page 1 goes to `first`, whose path is `first_path`; later pages to the
  // sinks `open_page` gives for Page_Path(first_path, k). Without a path or
  // an opener (standard output, a device, a pipe) everything goes on page 1,
  // however large.
  Html_Pages(const std::string& title, Text_Sink& first, const std::string& first_path, Page_Opener open_page,
             std::size_t limit = kPageLimit);
  Html_Pages(const Html_Pages&) = delete;
  Html_Pages& operator=(const Html_Pages&) = delete;

  // The head of page 1 (with the palette legend).
  bool begin();
  // One item of `residues` residues; `draw` writes its sections.
  bool add(std::size_t residues, const Part_Drawer& draw);
  // The end of every page still open, and the first page's links.
  bool finish();

  std::size_t pages() const { return pages_; }
  // Why the last call failed when the drawing did; empty when a sink did
  // (its owner knows why).
  const std::string& error() const { return error_; }

private:
  bool Put(const std::string& text);
  bool Place(const std::string& part);
  bool Next_Page();
  std::string Link(std::size_t page, const std::string& text) const;
  std::string Index() const;

  std::string title_;
  Text_Sink& first_;
  std::string first_path_;
  Page_Opener open_page_;
  std::size_t limit_;
  bool splits_;                // pages may be split
  Text_Sink* current_;         // the page written now
  std::size_t pages_ = 1;
  std::size_t bytes_ = 0;      // of the current page
  bool has_items_ = false;     // the current page holds a part
  std::size_t part_room_ = 0;  // what a part may take: the room of a new page
  std::string error_;
};

}  // namespace quendle

#endif

#include "pictures/Picture_Pages.h"

namespace quendle {
namespace {

constexpr std::size_t kRow = 60;                   // parts are whole rows of the wrapped pictures when they can be
constexpr std::size_t kIndexRoom = 64 << 10;       // the first page's links to the others

std::string Page_End() {
  std::string end;
  Append_Html_End(end);
  return end;
}

// A part's residues: whole rows from two rows on.
std::size_t Rows_Down(std::size_t residues) { return residues >= 2 * kRow ? residues / kRow * kRow : residues; }

// The next try after a part of `count` residues that took `bytes`: as many
// as fill nine tenths of the room at the same bytes per residue, at most
// twice as many.
std::size_t Next_Count(std::size_t count, std::size_t bytes, std::size_t room) {
  const double fill = 0.9 * static_cast<double>(room) / static_cast<double>(bytes > 0 ? bytes : 1);
  const double next = static_cast<double>(count) * (fill < 2 ? fill : 2);
  return next < 1 ? 1 : Rows_Down(static_cast<std::size_t>(next));
}

// A path's last component, percent-encoded for an href (unreserved
// characters stay).
std::string Href_Of(const std::string& path) {
  static const char kHex[] = "0123456789ABCDEF";
  const std::size_t slash = path.rfind('/');
  std::string href;
  for (std::size_t i = slash == std::string::npos ? 0 : slash + 1; i < path.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(path[i]);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      href.push_back(static_cast<char>(c));
    } else {
      href.push_back('%');
      href.push_back(kHex[c >> 4]);
      href.push_back(kHex[c & 15]);
    }
  }
  return href;
}

}  // namespace

bool Draw_In_Parts(std::size_t residues, std::size_t room, const Part_Drawer& draw,
                   const std::function<bool(const std::string& part)>& place, std::string* error) {
  std::string part;
  std::size_t first = 0;
  std::size_t count = residues;  // the next try
  do {
    const std::size_t size = count < residues - first ? count : residues - first;
    part.clear();
    // One residue always goes: shown text is cut, so it is far below a page.
    String_Sink sink(part, size > 1 ? room : SIZE_MAX);
    if (!draw(first, size, size == residues, sink, error)) {
      if (!sink.full()) return false;
      count = Rows_Down(size / 2);
      continue;
    }
    if (!place(part)) return false;
    first += size;
    count = Next_Count(size, part.size(), room);
  } while (first < residues);
  return true;
}

std::string Page_Path(const std::string& path, std::size_t page) {
  if (page <= 1) return path;
  const std::size_t slash = path.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = path.rfind('.');
  const std::string number = "." + std::to_string(page);
  if (dot == std::string::npos || dot <= base) return path + number;
  return path.substr(0, dot) + number + path.substr(dot);
}

Html_Pages::Html_Pages(const std::string& title, Text_Sink& first, const std::string& first_path,
                       Page_Opener open_page, std::size_t limit)
    : title_(title),
      first_(first),
      first_path_(first_path),
      open_page_(std::move(open_page)),
      limit_(limit),
      splits_(!first_path.empty() && open_page_),
      current_(&first) {}

bool Html_Pages::Put(const std::string& text) {
  bytes_ += text.size();
  return current_->write(text.data(), text.size());
}

std::string Html_Pages::Link(std::size_t page, const std::string& text) const {
  return "<a href=\"" + Href_Of(Page_Path(first_path_, page)) + "\">" + text + "</a>";
}

bool Html_Pages::begin() {
  std::string head;
  Append_Html_Begin(title_, head);
  // A part must fit on any page: below the largest head a later page has
  // (its title says the page, and it links two others) and above the room
  // the first page keeps for its links.
  const std::size_t later_head = head.size() + 128 + Link(999999, "previous page").size() * 2;
  const std::size_t taken = later_head + kIndexRoom + Page_End().size();
  part_room_ = limit_ > 2 * taken ? limit_ - taken : limit_ / 2;
  return Put(head);
}

bool Html_Pages::add(std::size_t residues, const Part_Drawer& draw) {
  error_.clear();
  if (!splits_) return draw(0, residues, true, *current_, &error_);
  return Draw_In_Parts(residues, part_room_, draw, [this](const std::string& part) { return Place(part); },
                       &error_);
}

bool Html_Pages::Place(const std::string& part) {
  // The first page keeps room for its links to the others, a later page for
  // its link to the next.
  const std::size_t keep = (pages_ == 1 ? kIndexRoom : 512 + Link(pages_ + 1, "").size()) + Page_End().size();
  if (has_items_ && bytes_ + part.size() + keep > limit_ && !Next_Page()) return false;
  has_items_ = true;
  return Put(part);
}

bool Html_Pages::Next_Page() {
  // The page written now ends with a link to the next; the first page stays
  // open for its links to all of them, written at the end.
  if (pages_ > 1 && !(Put("<nav class=\"pages\">" + Link(pages_ + 1, "next page") + "</nav>\n") &&
                      Put(Page_End()) && current_->end()))
    return false;
  const std::size_t page = pages_ + 1;
  Text_Sink* sink = open_page_(Page_Path(first_path_, page), page);
  if (!sink) return false;
  pages_ = page;
  current_ = sink;
  bytes_ = 0;
  has_items_ = false;
  std::string head;
  Append_Html_Begin(title_ + ", page " + std::to_string(page), head);
  head += "<nav class=\"pages\">page " + std::to_string(page) + ": " + Link(1, "first page");
  if (page > 2) head += " | " + Link(page - 1, "previous page");
  head += "</nav>\n";
  return Put(head);
}

std::string Html_Pages::Index() const {
  // "pages: 1 2 3 ...", each a link; when they do not all fit, the last
  // page after "...".
  const std::string last = " ... " + Link(pages_, std::to_string(pages_));
  std::string index = "<nav class=\"pages\">" + std::to_string(pages_) + " pages: 1";
  for (std::size_t page = 2; page <= pages_; ++page) {
    const std::string link = " " + Link(page, std::to_string(page));
    if (index.size() + link.size() + last.size() + 16 > kIndexRoom) {
      index += last;
      break;
    }
    index += link;
  }
  return index + "</nav>\n";
}

bool Html_Pages::finish() {
  if (pages_ > 1) {
    // The last page says so; the first lists them all.
    if (!Put("<nav class=\"pages\">page " + std::to_string(pages_) + ", the last: " + Link(1, "first page") +
             "</nav>\n") ||
        !Put(Page_End()) || !current_->end())
      return false;
    current_ = &first_;
    if (!Put(Index())) return false;
  }
  return Put(Page_End());
}

}  // namespace quendle

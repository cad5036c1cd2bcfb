// Gzip_Stream: the gzip container read as a stream (member after member,
// zero padding, trailing data, truncation), with the inflating of each
// member left to a decoder: zlib, or ISA-L where the build has it.
//
// Both decoders sit behind the same framing (the member header is read
// here for ISA-L), so their outcomes agree: the same bytes out, the same
// failure reason. Where they may part: on damaged deflate data each decodes
// the damaged bytes its own way until it notices (so the bytes before
// "corrupt gzip data" may differ, never those before the damage, and a
// stream both damaged and cut may be called cut by one of them); on a cut
// stream ISA-L may stop a symbol or two short of zlib, as it wants a few
// more bits of look-ahead than the last codes need.
//
// A cut stream hands out everything decoded first and fails with the next
// read, so a reader counts the lines up to where the text ends. Damage, and
// data after the stream that is not gzip, fail at once and withhold the
// bytes decoded since the last read; these failures concern the compressed
// bytes, not a line of the text (Gzip_Failure_Has_Line).
// Gzip_Source (Byte_Source.h) is this stream with the build's default
// decoder; tests and fuzz checks pick one here.
#ifndef QUENDLE_GZIP_STREAM_H
#define QUENDLE_GZIP_STREAM_H

#include <cstddef>
#include <memory>
#include <string>

#include "read/Byte_Source.h"

namespace quendle {

enum class Gzip_Decoder { Zlib, Isal };

// The decoder Gzip_Source uses, and whether a decoder is in this build.
Gzip_Decoder Default_Gzip_Decoder();
bool Gzip_Decoder_Built(Gzip_Decoder decoder);
const char* Gzip_Decoder_Name(Gzip_Decoder decoder);

// False for the failures that are reported without a line of the text.
bool Gzip_Failure_Has_Line(const std::string& reason);

// Inflates one member: its deflate data and trailer, and its header too
// when reads_header() (else the stream has read the header already). The
// stream has checked the magic, method and flags either way.
class Member_Inflater {
public:
  enum class Result {
    Going,       // took all input or filled all output; the member goes on
    Member_End,  // the trailer was read and matches
    Bad_Header,
    Bad_Data,
    Bad_Check,   // CRC-32 or length in the trailer do not match
    No_Memory,
  };
  virtual ~Member_Inflater() = default;
  // True when the decoder could be set up.
  virtual bool ready() const = 0;
  virtual bool reads_header() const = 0;
  virtual void start_member() = 0;
  virtual Result run(const unsigned char*& in, std::size_t& in_size, unsigned char*& out,
                     std::size_t& out_size) = 0;
};

// Null when the decoder is not in this build.
std::unique_ptr<Member_Inflater> Make_Member_Inflater(Gzip_Decoder decoder);

class Gzip_Stream : public Byte_Source {
public:
  Gzip_Stream(Byte_Source& compressed, Gzip_Decoder decoder);
  ~Gzip_Stream() override;
  Gzip_Stream(const Gzip_Stream&) = delete;
  Gzip_Stream& operator=(const Gzip_Stream&) = delete;
  long read(char* buffer, std::size_t size) override;

private:
  bool Fill(std::size_t keep);
  // Past the rest of a member header; an empty reason when it is whole and
  // sound.
  std::string Skip_Header();
  bool Skip(std::size_t n, unsigned long& crc, bool to_nul);

  Byte_Source& compressed_;
  std::unique_ptr<Member_Inflater> inflater_;
  std::unique_ptr<unsigned char[]> in_;
  const unsigned char* next_ = nullptr;
  std::size_t avail_ = 0;
  bool input_done_ = false;
  bool at_member_start_ = true;
  bool first_member_ = true;
  bool finished_ = false;
  // A failure met after some bytes were decoded: reported by the next read.
  std::string pending_error_;
};

}  // namespace quendle

#endif

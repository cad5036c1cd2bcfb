// Text_Encoding: the field rules every text output shares: integers, the
// escapes of tab-separated fields, JSON strings and JSON numbers. The batch
// records, the ensemble table and the outputs' own messages use them, so a
// name is written the same way wherever it appears.
//
//   Append_Tsv_Field    a backslash, tab, line feed, carriage return and NUL
//                       as \\, \t, \n, \r and \0, so a field stays one field
//                       of one line;
//   Append_Json_String  quotes included; bytes that are not UTF-8 as
//                       \udc80..\udcff (as Python's surrogateescape reads
//                       them back);
//   Append_Json_Number  the shortest decimal that reads back to the same
//                       double; "null" for a value that is not finite.
#ifndef QUENDLE_TEXT_ENCODING_H
#define QUENDLE_TEXT_ENCODING_H

#include <string>

namespace quendle {

// An integer in decimal.
void Append_Int(long long value, std::string& out);
// The escapes used in tsv fields and FASTA headers.
void Append_Tsv_Field(const std::string& text, std::string& out);
// A JSON string literal, quotes included.
void Append_Json_String(const std::string& text, std::string& out);
// The shortest decimal form that reads back as `value`; "null" if it is not finite.
void Append_Json_Number(double value, std::string& out);

// A path or name in a message, with the tsv escapes (one line, whatever it holds).
std::string Escaped(const std::string& text);

}  // namespace quendle

#endif

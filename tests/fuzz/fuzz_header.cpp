// Header text as a server might send it, broken in any way (lines without colons, unterminated
// quotes, stray continuation lines): the field list and the typed headers must read it without
// crashing, item operations must stay within the text, and building the parsed header then
// parsing it again must give the same fields.

#include <string>

#include "base/vxStrings.h"
#include "http/vxHeaderFieldList.h"
#include "http/vxHttpHeader.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

void ExerciseItems(const TvxHeaderFieldList& fields, const std::string& value) {
  for (const char* item : {"", "boundary", "charset", "realm", "nonce", "q", "="}) {
    std::string found;
    int position = 0;
    int length = 0;
    if (fields.FindItem(value, item, found, position, length)) {
      FuzzCheck(position >= 1 && static_cast<size_t>(position - 1 + length) <= value.size(), "item span");
      FuzzCheck(value.compare(static_cast<size_t>(position - 1) + static_cast<size_t>(length) - found.size(),
                              found.size(), found) == 0,
                "item value inside the span");
    }
    fields.GetItemValue(value, item);
    FuzzCheck(fields.RemoveItem(value, item).size() <= value.size(), "remove shrinks");
    FuzzCheck(fields.RemoveItemValue(value, item).size() <= value.size(), "remove value shrinks");
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int charsPerLine = data[0] % 40;
  const char delimiter = (data[1] & 1) ? ',' : ';';
  TStringList lines;
  lines.SetText(std::string(reinterpret_cast<const char*>(data + 2), size - 2));

  TvxHeaderFieldList fields;
  fields.SetItemDelimiter(delimiter);
  fields.Parse(0, &lines);
  for (int i = 0; i < fields.FieldCount(); ++i) {
    fields.GetFieldName(i);
    ExerciseItems(fields, fields.GetFieldValueAt(i));
  }

  TvxHttpResponseHeader response;
  response.ParseHeader(lines);
  TStringList built;
  response.BuildHeader(built);
  TvxHttpResponseHeader again;
  again.ParseHeader(built);
  FuzzCheck(again.ContentLength() == response.ContentLength(), "content length survives a rebuild");
  FuzzCheck(again.Authenticate().Count() <= response.Authenticate().Count(), "challenges survive a rebuild");
  FuzzCheck(again.Server() == response.Server(), "server survives a rebuild");

  TvxHttpRequestHeader request;
  request.ParseHeader(lines);
  request.BuildHeader(lines); // into the parsed lines themselves

  // Writing with folding switched on, into the same lines.
  TvxHeaderFieldList writer;
  writer.SetCharsPerLine(charsPerLine);
  writer.SetItemDelimiter(delimiter);
  writer.Parse(0, &lines);
  writer.AddEmptyField("X-Fuzz");
  writer.AddQuotedFieldItem("X-Fuzz", "realm", lines.Count() > 0 ? lines[0] : "");
  writer.AddFieldItem("X-Fuzz", "nc", "00000001");
  writer.AddField("X-Long", std::string(static_cast<size_t>(charsPerLine) * 3 + 1, 'a'));
  writer.DeleteField(0);
  writer.InsertLines(1, built);
  writer.Parse(0, &lines);
  for (int i = 0; i < writer.FieldCount(); ++i)
    writer.GetRawFieldValue(i);
  return 0;
}

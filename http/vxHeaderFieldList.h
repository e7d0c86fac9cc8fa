#pragma once
// Reads and writes the text of a header block held in somebody else's string list: field lines
// ("Name: value"), continuation lines that begin with a tab or a space, and the items of a
// field value ("multipart/form-data; boundary=x", "realm=\"r\", nonce=\"n\""). Positions inside
// texts are 1-based, field indexes 0-based; nothing here raises: indexes out of range give "",
// -1 or do nothing.

#include <cstdint>
#include <string>
#include <vector>

#include "base/vxStrings.h"
#include "util/vxUtils.h"

class TvxHeaderFieldList {
public:
  TvxHeaderFieldList() = default;
  TvxHeaderFieldList(const TvxHeaderFieldList&) = delete;
  TvxHeaderFieldList& operator=(const TvxHeaderFieldList&) = delete;
  virtual ~TvxHeaderFieldList() = default;

  virtual TvxCharSet GetQuoteSymbols() const;
  virtual TvxCharSet GetItemDelimiters() const;
  virtual TvxCharSet GetFoldJoinSymbols() const;
  virtual TvxCharSet GetWhiteSpaces() const;

  // ---- Reading ----
  // Makes lines the Source (not owned; it must outlive later calls), indexes the fields from
  // startIndex up to the first empty line and returns HeaderEnd.
  virtual int Parse(int startIndex, TStringList* lines);
  // The first field of that name (letter case ignored), or -1.
  int GetFieldIndex(const std::string& name) const;
  // The name as written in Source.
  std::string GetFieldName(int index) const;
  // The value with continuation lines joined, not trimmed.
  virtual std::string GetRawFieldValue(int index) const;
  virtual std::string GetFieldValueAt(int index) const;
  std::string GetFieldValue(const std::string& name) const;
  // Locates the item itemName inside a field value; an empty name stands for the leading value
  // before the first item. value is the item's value as written (quotes included); position is
  // 1-based (0 when not found) and length covers the name part and the value.
  virtual bool FindItem(const std::string& text, const std::string& itemName, std::string& value,
                        int& position, int& length) const;
  // The item's value, trimmed and without surrounding quotes.
  virtual std::string GetItemValue(const std::string& text, const std::string& itemName) const;

  // ---- Writing ----
  // "Name: value", or "Name:" for an empty value.
  static std::string BuildField(const std::string& name, const std::string& value);
  // "name=value" ("=" left out when the name is empty or ends with it).
  static std::string BuildItem(const std::string& itemName, const std::string& value);
  void AddField(const std::string& name, const std::string& value);
  void AddEmptyField(const std::string& name);
  void AddFields(const TStringList& lines);
  void AddFieldItem(const std::string& fieldName, const std::string& itemName, const std::string& value);
  void AddQuotedFieldItem(const std::string& fieldName, const std::string& itemName,
                          const std::string& value);
  // Inserts one line (folded when fold is set and CharsPerLine is above 0), brings the field
  // index up to date as a re-parse would and returns the new HeaderEnd. Only the inserted lines
  // are read when the index was current, so adding n fields one by one takes time linear in n.
  virtual int InsertField(int index, const std::string& line, bool fold);
  // Appends an item to the field's last line. The field index is not rebuilt.
  virtual void InsertItem(int fieldIndex, const std::string& itemName, const std::string& value);
  // The text without the item, its delimiter and the white space around it.
  virtual std::string RemoveItem(const std::string& text, const std::string& itemName) const;
  // The text with the item's value removed, its name and "=" kept.
  virtual std::string RemoveItemValue(const std::string& text, const std::string& itemName) const;
  // Inserts lines as they are; HeaderEnd grows by their count. The field index is not rebuilt.
  virtual void InsertLines(int index, const TStringList& lines);
  // Deletes a field with its continuation lines; HeaderEnd shrinks with them. The field index
  // is not rebuilt: re-parse before reading by index again.
  virtual void DeleteField(int index);

  // ---- State ----
  TStringList* Source() const { return FSource; }
  int HeaderStart() const { return FHeaderStart; }
  int HeaderEnd() const { return FHeaderEnd; }
  // Number of indexed fields and the Source line each starts on.
  int FieldCount() const { return static_cast<int>(FFieldNames.size()); }
  int FieldLine(int index) const;
  // Lower-cased as written before the ":".
  std::string FieldNameLower(int index) const;
  int CharsPerLine() const { return FCharsPerLine; }
  void SetCharsPerLine(int value) { FCharsPerLine = value; }
  char ItemDelimiter() const { return FItemDelimiter; }
  void SetItemDelimiter(char value) { FItemDelimiter = value; }

private:
  struct TFieldEntry {
    std::string Name; // lower-cased
    int Line;
  };

  bool ValidField(int index) const;
  bool IsContinuation(int line) const;
  int FieldLastLine(int index) const;
  std::vector<std::string> FoldPieces(const std::string& text) const;
  // Inserts pieces from line on, the first with firstPrefix and the others with otherPrefix; a
  // one-character piece of the fold-join set goes onto the line before. Returns lines inserted.
  int InsertFolded(int line, const std::vector<std::string>& pieces, const std::string& firstPrefix,
                   const std::string& otherPrefix);
  // The index after count lines were inserted at line, when it was current before.
  void IndexInsertedLines(int line, int count);
  // Whether the index is what a re-parse would give: nothing changed the lines behind its back.
  bool IndexCurrent() const;
  void IndexField(int line);

  std::vector<TFieldEntry> FFieldNames;
  TStringList* FSource = nullptr;
  int FHeaderEnd = 0;
  int FHeaderStart = 0;
  // Cleared by the edits that leave the index as it was (InsertItem, InsertLines, DeleteField),
  // together with the line count the index was made for.
  bool FIndexCurrent = false;
  int FIndexedLineCount = 0;
  int FCharsPerLine = 0;
  char FItemDelimiter = ';';
};

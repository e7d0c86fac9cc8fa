#pragma once
// Request bodies: a component that composes URL-encoded and multipart/form-data bodies from a
// list of items (form fields, files, text, bytes supplied by the application) and keeps the
// matching request header, and the items themselves. File parts are streamed, never loaded into
// memory: the body is a multi-stream over small header streams and the files' own streams.
// The reverse direction fills items from a received body.

#include "base/vxClasses.h"
#include "base/vxStream.h"
#include "base/vxStrings.h"
#include "codec/vxStreams.h"
#include "http/vxHttpHeader.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

class TvxHttpRequest;
class TvxHttpRequestItemList;
class TvxHeaderFieldList;
class TValueReader;
class TValueWriter;
class TvxHtmlParser; // not built in this library; only named by OnGetHtmlForm
class TvxHtmlForm;

// ---- Items ----------------------------------------------------------------------------------

// One part of a body. Items belong to a list, which belongs to a request; every setter that
// changes a value forgets the cached size and runs the request's change handling.
class TvxHttpRequestItem : public TPersistent {
public:
  explicit TvxHttpRequestItem(TvxHttpRequestItemList* list);

  // Copies AutoEncode from any request item; other sources raise EAssignError.
  void Assign(const TPersistent* source) override;
  TPersistent* GetOwner() const override;

  TvxHttpRequestItemList* List() const { return FList; }
  TvxHttpRequest* GetRequest() const;
  // The request header's CharSet ("" without a request).
  virtual std::string GetCharSet() const;

  // Names and values written into a URL-encoded body are form-encoded when true.
  bool AutoEncode() const { return FAutoEncode; }
  void SetAutoEncode(bool value);

  virtual void ResetSize() { FDataSize = 0; }
  // The number of body bytes, measured by making a data stream when not cached.
  int64_t GetDataSize();
  // EncodeFormField of the text in GetCharSet when AutoEncode, the text otherwise.
  std::string EncodeValue(const std::string& text) const;

  // A new stream at position 0 that yields the item's body bytes for the request's current
  // content type; the caller owns it. A file that cannot be opened raises EFOpenError.
  virtual std::unique_ptr<TStream> CreateDataStream() = 0;
  // Takes in count received bytes from buffer + index.
  virtual void AddData(const uint8_t* buffer, int32_t index, int32_t count) = 0;
  // Raises the request's OnDataAdded for this item.
  virtual void NotifyDataAdded() = 0;
  // Takes what a received part's header says; nothing here.
  virtual void AssignPartHeader(const TvxHeaderFieldList& partHeader);

  // The item's values in the stored "Items" property, after its class name.
  virtual void ReadData(TValueReader& reader);
  virtual void WriteData(TValueWriter& writer) const;

  static std::string EncodeFormField(const std::string& text, const std::string& charSet);
  static std::string DecodeFormField(const std::string& text, const std::string& charSet);

protected:
  // ResetSize, then one change of the request.
  void ItemChanged();
  TvxHttpRequest* ChangeTarget() const;
  void SetText(std::string& field, const std::string& value);
  // The request's OnLoadData for this item: the stream it supplies, or none.
  std::unique_ptr<TStream> LoadData();
  // The bytes of text in GetCharSet, as a stream at position 0.
  std::unique_ptr<TStream> TextStream(const std::string& text) const;
  // Writes received bytes into the request's SaveStream (asked for from OnSaveData).
  void SaveReceivedData(const uint8_t* buffer, int32_t index, int32_t count);
  // OnDataAdded with the request's SaveStream, rewound, when there is one.
  void NotifySavedData();

private:
  friend class TvxHttpRequestItemList;
  friend class TvxHttpRequest;
  TvxHttpRequestItemList* FList;
  bool FAutoEncode = true;
  int64_t FDataSize = 0; // 0 = not measured
};

// Bytes supplied by the application through OnLoadData; none without a handler.
class TvxBinaryRequestItem : public TvxHttpRequestItem {
public:
  using TvxHttpRequestItem::TvxHttpRequestItem;
  std::string ClassName() const override { return "TvxBinaryRequestItem"; }
  std::unique_ptr<TStream> CreateDataStream() override;
  void AddData(const uint8_t* buffer, int32_t index, int32_t count) override;
  void NotifyDataAdded() override;
};

// Text, written in the request's character set.
class TvxTextRequestItem : public TvxHttpRequestItem {
public:
  using TvxHttpRequestItem::TvxHttpRequestItem;
  std::string ClassName() const override { return "TvxTextRequestItem"; }
  void Assign(const TPersistent* source) override;

  const std::string& Text() const { return FText; }
  void SetText(const std::string& value) { TvxHttpRequestItem::SetText(FText, value); }

  std::unique_ptr<TStream> CreateDataStream() override;
  void AddData(const uint8_t* buffer, int32_t index, int32_t count) override;
  void NotifyDataAdded() override;
  void ReadData(TValueReader& reader) override;
  void WriteData(TValueWriter& writer) const override;

private:
  std::string FText;
};

// One form field: name=value in a URL-encoded body, a form-data part in a multipart body.
class TvxFormFieldRequestItem : public TvxHttpRequestItem {
public:
  using TvxHttpRequestItem::TvxHttpRequestItem;
  std::string ClassName() const override { return "TvxFormFieldRequestItem"; }
  void Assign(const TPersistent* source) override;

  const std::string& FieldName() const { return FFieldName; }
  void SetFieldName(const std::string& value) { SetText(FFieldName, value); }
  const std::string& FieldValue() const { return FFieldValue; }
  void SetFieldValue(const std::string& value) { SetText(FFieldValue, value); }

  std::unique_ptr<TStream> CreateDataStream() override;
  void AddData(const uint8_t* buffer, int32_t index, int32_t count) override;
  void NotifyDataAdded() override;
  void ReadData(TValueReader& reader) override;
  void WriteData(TValueWriter& writer) const override;

private:
  std::string FFieldName;
  std::string FFieldValue;
};

// One local file sent as a form-data part (multipart bodies only). The file is read when the
// body is read, not before.
class TvxSubmitFileRequestItem : public TvxHttpRequestItem {
public:
  explicit TvxSubmitFileRequestItem(TvxHttpRequestItemList* list);
  std::string ClassName() const override { return "TvxSubmitFileRequestItem"; }
  void Assign(const TPersistent* source) override;

  const std::string& FieldName() const { return FFieldName; }
  void SetFieldName(const std::string& value) { SetText(FFieldName, value); }
  // A local path; the part announces only its last component.
  const std::string& FileName() const { return FFileName; }
  void SetFileName(const std::string& value) { SetText(FFileName, value); }
  const std::string& ContentType() const { return FContentType; }
  void SetContentType(const std::string& value) { SetText(FContentType, value); }

  std::unique_ptr<TStream> CreateDataStream() override;
  void AddData(const uint8_t* buffer, int32_t index, int32_t count) override;
  void NotifyDataAdded() override;
  // ContentType from "Content-Type", FieldName from the "name" of "Content-Disposition".
  void AssignPartHeader(const TvxHeaderFieldList& partHeader) override;
  void ReadData(TValueReader& reader) override;
  void WriteData(TValueWriter& writer) const override;

  // The part header that precedes the file's bytes.
  std::string PartHeader() const;

private:
  std::string FFieldName;
  std::string FFileName;
  std::string FContentType;
};

// ---- Registry of item kinds -------------------------------------------------------------------

// An item kind as stored components name it. The four kinds of this unit are registered on
// first use (here and with the framework's class registry), in the order binary, text,
// submit-file, form-field; applications may add their own.
struct TvxRequestItemClass {
  std::string Name;
  const std::type_info* Type = nullptr;
  std::function<std::unique_ptr<TvxHttpRequestItem>(TvxHttpRequestItemList*)> Create;
};

// Registers (or replaces) a kind; process-wide, guarded by a lock.
void RegisterRequestItemClass(const TvxRequestItemClass& itemClass);
// Copies of the registered kinds, in registration order.
std::vector<TvxRequestItemClass> RequestItemClasses();
// The kind with that name (letter case ignored), or none.
const TvxRequestItemClass* FindRequestItemClass(const std::string& name);
// The kind of an item's own class, or none.
const TvxRequestItemClass* RequestItemClassOf(const TvxHttpRequestItem& item);

// Quotes cannot hold these bytes: a name written between double quotes in a part header keeps
// to its quotes and its line (" as %22, CR as %0D, LF as %0A, as browsers send them).
std::string EscapePartHeaderName(const std::string& name);

// ---- Item list --------------------------------------------------------------------------------

class TvxHttpRequestItemList : public TPersistent {
public:
  explicit TvxHttpRequestItemList(TvxHttpRequest* request);
  ~TvxHttpRequestItemList() override;

  TvxHttpRequest* Request() const { return FRequest; }
  TPersistent* GetOwner() const override;
  std::string ClassName() const override { return "TvxHttpRequestItemList"; }

  int Count() const { return static_cast<int>(FItems.size()); }
  // Items by kind, counted as they come and go, so the content type needs no walk over the list:
  // file items, and items that are neither files nor form fields.
  int FileItemCount() const { return FFileItems; }
  int PlainItemCount() const { return FPlainItems; }
  // Raises EListError out of range.
  TvxHttpRequestItem* Items(int index) const;
  TvxHttpRequestItem* operator[](int index) const { return Items(index); }

  // A new item of the kind, appended, inside one update of the request; the request's content
  // type follows the items.
  TvxHttpRequestItem* Add(const TvxRequestItemClass& itemClass);
  template <class T> T* Add() { return static_cast<T*>(AddItem(std::make_unique<T>(this))); }
  // Frees every item, then the content type follows.
  void Clear();
  // Copies a list: Clear, then one item of the same kind per source item, assigned from it.
  void Assign(const TPersistent* source) override;

  // The stored form: per item its class name and its values. Reading builds a new list first
  // and takes it over only when every entry was read, so an unknown kind (EClassNotFound) or a
  // damaged value (EPropStreamError) leaves the list as it was.
  void ReadItems(TValueReader& reader);
  void WriteItems(TValueWriter& writer) const;

  // The request whose change handling the list's changes run: none while the list is only being
  // read for it.
  TvxHttpRequest* ChangeTarget() const;

private:
  TvxHttpRequestItem* AddItem(std::unique_ptr<TvxHttpRequestItem> item);
  void TakeItems(TvxHttpRequestItemList& other);
  bool IsRequestList() const;

  void CountKinds();

  TvxHttpRequest* FRequest;
  std::vector<std::unique_ptr<TvxHttpRequestItem>> FItems;
  int FFileItems = 0;
  int FPlainItems = 0;
};

// ---- Request ----------------------------------------------------------------------------------

class TvxHttpRequest : public TComponent {
public:
  using TNotifyEvent = std::function<void(TvxHttpRequest* sender)>;
  // The handler leaves data empty or puts a new stream in it, which the request then owns.
  using TDataEvent =
      std::function<void(TvxHttpRequest* sender, TvxHttpRequestItem* item, std::unique_ptr<TStream>& data)>;
  using TDataAddedEvent =
      std::function<void(TvxHttpRequest* sender, TvxHttpRequestItem* item, TStream* data)>;
  using TGetHtmlFormEvent =
      std::function<void(TvxHttpRequest* sender, TvxHtmlParser* parser, TvxHtmlForm*& form)>;

  explicit TvxHttpRequest(TComponent* owner = nullptr);
  ~TvxHttpRequest() override;

  std::string ClassName() const override { return "TvxHttpRequest"; }
  void Assign(const TPersistent* source) override;
  // Items first, so that a stored list that cannot be read fails before anything is set.
  void DefineProperties(TFiler& filer) override;
  void Loaded() override;

  TvxHttpRequestItemList& Items() { return *FItems; }
  const TvxHttpRequestItemList& Items() const { return *FItems; }
  void SetItems(const TvxHttpRequestItemList& value) { FItems->Assign(&value); }
  TvxHttpRequestHeader& Header() { return *FHeader; }
  const TvxHttpRequestHeader& Header() const { return *FHeader; }
  // Copies the header; its boundary survives the copy.
  void SetHeader(const TvxHttpRequestHeader& value);
  int32_t BatchSize() const { return FBatchSize; }
  void SetBatchSize(int32_t value) { FBatchSize = value; }

  TvxBinaryRequestItem* AddBinaryData();
  TvxFormFieldRequestItem* AddFormField(const std::string& name, const std::string& value);
  TvxSubmitFileRequestItem* AddSubmitFile(const std::string& fieldName, const std::string& fileName);
  TvxTextRequestItem* AddText(const std::string& text);

  // Empties the items and the header but keeps Header.CharSet.
  virtual void Clear();

  void BeginUpdate();
  // Decrements when above 0 and runs the change handling.
  void EndUpdate();
  int32_t UpdateCount() const { return FUpdateCount; }

  // The request's header lines, valid until the next change; two calls without a change
  // between them give the same lines and the same boundary.
  const TStringList& HeaderSource();
  // A new stream that yields the whole body; the caller owns it and every stream in it.
  std::unique_ptr<TvxMultiStream> GetRequestStream();
  // The number of bytes GetRequestStream yields.
  int64_t GetRequestSize();

  // The content type the items call for: multipart with a file, URL-encoded with only form
  // fields, "" otherwise.
  virtual std::string GetContentType() const;
  void UpdateContentType();
  virtual void UpdateHeader();
  void UpdateBoundary();
  static std::string GenerateBoundary();
  bool IsMultipart() const;
  bool IsUrlEncoded() const;

  // Receiving direction.
  virtual TvxHttpRequestItem* CreateItemFromPartHeader(const TvxHeaderFieldList& partHeader);
  virtual void ParseSimpleBody(TStream& stream);
  void ParseUrlEncoded(const std::string& text);
  void AddFormFieldText(const std::string& piece);

  // The stream obtained from OnSaveData for received binary and file data; owned.
  TStream* SaveStream() const { return FSaveStream.get(); }

  virtual void DoSaveData(TvxHttpRequestItem* item, std::unique_ptr<TStream>& data);
  virtual void DoLoadData(TvxHttpRequestItem* item, std::unique_ptr<TStream>& data);
  virtual void DoDataAdded(TvxHttpRequestItem* item, TStream* data);
  virtual void DoGetHtmlForm(TvxHtmlParser* parser, TvxHtmlForm*& form);
  virtual void DoChanged();

  // Runs the change handling: drops the boundary (unless the request is changing its own
  // header), the cached header lines and the items' cached sizes, then OnChanged.
  void Changed();

  TNotifyEvent OnChanged;
  TDataEvent OnSaveData;
  TDataEvent OnLoadData;
  TDataAddedEvent OnDataAdded;
  TGetHtmlFormEvent OnGetHtmlForm;

protected:
  virtual std::unique_ptr<TvxHttpRequestHeader> CreateHeader();
  virtual void InternalClear();

private:
  friend class TvxHttpRequestItem;
  std::string BoundaryForSize() const;

  std::unique_ptr<TvxHttpRequestItemList> FItems;
  std::unique_ptr<TvxHttpRequestHeader> FHeader;
  std::unique_ptr<TStringList> FHeaderSource; // empty = not built
  std::unique_ptr<TStream> FSaveStream;
  int32_t FBatchSize = 8192;
  int32_t FUpdateCount = 0;
  bool FSelfUpdate = false; // the request is changing its own header: the boundary stays
  bool FDroppingBoundary = false;
  bool FChangedWhileLoading = false;
  // Some item holds a measured size that a change must drop; without one a change walks no items.
  bool FItemSizesKept = false;
};

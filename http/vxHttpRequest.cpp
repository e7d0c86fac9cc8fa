/*
 * Builds the body and header of an HTTP request from a list of items, and turns received bytes
 * back into items. A change to an item or the header ends in TvxHttpRequest::Changed, which drops
 * the boundary, the built header lines and the kept sizes before it raises OnChanged. HeaderSource
 * and GetRequestStream make these again on demand, with FSelfUpdate set so that their own header
 * edits keep the boundary both must share. In the receiving direction, items are created from a
 * part header or a simple body, filled by AddData and announced by NotifyDataAdded. A registry of
 * item kinds serves copying and loading.
 */
#include "http/vxHttpRequest.h"

#include "base/vxPropStream.h"
#include "base/vxSysUtils.h"
#include "http/vxHeaderFieldList.h"
#include "util/vxPercentEncoder.h"
#include "util/vxTranslator.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <string_view>
#include <utility>

namespace {

constexpr const char* MultipartFormData = "multipart/form-data";
// GetContentType sets this text and IsUrlEncoded compares with it, so a type chosen from the items
// is recognised again when the body is built.
constexpr const char* UrlEncodedForm = "application/x-www-form-urlencoded";
constexpr const char* DefaultFileContentType = "application/octet-stream";
constexpr const char* CRLF = "\r\n";

// BeginUpdate/EndUpdate of a request around a scope. EndUpdate may raise (an OnChanged handler);
// while an exception is already on its way out, the count is still balanced and that failure
// wins.
class TRequestUpdate {
public:
  // The number of exceptions in flight is noted at the start. Comparing it at the end tells
  // whether this scope is being left by a new exception, even if the object was created while
  // another one was already unwinding.
  explicit TRequestUpdate(TvxHttpRequest* request)
      : FRequest(request), FExceptions(std::uncaught_exceptions()) {
    // A null request makes the whole object do nothing, which is how items outside the request's
    // own list change silently.
    if (FRequest) FRequest->BeginUpdate();
  }
  TRequestUpdate(const TRequestUpdate&) = delete;
  TRequestUpdate& operator=(const TRequestUpdate&) = delete;
  // Destructors are noexcept by default, and an exception from an OnChanged handler would then end
  // the program instead of reaching the caller.
  ~TRequestUpdate() noexcept(false) {
    if (!FRequest) return;
    if (std::uncaught_exceptions() == FExceptions) {
      FRequest->EndUpdate();
      return;
    }
    // A second exception leaving a destructor during unwinding would terminate the program, so it
    // is swallowed. EndUpdate lowers the count before it notifies, so the count is right even
    // then.
    try {
      FRequest->EndUpdate();
    } catch (...) {
    }
  }

private:
  TvxHttpRequest* FRequest;
  int FExceptions;
};

// Sets a flag for a scope and puts back what it was.
class TFlagScope {
public:
  // Scopes may nest: an inner one finds the flag already true and puts true back, so the outer
  // scope stays in force.
  explicit TFlagScope(bool& flag) : FFlag(flag), FWas(std::exchange(flag, true)) {}
  ~TFlagScope() { FFlag = FWas; }
  TFlagScope(const TFlagScope&) = delete;
  TFlagScope& operator=(const TFlagScope&) = delete;

private:
  bool& FFlag;
  bool FWas;
};

std::unique_ptr<TStream> BytesStream(const TvxByteArray& bytes) {
  // The string serves as a plain byte container, and zero bytes are kept because the length comes
  // from the iterators.
  return std::make_unique<TStringStream>(std::string(bytes.begin(), bytes.end()));
}

// The size of a stream; a multi-stream is measured by its parts, since its own 32-bit position
// cannot report sizes of 2 GiB and more.
int64_t StreamSize(TStream& stream) {
  auto* multi = dynamic_cast<TvxMultiStream*>(&stream);
  if (!multi) return stream.Size();
  int64_t total = 0;
  // Works recursively, since a part can be a multi-stream itself. The sum is held in 64 bits: a
  // 100-byte part header and a 3 GiB file give the true total.
  for (int i = 0; i < multi->StreamCount(); ++i)
    total += StreamSize(*multi->Streams(i));
  return total;
}

// The last component of a local path.
std::string LastPathComponent(const std::string& path) {
  // Only '/' separates: "/tmp/a.txt" gives "a.txt", a bare "a.txt" stays as it is, and a path that
  // ends in '/' gives an empty name.
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Each byte of special in value as %XX, the rest as it stands.
std::string PercentEscape(const std::string& value, std::string_view special) {
  static constexpr char Hex[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(value.size());
  for (const char c : value) {
    if (special.find(c) == std::string_view::npos) {
      result += c;
      continue;
    }
    // char may be signed, and a byte from 0x80 up would then give a negative index into the
    // digits. A double quote, 0x22, becomes %22 and a CR becomes %0D.
    const auto byte = static_cast<unsigned char>(c);
    result += '%';
    result += Hex[byte >> 4];
    result += Hex[byte & 0x0F];
  }
  return result;
}

// Received bytes are given as a buffer, a start index and a count; a negative index (or a
// missing buffer for bytes) is a bad argument like any other out-of-range index.
void CheckReceivedRange(const uint8_t* buffer, int32_t index, int32_t count) {
  // A null buffer is accepted when count is 0 or less, since nothing is read then. The length of
  // the buffer is not known here, so the caller must make sure that index + count lies within it.
  if (index < 0 || (count > 0 && buffer == nullptr))
    throw EListError("Data index out of bounds (" + std::to_string(index) + ")");
}

// count received bytes from buffer + index, as text of the character set given.
std::string ReceivedText(const uint8_t* buffer, int32_t index, int32_t count, const std::string& charSet) {
  CheckReceivedRange(buffer, index, count);
  if (count <= 0) return {};
  // Copies from the start of the buffer, not from index, because GetString takes index and count
  // into this array: index 4 and count 3 copy 7 bytes and decode the last 3.
  const TvxByteArray bytes(buffer, buffer + index + count);
  return TvxTranslator::GetString(bytes, index, count, charSet);
}

// CR and LF would end the header line a value is written on.
std::string KeepOnLine(const std::string& value) {
  return PercentEscape(value, "\r\n");
}

} // namespace

namespace {

// ---- Registry of item kinds ---------------------------------------------------------------

struct TItemClassRegistry {
  // Held while Classes is searched or changed after the first filling.
  std::mutex Lock;
  // Entries are allocated one by one, so the pointers that FindRequestItemClass and
  // RequestItemClassOf hand out stay valid when the vector grows.
  std::vector<std::unique_ptr<TvxRequestItemClass>> Classes;
};

// Ties the stored name, the exact C++ type and a creator together. The type information has static
// lifetime, so its address can be kept.
template <class T> TvxRequestItemClass KindOf(const char* name) {
  return {name, &typeid(T), [](TvxHttpRequestItemList* list) { return std::make_unique<T>(list); }};
}

TItemClassRegistry& ItemClassRegistry() {
  // Local to the function, so the registry exists whichever start-up code asks for it first.
  static TItemClassRegistry registry;
  static std::once_flag once;
  // The built-in kinds are added once, and other threads wait here until that is done. No caller
  // has the registry before then, so the lock is not needed for the filling.
  std::call_once(once, [] {
    for (TvxRequestItemClass kind : {KindOf<TvxBinaryRequestItem>("TvxBinaryRequestItem"),
                                     KindOf<TvxTextRequestItem>("TvxTextRequestItem"),
                                     KindOf<TvxSubmitFileRequestItem>("TvxSubmitFileRequestItem"),
                                     KindOf<TvxFormFieldRequestItem>("TvxFormFieldRequestItem")}) {
      // Has to come before the next line, which moves kind away.
      RegisterClass(TPersistentClass{kind.Name, kind.Type, {}});
      registry.Classes.push_back(std::make_unique<TvxRequestItemClass>(std::move(kind)));
    }
  });
  return registry;
}

// The kinds exist from start-up on, so stored components can name them at once.
[[maybe_unused]] const bool ItemKindsRegistered = (ItemClassRegistry(), true);

} // namespace

void RegisterRequestItemClass(const TvxRequestItemClass& itemClass) {
  TItemClassRegistry& registry = ItemClassRegistry();
  {
    std::lock_guard<std::mutex> guard(registry.Lock);
    // Names match without regard to case. A kind registered under a known name overwrites the
    // entry in place, so pointers handed out earlier see the new kind.
    auto same = std::find_if(registry.Classes.begin(), registry.Classes.end(),
                             [&](const auto& entry) { return SameText(entry->Name, itemClass.Name); });
    if (same != registry.Classes.end())
      **same = itemClass;
    else
      registry.Classes.push_back(std::make_unique<TvxRequestItemClass>(itemClass));
  }
  // Loading looks a name up in both registries, so a kind must be entered in both. The lock is
  // already released here.
  RegisterClass(TPersistentClass{itemClass.Name, itemClass.Type, {}});
}

// Returns copies, so the caller can walk the result without holding the lock.
std::vector<TvxRequestItemClass> RequestItemClasses() {
  TItemClassRegistry& registry = ItemClassRegistry();
  std::lock_guard<std::mutex> guard(registry.Lock);
  std::vector<TvxRequestItemClass> result;
  for (const auto& entry : registry.Classes)
    result.push_back(*entry);
  return result;
}

// The pointer outlives the lock because entries are not removed. An unknown name gives null.
const TvxRequestItemClass* FindRequestItemClass(const std::string& name) {
  TItemClassRegistry& registry = ItemClassRegistry();
  std::lock_guard<std::mutex> guard(registry.Lock);
  for (const auto& entry : registry.Classes)
    if (SameText(entry->Name, name)) return entry.get();
  return nullptr;
}

const TvxRequestItemClass* RequestItemClassOf(const TvxHttpRequestItem& item) {
  TItemClassRegistry& registry = ItemClassRegistry();
  std::lock_guard<std::mutex> guard(registry.Lock);
  for (const auto& entry : registry.Classes)
    if (entry->Type && *entry->Type == typeid(item)) return entry.get();
  return nullptr;
}

// A double quote would close the quoted parameter and a line break would end the header line, so
// a"b is written as a%22b.
std::string EscapePartHeaderName(const std::string& name) {
  return PercentEscape(name, "\"\r\n");
}

// ---- TvxHttpRequestItem -------------------------------------------------------------------

TvxHttpRequestItem::TvxHttpRequestItem(TvxHttpRequestItemList* list) : FList(list) {}

TPersistent* TvxHttpRequestItem::GetOwner() const {
  return FList;
}

// Answers for items in a temporary list as well, so they can use the request's character set while
// being copied or loaded. ChangeTarget decides whether the request is told of changes.
TvxHttpRequest* TvxHttpRequestItem::GetRequest() const {
  return FList ? FList->Request() : nullptr;
}

std::string TvxHttpRequestItem::GetCharSet() const {
  const TvxHttpRequest* request = GetRequest();
  return request ? request->Header().CharSet() : std::string();
}

void TvxHttpRequestItem::Assign(const TPersistent* source) {
  const auto* other = dynamic_cast<const TvxHttpRequestItem*>(source);
  // Foreign and null sources go to the base class. Derived classes copy their own fields first and
  // leave this decision to the call at their end.
  if (!other) return TPersistent::Assign(source);
  SetAutoEncode(other->FAutoEncode);
}

void TvxHttpRequestItem::SetAutoEncode(bool value) {
  if (value == FAutoEncode) return;
  FAutoEncode = value;
  ItemChanged();
}

TvxHttpRequest* TvxHttpRequestItem::ChangeTarget() const {
  return FList ? FList->ChangeTarget() : nullptr;
}

void TvxHttpRequestItem::ItemChanged() {
  ResetSize();
  // Opening and closing an update at once is the notification: the closing calls Changed, which
  // stays silent if an outer update is open. With no target just the size is dropped.
  TRequestUpdate update(ChangeTarget());
}

void TvxHttpRequestItem::SetText(std::string& field, const std::string& value) {
  if (field == value) return;
  field = value;
  ItemChanged();
}

int64_t TvxHttpRequestItem::GetDataSize() {
  // A size of 0 or less counts as not measured, so an item with an empty stream is measured again
  // at each call.
  if (FDataSize <= 0) {
    const std::unique_ptr<TStream> stream = CreateDataStream();
    FDataSize = StreamSize(*stream);
    // Tells Changed that there are sizes to drop. Without the flag an old size would survive, for
    // example, a change of character set.
    if (TvxHttpRequest* request = GetRequest()) request->FItemSizesKept = true;
  }
  return FDataSize;
}

std::string TvxHttpRequestItem::EncodeValue(const std::string& text) const {
  return FAutoEncode ? EncodeFormField(text, GetCharSet()) : text;
}

// For kinds that take nothing from a part header; the file item overrides it.
void TvxHttpRequestItem::AssignPartHeader(const TvxHeaderFieldList&) {}

// Derived classes call this first and then read their own values. The order must mirror WriteData,
// since the values are stored without names.
void TvxHttpRequestItem::ReadData(TValueReader& reader) {
  SetAutoEncode(reader.ReadBoolean());
}

void TvxHttpRequestItem::WriteData(TValueWriter& writer) const {
  writer.WriteBoolean(FAutoEncode);
}

std::string TvxHttpRequestItem::EncodeFormField(const std::string& text, const std::string& charSet) {
  return TvxFormFieldEncoder::EncodeFormField(text, charSet);
}

std::string TvxHttpRequestItem::DecodeFormField(const std::string& text, const std::string& charSet) {
  return TvxFormFieldEncoder::DecodeFormField(text, charSet);
}

// Null when there is no request or no handler supplies a stream, and each caller has its own
// fallback. The handler can be asked more than once for the same item: for measuring it and for
// building the body.
std::unique_ptr<TStream> TvxHttpRequestItem::LoadData() {
  std::unique_ptr<TStream> data;
  if (TvxHttpRequest* request = GetRequest()) request->DoLoadData(this, data);
  return data;
}

// The size of an item is that of these encoded bytes, which can differ from the number of
// characters.
std::unique_ptr<TStream> TvxHttpRequestItem::TextStream(const std::string& text) const {
  return BytesStream(TvxTranslator::GetBytes(text, GetCharSet()));
}

void TvxHttpRequestItem::SaveReceivedData(const uint8_t* buffer, int32_t index, int32_t count) {
  // Checked before the request is looked up, so a bad index raises even for an item without one.
  CheckReceivedRange(buffer, index, count);
  TvxHttpRequest* request = GetRequest();
  if (!request) return;
  // The stream is asked for at the first block and stays with the request, so later blocks are
  // appended to it. If no handler gives one, the bytes are dropped.
  if (!request->FSaveStream) request->DoSaveData(this, request->FSaveStream);
  if (request->FSaveStream && count > 0) request->FSaveStream->WriteBuffer(buffer + index, count);
}

void TvxHttpRequestItem::NotifySavedData() {
  TvxHttpRequest* request = GetRequest();
  if (!request || !request->FSaveStream) return;
  // Writing left the position at the end; the handler should read the data from its start. The
  // request keeps the stream, and the handler gets a plain pointer.
  request->FSaveStream->SetPosition(0);
  request->DoDataAdded(this, request->FSaveStream.get());
}

// ---- TvxBinaryRequestItem -----------------------------------------------------------------

std::unique_ptr<TStream> TvxBinaryRequestItem::CreateDataStream() {
  std::unique_ptr<TStream> data = LoadData();
  // Callers use the result without a null check, so missing data becomes an empty stream.
  if (!data) data = std::make_unique<TvxNonPersistentStream>();
  // A handler may hand over a stream that stands at its end, for instance one it has just written.
  data->SetPosition(0);
  return data;
}

void TvxBinaryRequestItem::AddData(const uint8_t* buffer, int32_t index, int32_t count) {
  SaveReceivedData(buffer, index, count);
}

void TvxBinaryRequestItem::NotifyDataAdded() {
  NotifySavedData();
}

// ---- TvxTextRequestItem -------------------------------------------------------------------

void TvxTextRequestItem::Assign(const TPersistent* source) {
  // Opened first, so that changes to the text and to the encoding flag give one notification.
  TRequestUpdate update(ChangeTarget());
  if (const auto* other = dynamic_cast<const TvxTextRequestItem*>(source)) SetText(other->FText);
  TvxHttpRequestItem::Assign(source);
}

std::unique_ptr<TStream> TvxTextRequestItem::CreateDataStream() {
  return TextStream(FText);
}

void TvxTextRequestItem::AddData(const uint8_t* buffer, int32_t index, int32_t count) {
  // Each block is appended to the text received so far and counts as a change of the item.
  SetText(FText + ReceivedText(buffer, index, count, GetCharSet()));
}

void TvxTextRequestItem::NotifyDataAdded() {
  // The handler gets a stream made for this call, which is freed on return, so it must not keep
  // the pointer.
  const std::unique_ptr<TStream> data = CreateDataStream();
  if (TvxHttpRequest* request = GetRequest()) request->DoDataAdded(this, data.get());
}

void TvxTextRequestItem::ReadData(TValueReader& reader) {
  TRequestUpdate update(ChangeTarget());
  TvxHttpRequestItem::ReadData(reader);
  SetText(reader.ReadString());
}

void TvxTextRequestItem::WriteData(TValueWriter& writer) const {
  TvxHttpRequestItem::WriteData(writer);
  writer.WriteString(FText);
}

// ---- TvxFormFieldRequestItem --------------------------------------------------------------

void TvxFormFieldRequestItem::Assign(const TPersistent* source) {
  TRequestUpdate update(ChangeTarget());
  if (const auto* other = dynamic_cast<const TvxFormFieldRequestItem*>(source)) {
    SetFieldName(other->FFieldName);
    SetFieldValue(other->FFieldValue);
  }
  TvxHttpRequestItem::Assign(source);
}

// The form depends on the request's content type. For the field a with the value 1, multipart
// gives the line with name="a", an empty line and then 1; a URL-encoded form gives a=1.
std::unique_ptr<TStream> TvxFormFieldRequestItem::CreateDataStream() {
  const TvxHttpRequest* request = GetRequest();
  if (request && request->IsMultipart())
    return TextStream("Content-Disposition: form-data; name=\"" + EscapePartHeaderName(FFieldName) + "\"" +
                      CRLF + CRLF + FFieldValue);
  // EncodeValue is used in this form alone, because '&' and '=' separate fields here, while a
  // multipart body separates them by the boundary.
  if (request && request->IsUrlEncoded())
    return TextStream(EncodeValue(FFieldName) + "=" + EncodeValue(FFieldValue));
  // Outside the two form types a field has no representation and adds no bytes to the body.
  return TextStream("");
}

void TvxFormFieldRequestItem::AddData(const uint8_t* buffer, int32_t index, int32_t count) {
  SetFieldValue(FFieldValue + ReceivedText(buffer, index, count, GetCharSet()));
}

void TvxFormFieldRequestItem::NotifyDataAdded() {
  // Just the value is handed over, not the name or part header that CreateDataStream would put
  // around it.
  const std::unique_ptr<TStream> data = TextStream(FFieldValue);
  if (TvxHttpRequest* request = GetRequest()) request->DoDataAdded(this, data.get());
}

void TvxFormFieldRequestItem::ReadData(TValueReader& reader) {
  TRequestUpdate update(ChangeTarget());
  TvxHttpRequestItem::ReadData(reader);
  SetFieldName(reader.ReadString());
  SetFieldValue(reader.ReadString());
}

void TvxFormFieldRequestItem::WriteData(TValueWriter& writer) const {
  TvxHttpRequestItem::WriteData(writer);
  writer.WriteString(FFieldName);
  writer.WriteString(FFieldValue);
}

// ---- TvxSubmitFileRequestItem -------------------------------------------------------------

TvxSubmitFileRequestItem::TvxSubmitFileRequestItem(TvxHttpRequestItemList* list)
    : TvxHttpRequestItem(list), FContentType(DefaultFileContentType) {}

void TvxSubmitFileRequestItem::Assign(const TPersistent* source) {
  TRequestUpdate update(ChangeTarget());
  if (const auto* other = dynamic_cast<const TvxSubmitFileRequestItem*>(source)) {
    SetFieldName(other->FFieldName);
    SetFileName(other->FFileName);
    SetContentType(other->FContentType);
  }
  TvxHttpRequestItem::Assign(source);
}

// Ends with an empty line, after which the file data follows directly. Only the last component of
// the path is sent, so local directory names stay out of the request.
std::string TvxSubmitFileRequestItem::PartHeader() const {
  return "Content-Disposition: form-data; name=\"" + EscapePartHeaderName(FFieldName) + "\"; filename=\"" +
         EscapePartHeaderName(LastPathComponent(FFileName)) + "\"" + CRLF +
         "Content-Type: " + KeepOnLine(FContentType) + CRLF + CRLF;
}

std::unique_ptr<TStream> TvxSubmitFileRequestItem::CreateDataStream() {
  const TvxHttpRequest* request = GetRequest();
  // Adding a file to the request makes its type multipart, so this case needs an item without a
  // request or a content type set by hand.
  if (!request || !request->IsMultipart()) return std::make_unique<TvxNonPersistentStream>();
  auto part = std::make_unique<TvxMultiStream>();
  part->AddStream(std::make_unique<TStringStream>(PartHeader()));
  std::unique_ptr<TStream> data = LoadData();
  // Data from a handler takes precedence. The file is opened when its stream is needed, not when
  // the item is added, so it may be created in between.
  if (!data) data = std::make_unique<TFileStream>(FFileName, fmOpenRead | fmShareDenyNone);
  part->AddStream(std::move(data));
  part->SetPosition(0);
  return part;
}

void TvxSubmitFileRequestItem::AddData(const uint8_t* buffer, int32_t index, int32_t count) {
  SaveReceivedData(buffer, index, count);
}

void TvxSubmitFileRequestItem::NotifyDataAdded() {
  NotifySavedData();
}

void TvxSubmitFileRequestItem::AssignPartHeader(const TvxHeaderFieldList& partHeader) {
  TRequestUpdate update(ChangeTarget());
  // Replaces the default type set by the constructor. The file name is not taken here:
  // CreateItemFromPartHeader passes it on when it creates the item.
  SetContentType(partHeader.GetFieldValue("Content-Type"));
  SetFieldName(partHeader.GetItemValue(partHeader.GetFieldValue("Content-Disposition"), "name"));
}

void TvxSubmitFileRequestItem::ReadData(TValueReader& reader) {
  TRequestUpdate update(ChangeTarget());
  TvxHttpRequestItem::ReadData(reader);
  SetFieldName(reader.ReadString());
  SetFileName(reader.ReadString());
  SetContentType(reader.ReadString());
}

void TvxSubmitFileRequestItem::WriteData(TValueWriter& writer) const {
  TvxHttpRequestItem::WriteData(writer);
  writer.WriteString(FFieldName);
  writer.WriteString(FFileName);
  writer.WriteString(FContentType);
}

// ---- TvxHttpRequestItemList ---------------------------------------------------------------

TvxHttpRequestItemList::TvxHttpRequestItemList(TvxHttpRequest* request) : FRequest(request) {}

TvxHttpRequestItemList::~TvxHttpRequestItemList() = default;

TPersistent* TvxHttpRequestItemList::GetOwner() const {
  return FRequest;
}

TvxHttpRequestItem* TvxHttpRequestItemList::Items(int index) const {
  if (index < 0 || index >= Count())
    throw EListError("List index out of bounds (" + std::to_string(index) + ")");
  return FItems[static_cast<size_t>(index)].get();
}

bool TvxHttpRequestItemList::IsRequestList() const {
  // Temporary lists name the same request, so the pointer alone is not enough; the list must be
  // the one the request holds.
  return FRequest && &FRequest->Items() == this;
}

TvxHttpRequest* TvxHttpRequestItemList::ChangeTarget() const {
  return IsRequestList() ? FRequest : nullptr;
}

namespace {

bool IsFileItem(const TvxHttpRequestItem& item) {
  return dynamic_cast<const TvxSubmitFileRequestItem*>(&item) != nullptr;
}

// Text, binary and additionally registered kinds that derive from neither form class are plain.
// One of them without a file rules out a form content type.
bool IsPlainItem(const TvxHttpRequestItem& item) {
  return !IsFileItem(item) && dynamic_cast<const TvxFormFieldRequestItem*>(&item) == nullptr;
}

} // namespace

// A full recount for operations that replace many items; AddItem just adjusts the counts by one.
void TvxHttpRequestItemList::CountKinds() {
  FFileItems = 0;
  FPlainItems = 0;
  for (const auto& item : FItems) {
    FFileItems += IsFileItem(*item) ? 1 : 0;
    FPlainItems += IsPlainItem(*item) ? 1 : 0;
  }
}

TvxHttpRequestItem* TvxHttpRequestItemList::AddItem(std::unique_ptr<TvxHttpRequestItem> item) {
  // Stays open until after the content type is set, so an added item and the type that follows
  // from it give one notification.
  TRequestUpdate update(ChangeTarget());
  // The creator may have been given another list or none, so the owner is set here.
  item->FList = this;
  // Counted before the move below, which leaves item empty.
  FFileItems += IsFileItem(*item) ? 1 : 0;
  FPlainItems += IsPlainItem(*item) ? 1 : 0;
  FItems.push_back(std::move(item));
  // A list being read for the request is not the request's yet: its content type follows only
  // the list it holds.
  if (IsRequestList()) FRequest->UpdateContentType();
  // The list owns the item. The pointer is valid until the list is cleared or its items are
  // replaced and destroyed.
  return FItems.back().get();
}

TvxHttpRequestItem* TvxHttpRequestItemList::Add(const TvxRequestItemClass& itemClass) {
  return AddItem(itemClass.Create(this));
}

void TvxHttpRequestItemList::Clear() {
  TRequestUpdate update(ChangeTarget());
  FItems.clear();
  // Must precede UpdateContentType, which chooses by these counts. For an empty list the type
  // becomes empty.
  CountKinds();
  if (IsRequestList()) FRequest->UpdateContentType();
}

void TvxHttpRequestItemList::Assign(const TPersistent* source) {
  const auto* other = dynamic_cast<const TvxHttpRequestItemList*>(source);
  if (!other) return TPersistent::Assign(source);
  if (other == this) return;
  // Copied aside first: a source item of an unknown kind fails the copy and leaves this list whole.
  TvxHttpRequestItemList copy(FRequest);
  for (const auto& item : other->FItems) {
    const TvxRequestItemClass* kind = RequestItemClassOf(*item);
    if (!kind) throw EAssignError("Cannot assign a " + item->ClassName() + " to a " + ClassName());
    // The copy belongs to the temporary list, so filling it does not notify the request.
    copy.Add(*kind)->Assign(item.get());
  }
  TakeItems(copy);
}

void TvxHttpRequestItemList::TakeItems(TvxHttpRequestItemList& other) {
  TRequestUpdate update(ChangeTarget());
  // The items keep their addresses and only change lists, so both sides need new owner pointers.
  // The former items go to other and die with it.
  FItems.swap(other.FItems);
  for (auto& item : FItems)
    item->FList = this;
  for (auto& item : other.FItems)
    item->FList = &other;
  CountKinds();
  other.CountKinds();
  if (IsRequestList()) FRequest->UpdateContentType();
}

void TvxHttpRequestItemList::ReadItems(TValueReader& reader) {
  // Items are read into a side list, so an unknown name or a read error leaves the present items
  // as they were.
  TvxHttpRequestItemList loaded(FRequest);
  while (!reader.EndOfList()) {
    const std::string name = reader.ReadString();
    // Both registries must know the name.
    const TvxRequestItemClass* kind = GetClass(name) ? FindRequestItemClass(name) : nullptr;
    if (!kind) throw EClassNotFound("Class " + name + " not found");
    // Added before its data is read, so that the item already has its list and request while it
    // reads.
    TvxHttpRequestItem* item = loaded.Add(*kind);
    item->ReadData(reader);
  }
  TakeItems(loaded);
}

void TvxHttpRequestItemList::WriteItems(TValueWriter& writer) const {
  for (const auto& item : FItems) {
    // The name comes first because ReadItems has to create the item before it can read its data.
    writer.WriteString(item->ClassName());
    item->WriteData(writer);
  }
}

// ---- TvxHttpRequest -----------------------------------------------------------------------

TvxHttpRequest::TvxHttpRequest(TComponent* owner)
    : TComponent(owner), FItems(std::make_unique<TvxHttpRequestItemList>(this)),
      FHeaderSource(std::make_unique<TStringList>()) {
  FHeader = CreateHeader();
  // Any header change, such as a new character set, is a change of the request and makes the built
  // header lines and kept sizes stale.
  FHeader->OnChange = [this](TvxHttpEntityHeader*) { Changed(); };
}

TvxHttpRequest::~TvxHttpRequest() {
  // From here on Changed returns at once, so taking the parts down raises no OnChanged.
  Destroying();
  FHeader->OnChange = nullptr;
  FSaveStream.reset();
  FHeader.reset();
  FItems.reset();
  FHeaderSource.reset();
}

std::unique_ptr<TvxHttpRequestHeader> TvxHttpRequest::CreateHeader() {
  return std::make_unique<TvxHttpRequestHeader>();
}

void TvxHttpRequest::Assign(const TPersistent* source) {
  const auto* other = dynamic_cast<const TvxHttpRequest*>(source);
  if (!other) return TComponent::Assign(source);
  if (other == this) return;
  // Items first: their copy fails whole or not at all, and the header's copy overwrites every
  // header property, so nothing is left half copied.
  TRequestUpdate update(this);
  FItems->Assign(other->FItems.get());
  // Copying the items set the content type from their kinds; the header's copy then puts in the
  // type of the source, even one chosen by hand.
  FHeader->Assign(other->FHeader.get());
}

void TvxHttpRequest::DefineProperties(TFiler& filer) {
  TComponent::DefineProperties(filer);
  // Written even when empty: reading a stored empty list must empty the list it is read into.
  filer.DefineData(
      "Items", [this](TValueReader& reader) { FItems->ReadItems(reader); },
      [this](TValueWriter& writer) { FItems->WriteItems(writer); }, true);
  filer.Object("Header", *FHeader);
  filer.Integer(
      "BatchSize", [this] { return FBatchSize; }, [this](int32_t value) { SetBatchSize(value); });
}

void TvxHttpRequest::Loaded() {
  // Comes first because Changed does nothing but set its flag while csLoading is on.
  TComponent::Loaded();
  // What was read while loading made no change handling of its own.
  if (std::exchange(FChangedWhileLoading, false)) Changed();
}

void TvxHttpRequest::SetHeader(const TvxHttpRequestHeader& value) {
  // Without the flag Changed would drop the boundary that value brought along.
  const TFlagScope self(FSelfUpdate);
  FHeader->Assign(&value);
}

TvxBinaryRequestItem* TvxHttpRequest::AddBinaryData() {
  // The new item and the values set below reach the handler as one change; the other Add methods
  // do the same.
  TRequestUpdate update(this);
  return FItems->Add<TvxBinaryRequestItem>();
}

TvxFormFieldRequestItem* TvxHttpRequest::AddFormField(const std::string& name, const std::string& value) {
  TRequestUpdate update(this);
  auto* item = FItems->Add<TvxFormFieldRequestItem>();
  item->SetFieldName(name);
  item->SetFieldValue(value);
  return item;
}

TvxSubmitFileRequestItem* TvxHttpRequest::AddSubmitFile(const std::string& fieldName,
                                                        const std::string& fileName) {
  TRequestUpdate update(this);
  auto* item = FItems->Add<TvxSubmitFileRequestItem>();
  item->SetFileName(fileName);
  item->SetFieldName(fieldName);
  return item;
}

TvxTextRequestItem* TvxHttpRequest::AddText(const std::string& text) {
  TRequestUpdate update(this);
  auto* item = FItems->Add<TvxTextRequestItem>();
  item->SetText(text);
  return item;
}

void TvxHttpRequest::Clear() {
  TRequestUpdate update(this);
  // A copy, not a reference, since InternalClear empties the very field it comes from.
  const std::string charSet = FHeader->CharSet();
  InternalClear();
  FHeader->SetCharSet(charSet);
}

void TvxHttpRequest::InternalClear() {
  TRequestUpdate update(this);
  FItems->Clear();
  FHeader->Clear();
}

void TvxHttpRequest::BeginUpdate() {
  ++FUpdateCount;
}

void TvxHttpRequest::EndUpdate() {
  if (FUpdateCount <= 0) return;
  // Lowered before the notification: Changed returns while the count is above 0, and the count
  // stays right if a handler raises.
  --FUpdateCount;
  Changed();
}

void TvxHttpRequest::Changed() {
  // Noted so that Loaded can make up for it with one call.
  if (HasState(csLoading)) FChangedWhileLoading = true;
  if (HasState(csDestroying) || HasState(csLoading) || HasState(csDesigning) || FUpdateCount > 0) return;
  // Dropping the boundary changes the header, whose notification comes straight back here.
  if (FDroppingBoundary) return;
  // A change from outside drops the boundary, and the next build makes a new one. The request's
  // own edits keep it, because the header and the body must name the same boundary.
  if (!FSelfUpdate) {
    const TFlagScope dropping(FDroppingBoundary);
    FHeader->SetBoundary("");
  }
  FHeaderSource->Clear();
  // The items are walked only if a size was kept since the last change, so adding many items in a
  // row does not reset all of them each time.
  if (std::exchange(FItemSizesKept, false))
    for (int i = 0; i < FItems->Count(); ++i)
      FItems->Items(i)->ResetSize();
  // Last, so that the handler finds the stale header lines and sizes already gone.
  DoChanged();
}

// One file makes the request multipart whatever else is in it. Two form fields alone give a
// URL-encoded form; two fields and a text give no type, and neither does an empty list.
std::string TvxHttpRequest::GetContentType() const {
  if (FItems->FileItemCount() > 0) return MultipartFormData;
  return FItems->Count() > 0 && FItems->PlainItemCount() == 0 ? UrlEncodedForm : "";
}

void TvxHttpRequest::UpdateContentType() {
  // While loading, the type comes from the stored header. Otherwise each change of the list
  // overwrites the type, including one set by hand.
  if (HasState(csLoading) || FSelfUpdate || !FHeader) return;
  FHeader->SetContentType(GetContentType());
}

bool TvxHttpRequest::IsMultipart() const {
  // Any multipart type counts, such as multipart/mixed, not just form data.
  return LowerCase(FHeader->ContentType()).find("multipart/") != std::string::npos;
}

bool TvxHttpRequest::IsUrlEncoded() const {
  return SameText(FHeader->ContentType(), UrlEncodedForm);
}

// Gives 27 dashes and 12 hex digits from the clock: 7 March, 14:05:09.250 ends in 03070E0509FA.
// Milliseconds from 256 up need three digits, and the cut to 12 drops the third. The length is
// thus always 39, which BoundaryForSize relies on.
std::string TvxHttpRequest::GenerateBoundary() {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, msec = 0;
  const TvxDateTime now = Now();
  DecodeDate(now, year, month, day);
  DecodeTime(now, hour, minute, second, msec);
  std::string stamp;
  for (const int part : {month, day, hour, minute, second, msec})
    stamp += IntToHex(static_cast<uint64_t>(part), 2);
  return std::string(27, '-') + stamp.substr(0, 12);
}

void TvxHttpRequest::UpdateBoundary() {
  if (!IsMultipart()) return FHeader->SetBoundary("");
  // A boundary already there is kept, so the header and a body built later agree.
  if (FHeader->Boundary().empty()) FHeader->SetBoundary(GenerateBoundary());
}

// Asking for the size must not change the header, so a missing boundary is made up and not stored;
// only its length counts.
std::string TvxHttpRequest::BoundaryForSize() const {
  return FHeader->Boundary().empty() ? GenerateBoundary() : FHeader->Boundary();
}

int64_t TvxHttpRequest::GetRequestSize() {
  const int count = FItems->Count();
  int64_t size = 0;
  for (int i = 0; i < count; ++i)
    size += FItems->Items(i)->GetDataSize();
  // Must match GetRequestStream byte for byte. Parts of 10 and 20 bytes with a boundary of 39 give
  // 30 for the data, 2 * 43 for the delimiters, 2 between the parts and 47 for the end: 165.
  if (IsMultipart()) {
    const auto delimiter = static_cast<int64_t>(BoundaryForSize().size()) + 4; // "--" B CR LF
    const int64_t parts = count; // counted in 64 bits, as the size is
    // A delimiter before each part, CR LF between parts, then CR LF "--" B "--" CR LF.
    size += parts * delimiter + std::max<int64_t>(parts - 1, 0) * 2 + delimiter + 4;
  } else if (IsUrlEncoded()) {
    // One '&' between neighbours: three fields need two, and an empty list must not give -1.
    size += std::max(count - 1, 0);
  }
  return size;
}

void TvxHttpRequest::UpdateHeader() {
  UpdateBoundary();
  const std::string length = IntToStr(GetRequestSize());
  // An empty body leaves Content-Length empty instead of "0".
  FHeader->SetContentLength(length == "0" ? "" : length);
}

const TStringList& TvxHttpRequest::HeaderSource() {
  // The lines are kept until Changed empties them, so repeated calls neither measure nor build
  // again.
  if (!FHeaderSource->Empty()) return *FHeaderSource;
  {
    // Setting the boundary or the length runs Changed. The flag stops it from dropping the
    // boundary just made.
    const TFlagScope self(FSelfUpdate);
    UpdateHeader();
  }
  // After the scope above, because the header edits in it empty this list through Changed.
  // Starting from an empty list also keeps the extra lines from being added twice.
  FHeader->BuildHeader(*FHeaderSource);
  return *FHeaderSource;
}

std::unique_ptr<TvxMultiStream> TvxHttpRequest::GetRequestStream() {
  {
    const TFlagScope self(FSelfUpdate);
    UpdateBoundary();
  }
  auto body = std::make_unique<TvxMultiStream>();
  const bool multipart = IsMultipart();
  const bool urlEncoded = IsUrlEncoded();
  // A copy: CreateDataStream may run a handler that changes the header, and the delimiters of one
  // body must all be the same.
  const std::string boundary = FHeader->Boundary();
  for (int i = 0; i < FItems->Count(); ++i) {
    // The line break in front of a delimiter belongs to the delimiter, not to the data before it,
    // and the first one has none.
    if (multipart)
      body->AddStream(std::make_unique<TStringStream>((i > 0 ? CRLF : "") + ("--" + boundary) + CRLF));
    else if (urlEncoded && i > 0)
      body->AddStream(std::make_unique<TStringStream>("&"));
    TvxHttpRequestItem* item = FItems->Items(i);
    std::unique_ptr<TStream> data = item->CreateDataStream();
    // The stream is at hand, so its size is kept, and a later GetDataSize need not load the data
    // again.
    item->FDataSize = StreamSize(*data);
    body->AddStream(std::move(data));
  }
  FItemSizesKept = FItemSizesKept || FItems->Count() > 0;
  // Written even without items, and GetRequestSize counts it in that case too.
  if (multipart) body->AddStream(std::make_unique<TStringStream>(CRLF + ("--" + boundary) + "--" + CRLF));
  body->SetPosition(0);
  return body;
}

// ---- Receiving direction ------------------------------------------------------------------

TvxHttpRequestItem* TvxHttpRequest::CreateItemFromPartHeader(const TvxHeaderFieldList& partHeader) {
  const std::string disposition = partHeader.GetFieldValue("Content-Disposition");
  // A part that is not form data becomes text or binary by its content type: application/json
  // gives a text item, application/octet-stream a binary one.
  if (LowerCase(partHeader.GetItemValue(disposition, "")) != "form-data") {
    const std::string type = partHeader.GetFieldValue("Content-Type");
    for (const char* textual : {"json", "text", "html", "xml"})
      if (type.find(textual) != std::string::npos) return AddText("");
    return AddBinaryData();
  }
  const std::string name = partHeader.GetItemValue(disposition, "name");
  const std::string fileName = partHeader.GetItemValue(disposition, "filename");
  // A missing or empty file name makes the part an ordinary form field.
  if (!fileName.empty()) return AddSubmitFile(name, fileName);
  return AddFormField(name, "");
}

void TvxHttpRequest::ParseSimpleBody(TStream& stream) {
  // The whole body is gathered before decoding, since a block could end in the middle of a
  // multi-byte character. The header must be filled beforehand, because its character set and type
  // decide what follows.
  std::string bytes;
  char block[65536];
  for (int32_t got; (got = stream.Read(block, sizeof block)) > 0;)
    bytes.append(block, static_cast<size_t>(got));
  const std::string text =
      TvxTranslator::GetString(TvxByteArray(bytes.begin(), bytes.end()), FHeader->CharSet());
  if (IsUrlEncoded()) return ParseUrlEncoded(text);
  AddText(text)->NotifyDataAdded();
}

void TvxHttpRequest::ParseUrlEncoded(const std::string& text) {
  size_t start = 0;
  // For "a=1&b=2" the loop takes "a=1" and moves start to 4; the rest, "b=2", is added after it. A
  // trailing '&' adds no field.
  for (size_t amp = text.find('&'); amp != std::string::npos; amp = text.find('&', start)) {
    AddFormFieldText(text.substr(start, amp - start));
    start = amp + 1;
  }
  if (start < text.size()) AddFormFieldText(text.substr(start));
}

void TvxHttpRequest::AddFormFieldText(const std::string& piece) {
  const size_t equals = piece.find('=');
  // Without '=' the whole piece is the name and the value is empty. The first '=' splits, so
  // "a=b=c" gives the value "b=c". Trimming comes before decoding, so encoded blanks are kept.
  const std::string name = Trim(piece.substr(0, equals));
  const std::string value = equals == std::string::npos ? std::string() : Trim(piece.substr(equals + 1));
  const std::string charSet = FHeader->CharSet();
  AddFormField(TvxHttpRequestItem::DecodeFormField(name, charSet),
               TvxHttpRequestItem::DecodeFormField(value, charSet))
      ->NotifyDataAdded();
}

// ---- Events -------------------------------------------------------------------------------

void TvxHttpRequest::DoSaveData(TvxHttpRequestItem* item, std::unique_ptr<TStream>& data) {
  // The handler puts its stream into data and so gives it to the request; without a handler data
  // stays as it was.
  if (OnSaveData) OnSaveData(this, item, data);
}

void TvxHttpRequest::DoLoadData(TvxHttpRequestItem* item, std::unique_ptr<TStream>& data) {
  if (OnLoadData) OnLoadData(this, item, data);
}

void TvxHttpRequest::DoDataAdded(TvxHttpRequestItem* item, TStream* data) {
  // The stream is lent for the duration of the call and stays with the caller.
  if (OnDataAdded) OnDataAdded(this, item, data);
}

void TvxHttpRequest::DoGetHtmlForm(TvxHtmlParser* parser, TvxHtmlForm*& form) {
  if (OnGetHtmlForm) OnGetHtmlForm(this, parser, form);
}

void TvxHttpRequest::DoChanged() {
  if (OnChanged) OnChanged(this);
}

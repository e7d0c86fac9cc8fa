/*
 * Keeps HTTP header fields as string properties and converts them to and from header lines.
 * ParseHeader clears the header, lets ParseFields at each class level pick its fields out of a
 * field list, and files the fields with unregistered names as extra lines. BuildHeader goes the
 * other way: a derived class writes its own fields, then the shared ones, and the extra lines come
 * last. The names in RegisterFields must match those ParseFields reads, or a field would land in a
 * property and in the extra lines. Setters report through Changed, which stays silent while an
 * update is open.
 */
#include "http/vxHttpHeader.h"

#include "base/vxPropStream.h"

namespace {

// The values of every field of that name, in line order.
void CollectFieldValues(const TvxHeaderFieldList& fields, const std::string& name, TStringList& values) {
  // FieldNameLower gives names in lower case, so lowering the wanted name once makes the
  // comparison ignore case.
  const std::string lower = LowerCase(name);
  // The clearing and the additions form one update of the list, because a watched list passes its
  // changes on to the header that owns it.
  InUpdate(values, [&] {
    values.Clear();
    for (int i = 0; i < fields.FieldCount(); ++i)
      if (fields.FieldNameLower(i) == lower) values.Add(fields.GetFieldValueAt(i));
  });
}

// Inserts lines at the header's end in one go: the same as adding them one by one, without
// re-reading the whole header after each line.
void AddLinesAtHeaderEnd(TvxHeaderFieldList& fields, const TStringList& lines) {
  // With nothing inserted the field list still matches its lines, so the re-read can be skipped.
  if (lines.Empty()) return;
  fields.InsertLines(fields.HeaderEnd(), lines);
  // The one re-read. BuildFields goes on adding fields to the same list afterwards, so the list
  // has to know the lines just inserted and where the header now ends.
  fields.Parse(fields.HeaderStart(), fields.Source());
}

// One field per non-empty value.
void AddFieldPerLine(TvxHeaderFieldList& fields, const std::string& name, const TStringList& values) {
  TStringList lines;
  // The values Negotiate, an empty string and Basic give two lines, not three, in the order of the
  // list.
  for (int i = 0; i < values.Count(); ++i)
    if (!values.Strings(i).empty()) lines.Add(TvxHeaderFieldList::BuildField(name, values.Strings(i)));
  AddLinesAtHeaderEnd(fields, lines);
}

// Authorization and Proxy-Authorization carry credentials (Basic is only Base64).
bool IsCredentialField(const std::string& line) {
  const size_t colon = line.find(':');
  // A line without a colon has no field name to judge by, so it counts as an ordinary line and is
  // kept.
  if (colon == std::string::npos) return false;
  // Trimming lets a name with blanks around it match too, as in "Authorization : Basic x".
  const std::string name = Trim(std::string_view(line).substr(0, colon));
  return SameText(name, "Authorization") || SameText(name, "Proxy-Authorization");
}

// A leading blank or tab means the line carries on the field above it. An empty line is not a
// continuation, so it ends a run of them.
bool IsContinuationLine(const std::string& line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

// The extra lines as they may be stored: a credential field, with its continuation lines, left
// out.
void CopyWithoutCredentials(const TStringList& lines, TStringList& stored) {
  // Remembers the verdict on the last field start. For "Authorization: Basic", " abc" and "X-A: 1"
  // the first line turns it on, the second leaves it on and the third turns it off, so just "X-A:
  // 1" is stored.
  bool dropping = false;
  for (int i = 0; i < lines.Count(); ++i) {
    const std::string& line = lines.Strings(i);
    // A continuation line has no name of its own and must not reset the verdict, or the tail of a
    // folded credential would be stored.
    if (!IsContinuationLine(line)) dropping = IsCredentialField(line);
    if (!dropping) stored.Add(line);
  }
}

} // namespace

// Declares a text property through its getter and setter.
#define VX_STREAM_TEXT(filer, Name)                                                                          \
  (filer).String(                                                                                            \
      #Name, [this] { return Name(); }, [this](const std::string& value) { Set##Name(value); })

// ---- TvxHttpEntityHeader -------------------------------------------------------------------

TvxHttpEntityHeader::TvxHttpEntityHeader() {
  // The order matters: registration adds to the known names and Clear empties the extra lines, so
  // both lists must exist first. No handler is attached yet, so nothing is reported.
  TvxHttpEntityHeader::CreateLists();
  TvxHttpEntityHeader::RegisterFields();
  TvxHttpEntityHeader::Clear();
}

TvxHttpEntityHeader::~TvxHttpEntityHeader() = default;

// Existing lists are kept, since the response constructor runs this a second time after the base
// constructor. New lists would lose the registered names and the change hook.
void TvxHttpEntityHeader::CreateLists() {
  // The known names are not watched: they describe the class, and registering one is no change of
  // the header's content.
  if (!FKnownFields) FKnownFields = std::make_unique<TStringList>();
  if (!FExtraFields) {
    FExtraFields = std::make_unique<TStringList>();
    WatchList(*FExtraFields);
  }
}

// The handler holds this header's address, so a list passed here must not outlive the header. The
// lists hooked here are members and go with it.
void TvxHttpEntityHeader::WatchList(TStringList& list) {
  list.OnChange = [this](TStringList*) { Changed(); };
}

// The shared names are registered again by each derived constructor, so a name already present is
// skipped.
void TvxHttpEntityHeader::RegisterField(const std::string& name) {
  if (FKnownFields->IndexOf(name) < 0) FKnownFields->Add(name);
}

// ParseHeader leaves a name listed here out of the extra lines. A name that is read into a
// property but missing here would be kept twice and written twice by BuildHeader.
void TvxHttpEntityHeader::RegisterFields() {
  for (const char* name : {"Cache-Control", "Connection", "Content-Encoding", "Content-Language",
                           "Content-Length", "Content-Type", "Content-Version", "Date", "Expires",
                           "Last-Modified", "Proxy-Connection", "Transfer-Encoding"})
    RegisterField(name);
}

// Updates nest: each BeginUpdate needs its own EndUpdate, and changes are reported when the
// outermost one closes.
void TvxHttpEntityHeader::BeginUpdate() {
  ++FUpdateCount;
}

void TvxHttpEntityHeader::EndUpdate() {
  // An EndUpdate without an open update is ignored, so the count cannot go below zero.
  if (FUpdateCount > 0) {
    --FUpdateCount;
    // Called at every level but passed on only once the count is back at 0. It does not look at
    // whether a value really changed, so closing an empty update still raises OnChange.
    Changed();
  }
}

void TvxHttpEntityHeader::Changed() {
  if (FUpdateCount == 0 && OnChange) OnChange(this);
}

// An equal value returns early and reports nothing. value is not read after Changed, so unlike in
// SetBoundary it may refer to a field that a handler alters.
void TvxHttpEntityHeader::SetText(std::string& field, const std::string& value) {
  if (field == value) return;
  field = value;
  Changed();
}

void TvxHttpEntityHeader::SetBoundary(const std::string& value) {
  if (FBoundary == value) return;
  // value may name a field a handler changes, so it is copied before the handler runs.
  // NOLINTNEXTLINE(performance-unnecessary-copy-initialization): the copy guards against that alias
  const std::string wanted = value;
  // Stored before the handler runs, so that the handler already sees the new boundary.
  FBoundary = wanted;
  Changed();
  // A handler may have replaced the boundary: the request that owns this header empties it on a
  // change. Setting "abc" stores "abc", the handler makes it "", and this line puts "abc" back
  // without a second notification.
  FBoundary = wanted;
}

void TvxHttpEntityHeader::Clear() {
  // One update around the lot, so that a dozen emptied fields give one OnChange. An override that
  // opens its own update around this call adds a level, and the outer one reports.
  InUpdate(*this, [this] {
    for (std::string* field : {&FCharSet, &FCacheControl, &FConnection, &FContentEncoding, &FContentLanguage,
                               &FContentLength, &FContentType, &FContentVersion, &FDate, &FExpires,
                               &FLastModified, &FProxyConnection, &FTransferEncoding})
      SetText(*field, "");
    SetBoundary("");
    // The known names stay, because they belong to the class and the next ParseHeader needs them.
    FExtraFields->Clear();
  });
}

// Goes through the setters, so the caller keeps an update open to get one notification. The known
// names are not copied: a response header filled from a request header keeps its own.
void TvxHttpEntityHeader::AssignEntity(const TvxHttpEntityHeader& source) {
  SetBoundary(source.Boundary());
  SetCharSet(source.CharSet());
  SetCacheControl(source.CacheControl());
  SetConnection(source.Connection());
  SetContentEncoding(source.ContentEncoding());
  SetContentLanguage(source.ContentLanguage());
  SetContentLength(source.ContentLength());
  SetContentType(source.ContentType());
  SetContentVersion(source.ContentVersion());
  SetDate(source.Date());
  SetExpires(source.Expires());
  SetLastModified(source.LastModified());
  SetProxyConnection(source.ProxyConnection());
  SetTransferEncoding(source.TransferEncoding());
  SetExtraFields(source.ExtraFields());
}

void TvxHttpEntityHeader::Assign(const TPersistent* source) {
  InUpdate(*this, [&] {
    // Any header kind is accepted here, which lets a request header take the shared fields of a
    // response header. A null source fails the cast and goes to the base class like a foreign
    // object.
    if (const auto* header = dynamic_cast<const TvxHttpEntityHeader*>(source)) {
      if (header != this) AssignEntity(*header);
    } else {
      TPersistent::Assign(source);
    }
  });
}

void TvxHttpEntityHeader::DefineProperties(TFiler& filer) {
  TPersistent::DefineProperties(filer);
  VX_STREAM_TEXT(filer, Boundary);
  VX_STREAM_TEXT(filer, CharSet);
  VX_STREAM_TEXT(filer, CacheControl);
  VX_STREAM_TEXT(filer, Connection);
  VX_STREAM_TEXT(filer, ContentEncoding);
  VX_STREAM_TEXT(filer, ContentLanguage);
  VX_STREAM_TEXT(filer, ContentLength);
  VX_STREAM_TEXT(filer, ContentType);
  VX_STREAM_TEXT(filer, ContentVersion);
  VX_STREAM_TEXT(filer, Date);
  VX_STREAM_TEXT(filer, Expires);
  VX_STREAM_TEXT(filer, LastModified);
  VX_STREAM_TEXT(filer, ProxyConnection);
  VX_STREAM_TEXT(filer, TransferEncoding);
  if (filer.Reading()) {
    // Reading fills the live list directly; the credential filter applies to writing alone.
    filer.StringList("ExtraFields", *FExtraFields);
  } else {
    // Credentials typed into the extra lines stay out of stored settings, as the typed fields do.
    TStringList stored;
    // The filter works on a copy, so saving leaves the header's own extra lines untouched and the
    // next request still sends them.
    CopyWithoutCredentials(*FExtraFields, stored);
    filer.StringList("ExtraFields", stored);
  }
}

void TvxHttpEntityHeader::BuildHeader(TStringList& lines) {
  InUpdate(lines, [&] {
    TvxHeaderFieldList fields;
    // Lines already present are read first, so that the field list knows which fields exist and
    // where the header ends before anything is added.
    fields.Parse(0, &lines);
    // A virtual call: for a request or response it starts in the derived class, which calls the
    // shared part at its end.
    BuildFields(fields);
  });
}

void TvxHttpEntityHeader::ParseHeader(const TStringList& lines) {
  InUpdate(*this, [&] {
    Clear();
    TvxHeaderFieldList fields;
    // The field list only reads here; it keeps a mutable pointer because it can also write.
    fields.Parse(0, const_cast<TStringList*>(&lines));
    ParseFields(fields);
    for (int i = 0; i < fields.FieldCount(); ++i) {
      const std::string name = fields.GetFieldName(i);
      // Reads by position, not by name, so an unknown field that occurs twice gives two extra
      // lines with their own values.
      if (FKnownFields->IndexOf(name) < 0) FExtraFields->Add(name + ": " + fields.GetFieldValueAt(i));
    }
  });
}

void TvxHttpEntityHeader::ParseFields(TvxHeaderFieldList& fields) {
  SetCacheControl(fields.GetFieldValue("Cache-Control"));
  SetConnection(fields.GetFieldValue("Connection"));
  SetContentEncoding(fields.GetFieldValue("Content-Encoding"));
  SetContentLanguage(fields.GetFieldValue("Content-Language"));
  SetContentLength(fields.GetFieldValue("Content-Length"));
  SetContentVersion(fields.GetFieldValue("Content-Version"));
  SetDate(fields.GetFieldValue("Date"));
  SetExpires(fields.GetFieldValue("Expires"));
  SetLastModified(fields.GetFieldValue("Last-Modified"));
  SetProxyConnection(fields.GetFieldValue("Proxy-Connection"));
  SetTransferEncoding(fields.GetFieldValue("Transfer-Encoding"));
  ParseContentType(fields);
}

// Splits one field into three properties: "multipart/form-data; boundary=ab; charset=utf-8" gives
// the type "multipart/form-data", the boundary "ab" and the character set "utf-8". The empty item
// name asks for the part in front of the items.
void TvxHttpEntityHeader::ParseContentType(TvxHeaderFieldList& fields) {
  const std::string value = fields.GetFieldValue("Content-Type");
  SetContentType(fields.GetItemValue(value, ""));
  SetBoundary(fields.GetItemValue(value, "boundary"));
  SetCharSet(fields.GetItemValue(value, "charset"));
}

// The reverse of ParseContentType. The items are added to the field just written, so the field has
// to come first.
void TvxHttpEntityHeader::BuildContentType(TvxHeaderFieldList& fields) {
  fields.AddField("Content-Type", FContentType);
  if (FContentType.empty()) return; // items without a media type are not written
  fields.AddFieldItem("Content-Type", "boundary", FBoundary);
  fields.AddFieldItem("Content-Type", "charset", FCharSet);
}

// The order of the calls is the order in which new fields are added. Derived classes call this
// last, which keeps the extra lines at the very end.
void TvxHttpEntityHeader::BuildFields(TvxHeaderFieldList& fields) {
  fields.AddField("Content-Encoding", FContentEncoding);
  fields.AddField("Content-Language", FContentLanguage);
  fields.AddField("Content-Length", FContentLength);
  fields.AddField("Content-Version", FContentVersion);
  BuildContentType(fields);
  fields.AddField("Date", FDate);
  fields.AddField("Expires", FExpires);
  fields.AddField("Last-Modified", FLastModified);
  fields.AddField("Transfer-Encoding", FTransferEncoding);
  fields.AddField("Cache-Control", FCacheControl);
  fields.AddField("Connection", FConnection);
  fields.AddField("Proxy-Connection", FProxyConnection);
  // Empty lines are left out because an empty line ends a header: one between two extra lines
  // would cut off the second.
  TStringList extra;
  for (int i = 0; i < FExtraFields->Count(); ++i)
    if (!FExtraFields->Strings(i).empty()) extra.Add(FExtraFields->Strings(i));
  AddLinesAtHeaderEnd(fields, extra);
}

// ---- TvxHttpRequestHeader ------------------------------------------------------------------

TvxHttpRequestHeader::TvxHttpRequestHeader() {
  // The base constructor has created the lists and registered the shared names, but virtual calls
  // made there stop at the base class. This level therefore registers its own names and runs its
  // own Clear, which sets Accept.
  TvxHttpRequestHeader::RegisterFields();
  TvxHttpRequestHeader::Clear();
}

void TvxHttpRequestHeader::RegisterFields() {
  TvxHttpEntityHeader::RegisterFields();
  for (const char* name : {"Accept", "Accept-Charset", "Accept-Encoding", "Accept-Language", "Authorization",
                           "Host", "Proxy-Authorization", "Range", "Referer", "User-Agent"})
    RegisterField(name);
}

void TvxHttpRequestHeader::Clear() {
  InUpdate(*this, [this] {
    TvxHttpEntityHeader::Clear();
    for (std::string* field : {&FAccept, &FAcceptCharSet, &FAcceptEncoding, &FAcceptLanguage, &FAuthorization,
                               &FHost, &FProxyAuthorization, &FRange, &FReferer, &FUserAgent})
      SetText(*field, "");
    // Must follow the loop, which empties Accept along with the rest.
    SetAccept("*/*");
  });
}

void TvxHttpRequestHeader::Assign(const TPersistent* source) {
  InUpdate(*this, [&] {
    // The base call copies the shared fields and raises for a source that is no header, so the
    // code below is reached with a header of some kind.
    TvxHttpEntityHeader::Assign(source);
    // From a header that is not a request header just the shared fields are taken, and this
    // header's request fields keep their values.
    if (const auto* header = dynamic_cast<const TvxHttpRequestHeader*>(source); header && header != this) {
      SetAccept(header->Accept());
      SetAcceptCharSet(header->AcceptCharSet());
      SetAcceptEncoding(header->AcceptEncoding());
      SetAcceptLanguage(header->AcceptLanguage());
      SetAuthorization(header->Authorization());
      SetHost(header->Host());
      SetProxyAuthorization(header->ProxyAuthorization());
      SetRange(header->Range());
      SetReferer(header->Referer());
      SetUserAgent(header->UserAgent());
    }
  });
}

void TvxHttpRequestHeader::DefineProperties(TFiler& filer) {
  TvxHttpEntityHeader::DefineProperties(filer);
  VX_STREAM_TEXT(filer, Accept);
  VX_STREAM_TEXT(filer, AcceptCharSet);
  VX_STREAM_TEXT(filer, AcceptEncoding);
  VX_STREAM_TEXT(filer, AcceptLanguage);
  // Authorization and Proxy-Authorization carry credentials (Basic is only Base64): they are
  // never written into stored settings.
  VX_STREAM_TEXT(filer, Host);
  VX_STREAM_TEXT(filer, Range);
  VX_STREAM_TEXT(filer, Referer);
  VX_STREAM_TEXT(filer, UserAgent);
}

void TvxHttpRequestHeader::ParseFields(TvxHeaderFieldList& fields) {
  TvxHttpEntityHeader::ParseFields(fields);
  SetAccept(fields.GetFieldValue("Accept"));
  SetAcceptCharSet(fields.GetFieldValue("Accept-Charset"));
  SetAcceptEncoding(fields.GetFieldValue("Accept-Encoding"));
  SetAcceptLanguage(fields.GetFieldValue("Accept-Language"));
  SetAuthorization(fields.GetFieldValue("Authorization"));
  SetHost(fields.GetFieldValue("Host"));
  SetProxyAuthorization(fields.GetFieldValue("Proxy-Authorization"));
  SetRange(fields.GetFieldValue("Range"));
  SetReferer(fields.GetFieldValue("Referer"));
  SetUserAgent(fields.GetFieldValue("User-Agent"));
}

void TvxHttpRequestHeader::BuildFields(TvxHeaderFieldList& fields) {
  fields.AddField("Accept", FAccept);
  fields.AddField("Accept-Charset", FAcceptCharSet);
  fields.AddField("Accept-Encoding", FAcceptEncoding);
  fields.AddField("Accept-Language", FAcceptLanguage);
  fields.AddField("Range", FRange);
  fields.AddField("Referer", FReferer);
  fields.AddField("Host", FHost);
  fields.AddField("User-Agent", FUserAgent);
  // Both credential fields are written into the request lines, although DefineProperties leaves
  // them out of stored settings.
  fields.AddField("Authorization", FAuthorization);
  fields.AddField("Proxy-Authorization", FProxyAuthorization);
  TvxHttpEntityHeader::BuildFields(fields);
}

// ---- TvxHttpResponseHeader -----------------------------------------------------------------

TvxHttpResponseHeader::TvxHttpResponseHeader() {
  // CreateLists runs again because the base constructor reached only the base version. Clear below
  // uses both challenge lists and needs them to exist.
  TvxHttpResponseHeader::CreateLists();
  TvxHttpResponseHeader::RegisterFields();
  TvxHttpResponseHeader::Clear();
}

void TvxHttpResponseHeader::CreateLists() {
  TvxHttpEntityHeader::CreateLists();
  if (!FAuthenticate) {
    FAuthenticate = std::make_unique<TStringList>();
    // Hooked like the extra lines, so that editing the list through Authenticate() also raises
    // OnChange.
    WatchList(*FAuthenticate);
  }
  if (!FProxyAuthenticate) {
    FProxyAuthenticate = std::make_unique<TStringList>();
    WatchList(*FProxyAuthenticate);
  }
}

void TvxHttpResponseHeader::RegisterFields() {
  TvxHttpEntityHeader::RegisterFields();
  for (const char* name :
       {"Accept-Ranges", "Age", "Allow", "WWW-Authenticate", "Content-Range", "Content-Disposition", "ETag",
        "Location", "Proxy-Authenticate", "Retry-After", "Server"})
    RegisterField(name);
}

void TvxHttpResponseHeader::Clear() {
  InUpdate(*this, [this] {
    TvxHttpEntityHeader::Clear();
    for (std::string* field : {&FAcceptRanges, &FAge, &FAllow, &FContentDisposition, &FContentRange, &FETag,
                               &FLocation, &FRetryAfter, &FServer})
      SetText(*field, "");
    FAuthenticate->Clear();
    FProxyAuthenticate->Clear();
  });
}

void TvxHttpResponseHeader::Assign(const TPersistent* source) {
  InUpdate(*this, [&] {
    TvxHttpEntityHeader::Assign(source);
    if (const auto* header = dynamic_cast<const TvxHttpResponseHeader*>(source); header && header != this) {
      SetAcceptRanges(header->AcceptRanges());
      SetAge(header->Age());
      SetAllow(header->Allow());
      SetAuthenticate(header->Authenticate());
      SetContentDisposition(header->ContentDisposition());
      SetContentRange(header->ContentRange());
      SetETag(header->ETag());
      SetLocation(header->Location());
      SetProxyAuthenticate(header->ProxyAuthenticate());
      SetRetryAfter(header->RetryAfter());
      SetServer(header->Server());
    }
  });
}

void TvxHttpResponseHeader::DefineProperties(TFiler& filer) {
  TvxHttpEntityHeader::DefineProperties(filer);
  VX_STREAM_TEXT(filer, AcceptRanges);
  VX_STREAM_TEXT(filer, Age);
  VX_STREAM_TEXT(filer, Allow);
  // These lists hold the challenges a server sent, not credentials, so they are streamed as they
  // are in both directions.
  filer.StringList("Authenticate", *FAuthenticate);
  VX_STREAM_TEXT(filer, ContentDisposition);
  VX_STREAM_TEXT(filer, ContentRange);
  VX_STREAM_TEXT(filer, ETag);
  VX_STREAM_TEXT(filer, Location);
  filer.StringList("ProxyAuthenticate", *FProxyAuthenticate);
  VX_STREAM_TEXT(filer, RetryAfter);
  VX_STREAM_TEXT(filer, Server);
}

void TvxHttpResponseHeader::ParseFields(TvxHeaderFieldList& fields) {
  TvxHttpEntityHeader::ParseFields(fields);
  SetAcceptRanges(fields.GetFieldValue("Accept-Ranges"));
  SetAge(fields.GetFieldValue("Age"));
  SetAllow(fields.GetFieldValue("Allow"));
  SetContentRange(fields.GetFieldValue("Content-Range"));
  SetContentDisposition(fields.GetFieldValue("Content-Disposition"));
  SetETag(fields.GetFieldValue("ETag"));
  SetLocation(fields.GetFieldValue("Location"));
  SetRetryAfter(fields.GetFieldValue("Retry-After"));
  SetServer(fields.GetFieldValue("Server"));
  // A server may send this field several times, one for each scheme, so the values are gathered in
  // a list: a Negotiate line and a Basic line give two entries.
  CollectFieldValues(fields, "WWW-Authenticate", *FAuthenticate);
  CollectFieldValues(fields, "Proxy-Authenticate", *FProxyAuthenticate);
}

void TvxHttpResponseHeader::BuildFields(TvxHeaderFieldList& fields) {
  fields.AddField("Allow", FAllow);
  fields.AddField("Accept-Ranges", FAcceptRanges);
  fields.AddField("Age", FAge);
  fields.AddField("Content-Range", FContentRange);
  fields.AddField("Content-Disposition", FContentDisposition);
  fields.AddField("ETag", FETag);
  fields.AddField("Location", FLocation);
  fields.AddField("Retry-After", FRetryAfter);
  fields.AddField("Server", FServer);
  // The counterpart of CollectFieldValues: each entry becomes a line of its own again.
  AddFieldPerLine(fields, "WWW-Authenticate", *FAuthenticate);
  AddFieldPerLine(fields, "Proxy-Authenticate", *FProxyAuthenticate);
  TvxHttpEntityHeader::BuildFields(fields);
}

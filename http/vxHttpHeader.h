#pragma once
// Typed HTTP headers: the fields requests and responses share, and the request and response
// fields on top. Each property maps to one header field; fields no property covers travel in
// ExtraFields as complete lines. BuildHeader writes the fields into header lines, ParseHeader
// fills the properties from them, both through the header field list.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/vxClasses.h"
#include "base/vxStrings.h"
#include "http/vxHeaderFieldList.h"

class TvxHttpEntityHeader;
using TvxHeaderNotifyEvent = std::function<void(TvxHttpEntityHeader* sender)>;

class TvxHttpEntityHeader : public TPersistent {
public:
  TvxHttpEntityHeader();
  ~TvxHttpEntityHeader() override;

  // Copies the entity properties from any header, and the class's own ones from a header of the
  // same class; any other source raises EAssignError. One OnChange at most.
  void Assign(const TPersistent* source) override;
  // The published properties, for property streaming.
  void DefineProperties(TFiler& filer) override;

  // Writes the fields into lines: fields already there stay, new ones go before the first
  // empty line (or at the end).
  void BuildHeader(TStringList& lines);
  // Clears the header and fills it from lines (which are only read).
  void ParseHeader(const TStringList& lines);

  // Every string property "" and the lists empty; one OnChange.
  virtual void Clear();

  void BeginUpdate();
  void EndUpdate();
  int UpdateCount() const { return FUpdateCount; }

  TvxHeaderNotifyEvent OnChange;

#define VX_HEADER_TEXT(Name)                                                                                 \
  const std::string& Name() const {                                                                          \
    return F##Name;                                                                                          \
  }                                                                                                          \
  void Set##Name(const std::string& value) {                                                                 \
    SetText(F##Name, value);                                                                                 \
  }
  VX_HEADER_TEXT(CharSet)
  VX_HEADER_TEXT(CacheControl)
  VX_HEADER_TEXT(Connection)
  VX_HEADER_TEXT(ContentEncoding)
  VX_HEADER_TEXT(ContentLanguage)
  VX_HEADER_TEXT(ContentLength)
  VX_HEADER_TEXT(ContentType)
  VX_HEADER_TEXT(ContentVersion)
  VX_HEADER_TEXT(Date)
  VX_HEADER_TEXT(Expires)
  VX_HEADER_TEXT(LastModified)
  VX_HEADER_TEXT(ProxyConnection)
  VX_HEADER_TEXT(TransferEncoding)

  const std::string& Boundary() const {
    return FBoundary;
  }
  // The value passed wins over anything an OnChange handler stored meanwhile.
  void SetBoundary(const std::string& value);

  TStringList& ExtraFields() {
    return *FExtraFields;
  }
  const TStringList& ExtraFields() const {
    return *FExtraFields;
  }
  void SetExtraFields(const TStringList& value) {
    FExtraFields->Assign(value);
  }
  // The field names the typed properties cover.
  const TStringList& KnownFields() const {
    return *FKnownFields;
  }

protected:
  // Raises OnChange unless an update is open.
  void Changed();
  void SetText(std::string& field, const std::string& value);
  // Hooks a list's changes to Changed.
  void WatchList(TStringList& list);

  virtual void RegisterFields();
  virtual void ParseFields(TvxHeaderFieldList& fields);
  virtual void BuildFields(TvxHeaderFieldList& fields);
  virtual void ParseContentType(TvxHeaderFieldList& fields);
  virtual void BuildContentType(TvxHeaderFieldList& fields);
  // Creates the lists the header owns; safe to call again.
  virtual void CreateLists();
  void RegisterField(const std::string& name);

private:
  void AssignEntity(const TvxHttpEntityHeader& source);

  std::string FBoundary;
  std::string FCharSet;
  std::string FCacheControl;
  std::string FConnection;
  std::string FContentEncoding;
  std::string FContentLanguage;
  std::string FContentLength;
  std::string FContentType;
  std::string FContentVersion;
  std::string FDate;
  std::string FExpires;
  std::string FLastModified;
  std::string FProxyConnection;
  std::string FTransferEncoding;
  std::unique_ptr<TStringList> FKnownFields;
  std::unique_ptr<TStringList> FExtraFields;
  int FUpdateCount = 0;
};

class TvxHttpRequestHeader : public TvxHttpEntityHeader {
public:
  TvxHttpRequestHeader();

  void Assign(const TPersistent* source) override;
  void DefineProperties(TFiler& filer) override;
  // Also sets Accept to "*/*".
  void Clear() override;

  VX_HEADER_TEXT(Accept)
  VX_HEADER_TEXT(AcceptCharSet)
  VX_HEADER_TEXT(AcceptEncoding)
  VX_HEADER_TEXT(AcceptLanguage)
  VX_HEADER_TEXT(Authorization)
  VX_HEADER_TEXT(Host)
  VX_HEADER_TEXT(ProxyAuthorization)
  VX_HEADER_TEXT(Range)
  VX_HEADER_TEXT(Referer)
  VX_HEADER_TEXT(UserAgent)

protected:
  void RegisterFields() override;
  void ParseFields(TvxHeaderFieldList& fields) override;
  void BuildFields(TvxHeaderFieldList& fields) override;

private:
  std::string FAccept;
  std::string FAcceptCharSet;
  std::string FAcceptEncoding;
  std::string FAcceptLanguage;
  std::string FAuthorization;
  std::string FHost;
  std::string FProxyAuthorization;
  std::string FRange;
  std::string FReferer;
  std::string FUserAgent;
};

class TvxHttpResponseHeader : public TvxHttpEntityHeader {
public:
  TvxHttpResponseHeader();

  void Assign(const TPersistent* source) override;
  void DefineProperties(TFiler& filer) override;
  void Clear() override;

  VX_HEADER_TEXT(AcceptRanges)
  VX_HEADER_TEXT(Age)
  VX_HEADER_TEXT(Allow)
  VX_HEADER_TEXT(ContentDisposition)
  VX_HEADER_TEXT(ContentRange)
  VX_HEADER_TEXT(ETag)
  VX_HEADER_TEXT(Location)
  VX_HEADER_TEXT(RetryAfter)
  VX_HEADER_TEXT(Server)

  // One value per "WWW-Authenticate" / "Proxy-Authenticate" field, in line order.
  TStringList& Authenticate() { return *FAuthenticate; }
  const TStringList& Authenticate() const { return *FAuthenticate; }
  void SetAuthenticate(const TStringList& value) { FAuthenticate->Assign(value); }
  TStringList& ProxyAuthenticate() { return *FProxyAuthenticate; }
  const TStringList& ProxyAuthenticate() const { return *FProxyAuthenticate; }
  void SetProxyAuthenticate(const TStringList& value) { FProxyAuthenticate->Assign(value); }

protected:
  void RegisterFields() override;
  void ParseFields(TvxHeaderFieldList& fields) override;
  void BuildFields(TvxHeaderFieldList& fields) override;
  void CreateLists() override;

private:
  std::string FAcceptRanges;
  std::string FAge;
  std::string FAllow;
  std::string FContentDisposition;
  std::string FContentRange;
  std::string FETag;
  std::string FLocation;
  std::string FRetryAfter;
  std::string FServer;
  std::unique_ptr<TStringList> FAuthenticate;
  std::unique_ptr<TStringList> FProxyAuthenticate;
};

#undef VX_HEADER_TEXT

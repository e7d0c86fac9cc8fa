#pragma once
// The security-package interface behind NTLM and Negotiate authorization: the library is bound
// at run time (GSS-API, whose mechanisms stand in for the security packages), its entry points
// are resolved into one function table, and every failure is an EvxSSPIError with its code.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/vxSysUtils.h"

// Codes of this unit's own failures; every other code is a status of the security library.
constexpr int32_t vxSspiErrorCannotLoad = -1;
constexpr int32_t vxSspiErrorNoInitRoutine = -2;
constexpr int32_t vxSspiErrorCannotInitialize = -3;
constexpr int32_t vxSspiErrorAcquireCredentials = -4;
constexpr int32_t vxSspiErrorNoPackage = -5;
constexpr int32_t vxSspiErrorQueryPackage = -6;
constexpr int32_t vxSspiErrorQueryLocalCertificate = -9;
constexpr int32_t vxSspiErrorServerCredentials = -11;
constexpr int32_t vxSspiErrorNotSupported = -12;
constexpr int32_t vxSspiErrorOutOfMemory = 20;

class EvxSSPIError : public Exception {
public:
  EvxSSPIError(std::string message, int32_t errorCode)
      : Exception(std::move(message)), FErrorCode(errorCode) {}
  int32_t ErrorCode() const noexcept { return FErrorCode; }

private:
  int32_t FErrorCode;
};

// The table message for a code of this unit; otherwise the security library's text for the
// status (trailing blanks, control characters and full stops cut off); otherwise "The unknown
// error was occured: " and the code in upper-case hexadecimal.
std::string GetSspiErrorText(int32_t code);
[[noreturn]] void RaiseSspiError(int32_t code);

// ---- The library's C interface (the portable GSS-API binding, declared here so that nothing
// of the library is needed to build) ----

using TvxGssStatus = uint32_t;
struct TvxGssBuffer {
  size_t length = 0;
  void* value = nullptr;
};
struct TvxGssOid {
  uint32_t length;
  void* elements;
};
struct TvxGssOidSet {
  size_t count;
  TvxGssOid* elements;
};
using TvxGssName = struct TvxGssNameTag*;
using TvxGssCredentials = struct TvxGssCredentialsTag*;
using TvxGssContext = struct TvxGssContextTag*;

constexpr TvxGssStatus vxGssComplete = 0;
constexpr TvxGssStatus vxGssContinueNeeded = 1;
constexpr TvxGssStatus vxGssBadMech = 1u << 16;
// A failure: a calling or a routine error (the low 16 bits are informatory).
constexpr bool GssFailed(TvxGssStatus status) {
  return (status & 0xFFFF0000u) != 0;
}

struct TvxSecurityFunctionTable {
  TvxGssStatus (*ImportName)(TvxGssStatus* minor, TvxGssBuffer* name, const TvxGssOid* nameType,
                             TvxGssName* output) = nullptr;
  TvxGssStatus (*ReleaseName)(TvxGssStatus* minor, TvxGssName* name) = nullptr;
  TvxGssStatus (*AcquireCred)(TvxGssStatus* minor, TvxGssName name, uint32_t timeRequested,
                              const TvxGssOidSet* mechs, int usage, TvxGssCredentials* output,
                              TvxGssOidSet** actualMechs, uint32_t* timeReceived) = nullptr;
  // Absent from some libraries: identities with a password then cannot be used.
  TvxGssStatus (*AcquireCredWithPassword)(TvxGssStatus* minor, TvxGssName name, const TvxGssBuffer* password,
                                          uint32_t timeRequested, const TvxGssOidSet* mechs, int usage,
                                          TvxGssCredentials* output, TvxGssOidSet** actualMechs,
                                          uint32_t* timeReceived) = nullptr;
  TvxGssStatus (*ReleaseCred)(TvxGssStatus* minor, TvxGssCredentials* credentials) = nullptr;
  TvxGssStatus (*InitSecContext)(TvxGssStatus* minor, TvxGssCredentials credentials, TvxGssContext* context,
                                 TvxGssName target, const TvxGssOid* mech, uint32_t requestFlags,
                                 uint32_t timeRequested, void* channelBindings, const TvxGssBuffer* input,
                                 TvxGssOid** actualMech, TvxGssBuffer* output, uint32_t* returnedFlags,
                                 uint32_t* timeReceived) = nullptr;
  TvxGssStatus (*DeleteSecContext)(TvxGssStatus* minor, TvxGssContext* context,
                                   TvxGssBuffer* output) = nullptr;
  TvxGssStatus (*ReleaseBuffer)(TvxGssStatus* minor, TvxGssBuffer* buffer) = nullptr;
  TvxGssStatus (*DisplayStatus)(TvxGssStatus* minor, TvxGssStatus status, int statusType,
                                const TvxGssOid* mech, uint32_t* messageContext,
                                TvxGssBuffer* text) = nullptr;
};

// Binds the security library on first use and frees it with the object.
class TvxSspi {
public:
  TvxSspi() = default;
  TvxSspi(const TvxSspi&) = delete;
  TvxSspi& operator=(const TvxSspi&) = delete;
  virtual ~TvxSspi();

  // The table, loading the library first when there is none. Raises EvxSSPIError -1 when no
  // library loads, -3 when the initial entry point is missing and -2 when the table is incomplete.
  const TvxSecurityFunctionTable& GetFunctionTable();
  bool Loaded() const { return FModule != nullptr; }

  // The libraries tried, in this order.
  virtual std::vector<std::string> LibraryNames() const;

protected:
  void LoadSecurityLibrary();

private:
  void* FModule = nullptr;
  TvxSecurityFunctionTable FTable;
  bool FHasTable = false;
};

/*
 * Runs the client side of a GSS-API exchange: each GenerateToken call takes the server's token
 * from a stream, performs one context step and puts any answer back in the same stream. A stream
 * with nothing left to read starts afresh, dropping the old context and acquiring credentials for
 * a TvxAuthIdentity or, without a user name, the default ones. Credentials, context and package
 * name stay in the object between steps, so one object serves one exchange at a time.
 */
#include "http/vxSspiAuth.h"

#include <cstring>
#include <vector>

namespace {

// Object identifiers of the mechanisms and name types (DER contents).
constexpr unsigned char SpnegoOid[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};
constexpr unsigned char NtlmOid[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0a};
constexpr unsigned char KerberosOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};
constexpr unsigned char UserNameOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x01};
constexpr unsigned char HostServiceOid[] = {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x01, 0x04};

// The result points at the array instead of copying it, so the bytes must outlive it; the arrays
// above have static storage.
template <size_t N> TvxGssOid MakeOid(const unsigned char (&bytes)[N]) {
  return TvxGssOid{static_cast<uint32_t>(N), const_cast<unsigned char*>(bytes)};
}

constexpr int vxGssInitiate = 1;
constexpr uint32_t vxGssIndefinite = 0xFFFFFFFF;

// The package names of the security packages and the mechanisms behind them.
bool MechanismOf(const std::string& package, TvxGssOid& oid) {
  if (SameText(package, "Negotiate"))
    oid = MakeOid(SpnegoOid);
  else if (SameText(package, "NTLM"))
    oid = MakeOid(NtlmOid);
  else if (SameText(package, "Kerberos"))
    oid = MakeOid(KerberosOid);
  else
    return false;
  return true;
}

// The requested context flags in the library's terms. Delegation is asked only as the realm's
// policy allows it (the service must be trusted for it): a plain delegation request would hand
// the user's ticket to every web server that asks for Negotiate.
uint32_t ContextFlags(uint32_t requestFlags) {
  // The constant vxSspiRequestFlags, 0x1091F, becomes 0x803E: its bits 0x100 and 0x800 have no
  // counterpart here and are dropped.
  uint32_t flags = 0;
  if (requestFlags & 0x1) flags |= 0x8000;   // delegate: by policy only
  if (requestFlags & 0x2) flags |= 0x2;      // mutual authentication
  if (requestFlags & 0x4) flags |= 0x4;      // replay detection
  if (requestFlags & 0x8) flags |= 0x8;      // sequence detection
  if (requestFlags & 0x10) flags |= 0x10;    // confidentiality
  if (requestFlags & 0x10000) flags |= 0x20; // integrity
  return flags;
}

void Wipe(unsigned char* data, size_t size) {
  // A plain memset just before the memory is freed could be optimized away; explicit_bzero is not.
  if (data && size) explicit_bzero(data, size);
}

std::unique_ptr<unsigned char[]> CopyWithZero(const std::string& text) {
  auto copy = std::make_unique<unsigned char[]>(text.size() + 1);
  std::memcpy(copy.get(), text.data(), text.size());
  copy[text.size()] = 0;
  return copy;
}

// Releases a name of the library when it goes out of scope.
class TNameHolder {
public:
  explicit TNameHolder(const TvxSecurityFunctionTable& table) : FTable(table) {}
  ~TNameHolder() {
    if (Name) {
      TvxGssStatus minor = 0;
      FTable.ReleaseName(&minor, &Name);
    }
  }
  TNameHolder(const TNameHolder&) = delete;
  TNameHolder& operator=(const TNameHolder&) = delete;
  TvxGssName Name = nullptr;

private:
  const TvxSecurityFunctionTable& FTable;
};

void ImportName(const TvxSecurityFunctionTable& table, const std::string& text, const TvxGssOid& type,
                TNameHolder& holder) {
  // The library gets a pointer and a length, so no closing zero is needed, and a temporary text
  // lives long enough for the call.
  TvxGssBuffer buffer{text.size(), const_cast<char*>(text.data())};
  TvxGssStatus minor = 0;
  const TvxGssStatus status = table.ImportName(&minor, &buffer, &type, &holder.Name);
  if (GssFailed(status)) RaiseSspiError(static_cast<int32_t>(status));
}

// "service/host" as the library writes a host-based service.
std::string ServiceName(const std::string& target) {
  const size_t slash = target.find('/');
  // Only the first slash is replaced: "HTTP/web1" gives "HTTP@web1", and a name without a slash
  // passes unchanged.
  if (slash == std::string::npos) return target;
  return target.substr(0, slash) + "@" + target.substr(slash + 1);
}

// The account as the mechanism expects it: "DOMAIN\user" for NTLM, "user@REALM" otherwise.
std::string AccountName(const std::string& package, const TvxAuthIdentity& identity) {
  if (identity.Domain().empty()) return identity.User();
  if (SameText(package, "NTLM")) return identity.Domain() + "\\" + identity.User();
  return identity.User() + "@" + identity.Domain();
}

} // namespace

// ---- TvxAuthIdentity ----------------------------------------------------------------------

TvxAuthIdentity::TvxAuthIdentity(const std::string& user, const std::string& password) : FPassword(password) {
  // A backslash wins over a slash: "A/B\c" gives domain "A/B" and user "c". Text with neither is
  // all user name, so "ann@CORP" is kept whole with an empty domain.
  size_t split = user.find('\\');
  if (split == std::string::npos) split = user.find('/');
  if (split == std::string::npos) {
    FUser = user;
  } else {
    FDomain = user.substr(0, split);
    FUser = user.substr(split + 1);
  }
}

TvxAuthIdentity::~TvxAuthIdentity() {
  ClearIdentity();
  if (!FPassword.empty()) explicit_bzero(FPassword.data(), FPassword.size());
}

const SEC_WINNT_AUTH_IDENTITY_A& TvxAuthIdentity::GetIdentity() {
  // Pointers from an earlier call die here, because the same record is refilled with new buffers.
  ClearIdentity();
  if (!FUser.empty()) {
    FUserCopy = CopyWithZero(FUser);
    FRecord.User = FUserCopy.get();
    FRecord.UserLength = static_cast<uint32_t>(FUser.size());
  }
  if (!FDomain.empty()) {
    FDomainCopy = CopyWithZero(FDomain);
    FRecord.Domain = FDomainCopy.get();
    FRecord.DomainLength = static_cast<uint32_t>(FDomain.size());
  }
  if (!FPassword.empty()) {
    FPasswordCopy = CopyWithZero(FPassword);
    FPasswordCopySize = FPassword.size();
    FRecord.Password = FPasswordCopy.get();
    FRecord.PasswordLength = static_cast<uint32_t>(FPassword.size());
  }
  return FRecord;
}

void TvxAuthIdentity::ClearIdentity() {
  // The password copy is overwritten while its buffer and size are still known; the record is
  // reset afterwards so that it keeps no pointers to freed memory.
  Wipe(FPasswordCopy.get(), FPasswordCopySize);
  FPasswordCopy.reset();
  FPasswordCopySize = 0;
  FUserCopy.reset();
  FDomainCopy.reset();
  FRecord = SEC_WINNT_AUTH_IDENTITY_A{};
  FRecord.Flags = SEC_WINNT_AUTH_IDENTITY_ANSI;
}

// ---- TvxNtAuthSspi ------------------------------------------------------------------------

TvxNtAuthSspi::~TvxNtAuthSspi() {
  // This has to happen here: the base destructor runs next and closes the library whose functions
  // do the freeing.
  ResetContext();
}

void TvxNtAuthSspi::ResetContext() {
  // Nothing can exist without the table, so it is only asked for when there is something to free.
  if (FContext) {
    TvxGssStatus minor = 0;
    GetFunctionTable().DeleteSecContext(&minor, &FContext, nullptr);
    // A null handle makes a repeated call do nothing and lets the next exchange begin with a new
    // context.
    FContext = nullptr;
  }
  if (FCredentials) {
    TvxGssStatus minor = 0;
    GetFunctionTable().ReleaseCred(&minor, &FCredentials);
    FCredentials = nullptr;
  }
}

// Credentials already held are overwritten, not released, so ResetContext has to come first, as it
// does in GenerateToken.
void TvxNtAuthSspi::AcquireCredentials(const std::string& packageName, TvxAuthIdentity* identity) {
  const TvxSecurityFunctionTable& table = GetFunctionTable();
  TvxGssOid mech;
  if (!MechanismOf(packageName, mech)) RaiseSspiError(static_cast<int32_t>(vxGssBadMech));
  // A set of one limits the credentials to the package's mechanism.
  TvxGssOidSet mechs{1, &mech};
  TvxGssStatus minor = 0;
  TvxGssStatus status;

  // An identity with an empty user name is treated like no identity, and its password is then not
  // used.
  if (identity && !identity->User().empty()) {
    const SEC_WINNT_AUTH_IDENTITY_A& record = identity->GetIdentity();
    TNameHolder name(table);
    ImportName(table, AccountName(packageName, *identity), MakeOid(UserNameOid), name);
    if (!table.AcquireCredWithPassword) RaiseSspiError(vxSspiErrorNotSupported);
    // The buffer points into the identity's own copy, so ClearIdentity may run only after the
    // call.
    TvxGssBuffer password{record.PasswordLength, record.Password};
    status = table.AcquireCredWithPassword(&minor, name.Name, &password, vxGssIndefinite, &mechs,
                                           vxGssInitiate, &FCredentials, nullptr, nullptr);
    identity->ClearIdentity();
  } else {
    status = table.AcquireCred(&minor, nullptr, vxGssIndefinite, &mechs, vxGssInitiate, &FCredentials,
                               nullptr, nullptr);
  }
  if (GssFailed(status)) {
    FCredentials = nullptr;
    RaiseSspiError(static_cast<int32_t>(status));
  }
  // Stored only on success, because later steps choose their mechanism from it.
  FPackage = packageName;
}

// ---- TvxNtAuthClientSspi ------------------------------------------------------------------

bool TvxNtAuthClientSspi::GenerateToken(const std::string& packageName, TStream& stream,
                                        const std::string& targetName, TvxAuthIdentity* identity) {
  // Counted from the current position: a 40-byte stream standing at 40 has 0 left and starts a new
  // exchange although it holds data.
  const int64_t available = stream.Size() - stream.Position();
  std::vector<unsigned char> input;
  if (available < 1) {
    ResetContext();
    AcquireCredentials(packageName, identity);
  } else {
    input.resize(static_cast<size_t>(available));
    stream.ReadBuffer(input.data(), static_cast<int32_t>(input.size()));
  }
  const TvxSecurityFunctionTable& table = GetFunctionTable();
  TvxGssOid mech;
  // The package of the held credentials takes precedence, so a different packageName in a later
  // step does not switch the mechanism midway.
  if (!MechanismOf(FPackage.empty() ? packageName : FPackage, mech))
    RaiseSspiError(static_cast<int32_t>(vxGssBadMech));

  TNameHolder target(table);
  ImportName(table, ServiceName(targetName), MakeOid(HostServiceOid), target);

  TvxGssBuffer in{input.size(), input.empty() ? nullptr : input.data()};
  TvxGssBuffer out;
  TvxGssStatus minor = 0;
  // On the first step FContext is null and the library creates the context; later steps pass the
  // same handle back with the server's token.
  const TvxGssStatus status = table.InitSecContext(
      &minor, FCredentials, &FContext, target.Name, &mech, ContextFlags(vxSspiRequestFlags), 0, nullptr,
      input.empty() ? nullptr : &in, nullptr, &out, nullptr, nullptr);
  // The output token is freed on every way out.
  struct TReleaseOut {
    const TvxSecurityFunctionTable& Table;
    TvxGssBuffer& Buffer;
    ~TReleaseOut() {
      if (Buffer.value) {
        TvxGssStatus m = 0;
        Table.ReleaseBuffer(&m, &Buffer);
      }
    }
  } releaseOut{table, out};

  if (GssFailed(status)) RaiseSspiError(static_cast<int32_t>(status));
  // Status 1 asks for another server token and gives false; 0 gives true. A completed step can
  // still yield a token that has to be sent.
  const bool complete = (status & vxGssContinueNeeded) == 0;
  if (out.length > 0) {
    // Emptying the stream first keeps the tail of a longer server token from following the answer:
    // 300 bytes in and 80 out leave 80.
    stream.SetSize(0);
    stream.Seek(0, soBeginning);
    stream.WriteBuffer(out.value, static_cast<int32_t>(out.length));
    stream.Seek(0, soBeginning);
  }
  return complete;
}

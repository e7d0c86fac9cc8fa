/*
 * Binds a GSS-API library at run time, resolves its entry points into one function table and turns
 * error codes into the text of an EvxSSPIError. Callers go through GetFunctionTable, which loads
 * on the first successful call and afterwards returns the stored table. An error text is looked up
 * in the message table first, then asked of the library through a temporary TvxSspi, and last made
 * from the hexadecimal code.
 */
#include "http/vxSspi.h"

#include <dlfcn.h>

namespace {

struct TTableMessage {
  int32_t Code;
  const char* Text;
};

// The codes raised while binding the library need an entry here: GetSspiErrorText then returns
// before it reaches LibraryText, so the two cannot recurse.
constexpr TTableMessage TableMessages[] = {
    {vxSspiErrorCannotLoad, "Could not load the dll (schannel.dll, security.dll or secur32.dll)"},
    {vxSspiErrorNoInitRoutine, "Could not get security initialization routine"},
    {vxSspiErrorCannotInitialize, "Could not initialize the security package"},
    {vxSspiErrorAcquireCredentials, "AcquireCredentials failed"},
    {vxSspiErrorNoPackage, "None of needed security package was found"},
    {vxSspiErrorQueryPackage, "Could not query package information"},
    {vxSspiErrorQueryLocalCertificate, "Error querying local certificate"},
    {vxSspiErrorServerCredentials, "Error occured when authenticating server credentials"},
    {vxSspiErrorNotSupported, "Not supported"},
    {vxSspiErrorOutOfMemory, "Out of memory"},
};

constexpr int vxGssCode = 1; // the status is a GSS major status

// Only statuses made of defined parts have a text of the library's; for anything else it answers
// a generic "invalid status", which says less than the code itself.
bool IsDefinedStatus(uint32_t status) {
  // For example, 0x00010000 splits into 0, 1 and 0 and is accepted, while -7 is 0xFFFFFFF9, whose
  // top byte 255 exceeds 3, so it is refused.
  const uint32_t callingError = status >> 24;
  const uint32_t routineError = (status >> 16) & 0xFF;
  const uint32_t supplementary = status & 0xFFFF;
  return callingError <= 3 && routineError <= 18 && supplementary <= 0x1F && status != 0;
}

std::string TrimMessage(std::string text) {
  // Where char is signed, a UTF-8 byte such as 0xC3 would be negative without the cast and be cut
  // off as a control character.
  while (!text.empty() && (static_cast<unsigned char>(text.back()) <= ' ' || text.back() == '.'))
    text.pop_back();
  return Trim(text);
}

std::string LibraryText(int32_t code) {
  const auto status = static_cast<uint32_t>(code);
  if (!IsDefinedStatus(status)) return {};
  try {
    TvxSspi sspi;
    const TvxSecurityFunctionTable& table = sspi.GetFunctionTable();
    std::string text;
    uint32_t more = 0;
    // Each call gives one message and leaves more nonzero while others remain; a failed call ends
    // the loop but keeps the text gathered so far.
    do {
      TvxGssStatus minor = 0;
      TvxGssBuffer buffer;
      if (GssFailed(table.DisplayStatus(&minor, status, vxGssCode, nullptr, &more, &buffer))) break;
      if (!text.empty()) text += "; ";
      text.append(static_cast<const char*>(buffer.value), buffer.length);
      table.ReleaseBuffer(&minor, &buffer);
    } while (more != 0 && text.size() < 512);
    if (text.size() > 512) text.resize(512);
    return TrimMessage(text);
  } catch (const EvxSSPIError&) {
    return {};
  }
}

template <class T> bool Resolve(void* module, const char* name, T& slot) {
  slot = reinterpret_cast<T>(dlsym(module, name));
  return slot != nullptr;
}

} // namespace

std::string GetSspiErrorText(int32_t code) {
  for (const TTableMessage& m : TableMessages)
    if (m.Code == code) return m.Text;
  std::string text = LibraryText(code);
  if (text.empty()) text = Format("The unknown error was occured: %X", static_cast<uint32_t>(code));
  return text;
}

void RaiseSspiError(int32_t code) {
  throw EvxSSPIError(GetSspiErrorText(code), code);
}

// ---- TvxSspi ------------------------------------------------------------------------------

TvxSspi::~TvxSspi() {
  // Handles obtained through the table must be released before this, since its pointers lead into
  // the module.
  if (FModule) dlclose(FModule);
}

std::vector<std::string> TvxSspi::LibraryNames() const {
  return {"libgssapi_krb5.so.2", "libgssapi.so.3", "libgssapi_krb5.so"};
}

const TvxSecurityFunctionTable& TvxSspi::GetFunctionTable() {
  if (!FHasTable) LoadSecurityLibrary();
  return FTable;
}

void TvxSspi::LoadSecurityLibrary() {
  if (!FModule) {
    for (const std::string& name : LibraryNames()) {
      FModule = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (FModule) break;
    }
    if (!FModule) RaiseSspiError(vxSspiErrorCannotLoad);
  }
  // Filled locally and copied to FTable only when complete. After a failed lookup FModule stays
  // open, so the next call resolves again without reopening.
  TvxSecurityFunctionTable table;
  // The context step is what the library is loaded for: without it there is nothing to start.
  if (!Resolve(FModule, "gss_init_sec_context", table.InitSecContext))
    RaiseSspiError(vxSspiErrorCannotInitialize);
  const bool complete = Resolve(FModule, "gss_import_name", table.ImportName) &&
                        Resolve(FModule, "gss_release_name", table.ReleaseName) &&
                        Resolve(FModule, "gss_acquire_cred", table.AcquireCred) &&
                        Resolve(FModule, "gss_release_cred", table.ReleaseCred) &&
                        Resolve(FModule, "gss_delete_sec_context", table.DeleteSecContext) &&
                        Resolve(FModule, "gss_release_buffer", table.ReleaseBuffer) &&
                        Resolve(FModule, "gss_display_status", table.DisplayStatus);
  if (!complete) RaiseSspiError(vxSspiErrorNoInitRoutine);
  // The result is ignored because this entry is optional; a missing one leaves null, which
  // AcquireCredentials tests.
  Resolve(FModule, "gss_acquire_cred_with_password", table.AcquireCredWithPassword);
  FTable = table;
  FHasTable = true;
}

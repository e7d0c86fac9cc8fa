#include "transfer/vxWinInet.h"

#include "base/vxLastError.h"
#include "base/vxSysUtils.h"
#include "util/vxUtils.h"

#include <atomic>

namespace {

const TvxWinInetTable EngineTable = [] {
  TvxWinInetTable t;
  t.InternetOpenA = &::InternetOpenA;
  t.InternetCloseHandle = &::InternetCloseHandle;
  t.InternetConnectA = &::InternetConnectA;
  t.InternetReadFile = &::InternetReadFile;
  t.InternetQueryOptionA = &::InternetQueryOptionA;
  t.InternetSetOptionA = &::InternetSetOptionA;
  t.InternetGetLastResponseInfoA = &::InternetGetLastResponseInfoA;
  t.FtpFindFirstFileA = &::FtpFindFirstFileA;
  t.InternetFindNextFileA = &::InternetFindNextFileA;
  t.FtpOpenFileA = &::FtpOpenFileA;
  t.FtpCreateDirectoryA = &::FtpCreateDirectoryA;
  t.FtpRemoveDirectoryA = &::FtpRemoveDirectoryA;
  t.FtpGetFileSize = &::FtpGetFileSize;
  t.HttpOpenRequestA = &::HttpOpenRequestA;
  t.HttpAddRequestHeadersA = &::HttpAddRequestHeadersA;
  t.HttpSendRequestA = &::HttpSendRequestA;
  t.HttpSendRequestExA = &::HttpSendRequestExA;
  t.HttpEndRequestA = &::HttpEndRequestA;
  t.HttpQueryInfoA = &::HttpQueryInfoA;
  t.InternetErrorDlg = &::InternetErrorDlg;
  t.InternetWriteFile = &::InternetWriteFile;
  t.InternetSetFilePointer = &::InternetSetFilePointer;
  t.FtpDeleteFileA = &::FtpDeleteFileA;
  t.InternetSetStatusCallback = &::InternetSetStatusCallback;
  t.FtpRenameFileA = &::FtpRenameFileA;
  t.FtpListFolderA = &::FtpListFolderA;
  t.FtpSetFileTimeA = &::FtpSetFileTimeA;
  t.FtpGetFileHashA = &::FtpGetFileHashA;
  t.SftpFindFirstFileA = &::SftpFindFirstFileA;
  t.SftpOpenFileA = &::SftpOpenFileA;
  t.SftpCreateDirectoryA = &::SftpCreateDirectoryA;
  t.SftpDeleteFileA = &::SftpDeleteFileA;
  t.SftpRemoveDirectoryA = &::SftpRemoveDirectoryA;
  t.SftpRenameFileA = &::SftpRenameFileA;
  t.SftpListFolderA = &::SftpListFolderA;
  t.SftpSetFileTimeA = &::SftpSetFileTimeA;
  t.S3FindFirstFileA = &::S3FindFirstFileA;
  t.S3OpenFileA = &::S3OpenFileA;
  t.S3CreateDirectoryA = &::S3CreateDirectoryA;
  t.S3DeleteFileA = &::S3DeleteFileA;
  t.S3RemoveDirectoryA = &::S3RemoveDirectoryA;
  t.S3RenameFileA = &::S3RenameFileA;
  t.S3ListFolderA = &::S3ListFolderA;
  t.S3SetFileTimeA = &::S3SetFileTimeA;
  t.S3GetFileHashA = &::S3GetFileHashA;
  t.S3DeleteFilesA = &::S3DeleteFilesA;
  return t;
}();

std::atomic<const TvxWinInetTable*> Installed{&EngineTable};
std::atomic<bool> Bound{false};

// Every slot but FtpGetFileSize must be filled.
bool Complete(const TvxWinInetTable& t) {
  const void* required[] = {reinterpret_cast<const void*>(t.InternetOpenA),
                            reinterpret_cast<const void*>(t.InternetCloseHandle),
                            reinterpret_cast<const void*>(t.InternetConnectA),
                            reinterpret_cast<const void*>(t.InternetReadFile),
                            reinterpret_cast<const void*>(t.InternetQueryOptionA),
                            reinterpret_cast<const void*>(t.InternetSetOptionA),
                            reinterpret_cast<const void*>(t.InternetGetLastResponseInfoA),
                            reinterpret_cast<const void*>(t.FtpFindFirstFileA),
                            reinterpret_cast<const void*>(t.InternetFindNextFileA),
                            reinterpret_cast<const void*>(t.FtpOpenFileA),
                            reinterpret_cast<const void*>(t.FtpCreateDirectoryA),
                            reinterpret_cast<const void*>(t.FtpRemoveDirectoryA),
                            reinterpret_cast<const void*>(t.HttpOpenRequestA),
                            reinterpret_cast<const void*>(t.HttpAddRequestHeadersA),
                            reinterpret_cast<const void*>(t.HttpSendRequestA),
                            reinterpret_cast<const void*>(t.HttpSendRequestExA),
                            reinterpret_cast<const void*>(t.HttpEndRequestA),
                            reinterpret_cast<const void*>(t.HttpQueryInfoA),
                            reinterpret_cast<const void*>(t.InternetErrorDlg),
                            reinterpret_cast<const void*>(t.InternetWriteFile),
                            reinterpret_cast<const void*>(t.InternetSetFilePointer),
                            reinterpret_cast<const void*>(t.FtpDeleteFileA),
                            reinterpret_cast<const void*>(t.InternetSetStatusCallback)};
  for (const void* slot : required)
    if (!slot) return false;
  return true;
}

} // namespace

const TvxWinInetTable& vxEngineWinInetTable() {
  return EngineTable;
}

void vxSetWinInetTable(const TvxWinInetTable* table) {
  Installed.store(table ? table : &EngineTable);
  Bound.store(false);
}

const TvxWinInetTable& vxBindWinInet() {
  const TvxWinInetTable& table = *Installed.load();
  if (Bound.load()) return table;
  if (!Complete(table)) throw Exception(SystemErrorText(ENOSYS));
  Bound.store(true);
  return table;
}

bool vxWinInetBound() {
  return Bound.load();
}

void vxUnbindWinInet() {
  Bound.store(false);
}

HINTERNET vxInternetOpen(const char* agent, uint32_t accessType, const char* proxy, const char* proxyBypass,
                         uint32_t flags) {
  return vxBindWinInet().InternetOpenA(agent, accessType, proxy, proxyBypass, flags);
}

HINTERNET vxInternetConnect(HINTERNET session, const char* serverName, INTERNET_PORT port,
                            const char* userName, const char* password, uint32_t service, uint32_t flags,
                            uintptr_t context) {
  return vxBindWinInet().InternetConnectA(session, serverName, port, userName, password, service, flags,
                                          context);
}

bool vxInternetCloseHandle(HINTERNET handle) {
  return vxBindWinInet().InternetCloseHandle(handle);
}

namespace {

// The slot that serves a connect: the SFTP or the S3 one for a connect of that kind (when the table fills
// it), else the FTP one. The kind is asked only of a table that can serve another.
template <class TSlot>
TSlot SlotFor(const TvxWinInetTable& table, HINTERNET connect, TSlot ftp, TSlot sftp, TSlot s3) {
  if (!sftp && !s3) return ftp;
  uint32_t type = 0;
  uint32_t length = sizeof type;
  if (!table.InternetQueryOptionA(connect, INTERNET_OPTION_HANDLE_TYPE, &type, &length)) return ftp;
  if (type == INTERNET_HANDLE_TYPE_CONNECT_SFTP && sftp) return sftp;
  if (type == INTERNET_HANDLE_TYPE_CONNECT_S3 && s3) return s3;
  return ftp;
}

// Calls an optional slot, or fails as the engine does for what it cannot do.
template <class TSlot, class... TArgs> bool CallOptional(TSlot slot, TArgs... args) {
  if (!slot) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return false;
  }
  return slot(args...);
}

} // namespace

HINTERNET vxFtpFindFirstFile(HINTERNET connect, const char* searchFile, WIN32_FIND_DATAA* findData,
                             uint32_t flags, uintptr_t context) {
  const TvxWinInetTable& table = vxBindWinInet();
  return SlotFor(table, connect, table.FtpFindFirstFileA, table.SftpFindFirstFileA,
                 table.S3FindFirstFileA)(connect, searchFile, findData, flags, context);
}

HINTERNET vxFtpOpenFile(HINTERNET connect, const char* fileName, uint32_t access, uint32_t flags,
                        uintptr_t context) {
  const TvxWinInetTable& table = vxBindWinInet();
  return SlotFor(table, connect, table.FtpOpenFileA, table.SftpOpenFileA,
                 table.S3OpenFileA)(connect, fileName, access, flags, context);
}

bool vxFtpCreateDirectory(HINTERNET connect, const char* directory) {
  const TvxWinInetTable& table = vxBindWinInet();
  return SlotFor(table, connect, table.FtpCreateDirectoryA, table.SftpCreateDirectoryA,
                 table.S3CreateDirectoryA)(connect, directory);
}

bool vxFtpDeleteFile(HINTERNET connect, const char* fileName) {
  const TvxWinInetTable& table = vxBindWinInet();
  return SlotFor(table, connect, table.FtpDeleteFileA, table.SftpDeleteFileA, table.S3DeleteFileA)(connect,
                                                                                                   fileName);
}

bool vxFtpRemoveDirectory(HINTERNET connect, const char* directory) {
  const TvxWinInetTable& table = vxBindWinInet();
  return SlotFor(table, connect, table.FtpRemoveDirectoryA, table.SftpRemoveDirectoryA,
                 table.S3RemoveDirectoryA)(connect, directory);
}

bool vxFtpRenameFile(HINTERNET connect, const char* existing, const char* newName) {
  const TvxWinInetTable& table = vxBindWinInet();
  return CallOptional(
      SlotFor(table, connect, table.FtpRenameFileA, table.SftpRenameFileA, table.S3RenameFileA), connect,
      existing, newName);
}

bool vxFtpListFolder(HINTERNET connect, const char* folder, std::string* listing, bool* machineReadable) {
  const TvxWinInetTable& table = vxBindWinInet();
  return CallOptional(
      SlotFor(table, connect, table.FtpListFolderA, table.SftpListFolderA, table.S3ListFolderA), connect,
      folder, listing, machineReadable);
}

bool vxFtpSetFileTime(HINTERNET connect, const char* fileName, int64_t utcSeconds) {
  const TvxWinInetTable& table = vxBindWinInet();
  return CallOptional(
      SlotFor(table, connect, table.FtpSetFileTimeA, table.SftpSetFileTimeA, table.S3SetFileTimeA), connect,
      fileName, utcSeconds);
}

bool vxFtpGetFileHash(HINTERNET connect, const char* fileName, std::string* hash) {
  const TvxWinInetTable& table = vxBindWinInet();
  return CallOptional(SlotFor(table, connect, table.FtpGetFileHashA, decltype(table.FtpGetFileHashA){nullptr},
                              table.S3GetFileHashA),
                      connect, fileName, hash);
}

bool vxDeleteFiles(HINTERNET connect, const std::vector<std::string>* files,
                   std::vector<std::string>* errors) {
  const TvxWinInetTable& table = vxBindWinInet();
  using TSlot = decltype(table.S3DeleteFilesA);
  return CallOptional(SlotFor(table, connect, TSlot{nullptr}, TSlot{nullptr}, table.S3DeleteFilesA), connect,
                      files, errors);
}

uint32_t vxFtpGetFileSize(HINTERNET file, uint32_t* sizeHigh) {
  const TvxWinInetTable& table = vxBindWinInet();
  if (!table.FtpGetFileSize) return 0;
  return table.FtpGetFileSize(file, sizeHigh);
}

HINTERNET vxHttpOpenRequest(HINTERNET connect, const char* verb, const char* objectName, const char* version,
                            const char* referrer, const char** acceptTypes, uint32_t flags,
                            uintptr_t context) {
  return vxBindWinInet().HttpOpenRequestA(connect, verb, objectName, version, referrer, acceptTypes, flags,
                                          context);
}

bool vxHttpAddRequestHeaders(HINTERNET request, const char* headers, uint32_t headersLength,
                             uint32_t modifiers) {
  return vxBindWinInet().HttpAddRequestHeadersA(request, headers, headersLength, modifiers);
}

bool vxHttpSendRequest(HINTERNET request, const char* headers, uint32_t headersLength, const void* optional,
                       uint32_t optionalLength) {
  return vxBindWinInet().HttpSendRequestA(request, headers, headersLength, optional, optionalLength);
}

bool vxHttpSendRequestEx(HINTERNET request, INTERNET_BUFFERSA* buffersIn, INTERNET_BUFFERSA* buffersOut,
                         uint32_t flags, uintptr_t context) {
  return vxBindWinInet().HttpSendRequestExA(request, buffersIn, buffersOut, flags, context);
}

bool vxHttpEndRequest(HINTERNET request, INTERNET_BUFFERSA* buffersOut, uint32_t flags, uintptr_t context) {
  return vxBindWinInet().HttpEndRequestA(request, buffersOut, flags, context);
}

bool vxHttpQueryInfo(HINTERNET request, uint32_t infoLevel, void* buffer, uint32_t* bufferLength,
                     uint32_t* index) {
  return vxBindWinInet().HttpQueryInfoA(request, infoLevel, buffer, bufferLength, index);
}

uint32_t vxInternetErrorDlg(void* window, HINTERNET request, uint32_t error, uint32_t flags, void** data) {
  return vxBindWinInet().InternetErrorDlg(window, request, error, flags, data);
}

bool vxInternetReadFile(HINTERNET file, void* buffer, uint32_t bytesToRead, uint32_t* bytesRead) {
  return vxBindWinInet().InternetReadFile(file, buffer, bytesToRead, bytesRead);
}

bool vxInternetWriteFile(HINTERNET file, const void* buffer, uint32_t bytesToWrite, uint32_t* bytesWritten) {
  return vxBindWinInet().InternetWriteFile(file, buffer, bytesToWrite, bytesWritten);
}

uint32_t vxInternetSetFilePointer(HINTERNET file, int32_t distance, int32_t* distanceHigh,
                                  uint32_t moveMethod, uintptr_t context) {
  return vxBindWinInet().InternetSetFilePointer(file, distance, distanceHigh, moveMethod, context);
}

bool vxInternetQueryOption(HINTERNET handle, uint32_t option, void* buffer, uint32_t* bufferLength) {
  return vxBindWinInet().InternetQueryOptionA(handle, option, buffer, bufferLength);
}

bool vxInternetSetOption(HINTERNET handle, uint32_t option, void* buffer, uint32_t bufferLength) {
  return vxBindWinInet().InternetSetOptionA(handle, option, buffer, bufferLength);
}

bool vxInternetGetLastResponseInfo(uint32_t* error, char* buffer, uint32_t* bufferLength) {
  return vxBindWinInet().InternetGetLastResponseInfoA(error, buffer, bufferLength);
}

INTERNET_STATUS_CALLBACK vxInternetSetStatusCallback(HINTERNET handle, INTERNET_STATUS_CALLBACK callback) {
  return vxBindWinInet().InternetSetStatusCallback(handle, callback);
}

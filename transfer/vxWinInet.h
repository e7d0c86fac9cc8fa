#pragma once
// The WinInet entry points that the library calls: one slot per entry point, bound at link time to the
// internet engine (inet/vxInet.h). Every wrapper binds the table first, then calls through its slot with
// the arguments unchanged. A test swaps the table for a scripted fake with TvxWinInetTableScope.
//
// Binding: when the table is not bound yet, the installed table is checked; a missing slot raises the
// platform's general exception (Exception, not EvxInternetError) with the system text of ENOSYS and leaves
// the table unbound, so the next call tries again. FtpGetFileSize may be missing: its wrapper then returns
// 0 without a call; so may the publishing slots (rename, folder listing, file time, file hash). Binding takes
// no lock; the first call of a run is made before any transfer thread.

#include "inet/vxInet.h"
#include "inet/vxInetS3.h"
#include "inet/vxInetSftp.h"

struct TvxWinInetTable {
  decltype(&::InternetOpenA) InternetOpenA = nullptr;
  decltype(&::InternetCloseHandle) InternetCloseHandle = nullptr;
  decltype(&::InternetConnectA) InternetConnectA = nullptr;
  decltype(&::InternetReadFile) InternetReadFile = nullptr;
  decltype(&::InternetQueryOptionA) InternetQueryOptionA = nullptr;
  decltype(&::InternetSetOptionA) InternetSetOptionA = nullptr;
  decltype(&::InternetGetLastResponseInfoA) InternetGetLastResponseInfoA = nullptr;
  decltype(&::FtpFindFirstFileA) FtpFindFirstFileA = nullptr;
  decltype(&::InternetFindNextFileA) InternetFindNextFileA = nullptr;
  decltype(&::FtpOpenFileA) FtpOpenFileA = nullptr;
  decltype(&::FtpCreateDirectoryA) FtpCreateDirectoryA = nullptr;
  decltype(&::FtpRemoveDirectoryA) FtpRemoveDirectoryA = nullptr;
  decltype(&::FtpGetFileSize) FtpGetFileSize = nullptr; // optional
  decltype(&::HttpOpenRequestA) HttpOpenRequestA = nullptr;
  decltype(&::HttpAddRequestHeadersA) HttpAddRequestHeadersA = nullptr;
  decltype(&::HttpSendRequestA) HttpSendRequestA = nullptr;
  decltype(&::HttpSendRequestExA) HttpSendRequestExA = nullptr;
  decltype(&::HttpEndRequestA) HttpEndRequestA = nullptr;
  decltype(&::HttpQueryInfoA) HttpQueryInfoA = nullptr;
  decltype(&::InternetErrorDlg) InternetErrorDlg = nullptr;
  decltype(&::InternetWriteFile) InternetWriteFile = nullptr;
  decltype(&::InternetSetFilePointer) InternetSetFilePointer = nullptr;
  decltype(&::FtpDeleteFileA) FtpDeleteFileA = nullptr;
  decltype(&::InternetSetStatusCallback) InternetSetStatusCallback = nullptr;
  // Optional: publishing runs that compare or rename ask for them; an empty slot fails the call alone.
  decltype(&::FtpRenameFileA) FtpRenameFileA = nullptr;
  decltype(&::FtpListFolderA) FtpListFolderA = nullptr;
  decltype(&::FtpSetFileTimeA) FtpSetFileTimeA = nullptr;
  decltype(&::FtpGetFileHashA) FtpGetFileHashA = nullptr;
  // Optional: the FTP wrappers below call these instead for a connect handle of INTERNET_SERVICE_SFTP.
  decltype(&::SftpFindFirstFileA) SftpFindFirstFileA = nullptr;
  decltype(&::SftpOpenFileA) SftpOpenFileA = nullptr;
  decltype(&::SftpCreateDirectoryA) SftpCreateDirectoryA = nullptr;
  decltype(&::SftpDeleteFileA) SftpDeleteFileA = nullptr;
  decltype(&::SftpRemoveDirectoryA) SftpRemoveDirectoryA = nullptr;
  decltype(&::SftpRenameFileA) SftpRenameFileA = nullptr;
  decltype(&::SftpListFolderA) SftpListFolderA = nullptr;
  decltype(&::SftpSetFileTimeA) SftpSetFileTimeA = nullptr;
  decltype(&::S3FindFirstFileA) S3FindFirstFileA = nullptr;
  decltype(&::S3OpenFileA) S3OpenFileA = nullptr;
  decltype(&::S3CreateDirectoryA) S3CreateDirectoryA = nullptr;
  decltype(&::S3DeleteFileA) S3DeleteFileA = nullptr;
  decltype(&::S3RemoveDirectoryA) S3RemoveDirectoryA = nullptr;
  decltype(&::S3RenameFileA) S3RenameFileA = nullptr;
  decltype(&::S3ListFolderA) S3ListFolderA = nullptr;
  decltype(&::S3SetFileTimeA) S3SetFileTimeA = nullptr;
  decltype(&::S3GetFileHashA) S3GetFileHashA = nullptr;
  decltype(&::S3DeleteFilesA) S3DeleteFilesA = nullptr;
};

// The engine's entry points, every slot filled.
const TvxWinInetTable& vxEngineWinInetTable();
// Installs `table` (not owned; it must outlive its use) for the calls that follow, or the engine's table
// for nullptr, and clears the bound mark.
void vxSetWinInetTable(const TvxWinInetTable* table);
// Binds the installed table (see above); raises Exception when a required slot is empty.
const TvxWinInetTable& vxBindWinInet();
bool vxWinInetBound();
// Program end: clears the bound mark.
void vxUnbindWinInet();

// Installs a table for the life of the scope and restores the engine's afterwards (tests).
class TvxWinInetTableScope {
public:
  explicit TvxWinInetTableScope(const TvxWinInetTable& table) { vxSetWinInetTable(&table); }
  ~TvxWinInetTableScope() { vxSetWinInetTable(nullptr); }
  TvxWinInetTableScope(const TvxWinInetTableScope&) = delete;
  TvxWinInetTableScope& operator=(const TvxWinInetTableScope&) = delete;
};

// ---- Wrappers: bind, then call through the slot ----

HINTERNET vxInternetOpen(const char* agent, uint32_t accessType, const char* proxy, const char* proxyBypass,
                         uint32_t flags);
HINTERNET vxInternetConnect(HINTERNET session, const char* serverName, INTERNET_PORT port,
                            const char* userName, const char* password, uint32_t service, uint32_t flags,
                            uintptr_t context);
bool vxInternetCloseHandle(HINTERNET handle);
// The FTP operations below serve an SFTP or S3 connect as well (the Sftp and S3 slots, when filled).
HINTERNET vxFtpFindFirstFile(HINTERNET connect, const char* searchFile, WIN32_FIND_DATAA* findData,
                             uint32_t flags, uintptr_t context);
HINTERNET vxFtpOpenFile(HINTERNET connect, const char* fileName, uint32_t access, uint32_t flags,
                        uintptr_t context);
bool vxFtpCreateDirectory(HINTERNET connect, const char* directory);
bool vxFtpDeleteFile(HINTERNET connect, const char* fileName);
bool vxFtpRemoveDirectory(HINTERNET connect, const char* directory);
// The optional slots: an empty one fails with ERROR_NOT_SUPPORTED.
bool vxFtpRenameFile(HINTERNET connect, const char* existing, const char* newName);
bool vxFtpListFolder(HINTERNET connect, const char* folder, std::string* listing, bool* machineReadable);
bool vxFtpSetFileTime(HINTERNET connect, const char* fileName, int64_t utcSeconds);
bool vxFtpGetFileHash(HINTERNET connect, const char* fileName, std::string* hash);
// Several files in as few requests as the server takes (an object store); ERROR_NOT_SUPPORTED for a connect
// that deletes one at a time.
bool vxDeleteFiles(HINTERNET connect, const std::vector<std::string>* files,
                   std::vector<std::string>* errors);
// The low 32 bits of the size; the high ones through `sizeHigh`. 0 without a call when the slot is empty.
uint32_t vxFtpGetFileSize(HINTERNET file, uint32_t* sizeHigh);
HINTERNET vxHttpOpenRequest(HINTERNET connect, const char* verb, const char* objectName, const char* version,
                            const char* referrer, const char** acceptTypes, uint32_t flags,
                            uintptr_t context);
bool vxHttpAddRequestHeaders(HINTERNET request, const char* headers, uint32_t headersLength,
                             uint32_t modifiers);
bool vxHttpSendRequest(HINTERNET request, const char* headers, uint32_t headersLength, const void* optional,
                       uint32_t optionalLength);
bool vxHttpSendRequestEx(HINTERNET request, INTERNET_BUFFERSA* buffersIn, INTERNET_BUFFERSA* buffersOut,
                         uint32_t flags, uintptr_t context);
bool vxHttpEndRequest(HINTERNET request, INTERNET_BUFFERSA* buffersOut, uint32_t flags, uintptr_t context);
bool vxHttpQueryInfo(HINTERNET request, uint32_t infoLevel, void* buffer, uint32_t* bufferLength,
                     uint32_t* index);
uint32_t vxInternetErrorDlg(void* window, HINTERNET request, uint32_t error, uint32_t flags, void** data);
bool vxInternetReadFile(HINTERNET file, void* buffer, uint32_t bytesToRead, uint32_t* bytesRead);
bool vxInternetWriteFile(HINTERNET file, const void* buffer, uint32_t bytesToWrite, uint32_t* bytesWritten);
uint32_t vxInternetSetFilePointer(HINTERNET file, int32_t distance, int32_t* distanceHigh,
                                  uint32_t moveMethod, uintptr_t context);
bool vxInternetQueryOption(HINTERNET handle, uint32_t option, void* buffer, uint32_t* bufferLength);
bool vxInternetSetOption(HINTERNET handle, uint32_t option, void* buffer, uint32_t bufferLength);
bool vxInternetGetLastResponseInfo(uint32_t* error, char* buffer, uint32_t* bufferLength);
INTERNET_STATUS_CALLBACK vxInternetSetStatusCallback(HINTERNET handle, INTERNET_STATUS_CALLBACK callback);

#pragma once
// SFTP over libssh (vxSshLink.h): InternetConnectA with INTERNET_SERVICE_SFTP logs in and checks the
// server's host key at once (vxInet.h: options, codes); every operation on the connect handle then reuses
// that one SSH connection. The server name may be a Host alias of the user's SSH config (vxSshConfig.h).
// Paths are absolute; "/~" is the login's home folder and "/~/x" a name below it.
//
// The operations mirror their FTP namesakes:
// - SftpOpenFileA (GENERIC_WRITE): the server has opened the file when this returns (a refusal, such as a
//   missing folder, fails here before any data); the data follows by InternetWriteFile, one block at a
//   time, and InternetCloseHandle of the file finishes the upload and reports its outcome. One file per
//   connect handle at a time.
// - SftpCreateDirectoryA: one folder (its parent must exist); fails with ERROR_INTERNET_EXTENDED_ERROR and
//   the server's refusal as the last response.
// - SftpFindFirstFileA: one entry's type and size (a missing one: 0 with ERROR_FILE_NOT_FOUND); the search
//   handle yields no more entries.
// - SftpDeleteFileA ("rm"), SftpRemoveDirectoryA ("rmdir", an empty folder): a refusal fails with
//   ERROR_INTERNET_EXTENDED_ERROR and the server's text.
// - SftpRenameFileA: replaces an existing file, atomically where the server offers POSIX rename (OpenSSH
//   does); where it does not, its rename refuses an existing target: only then is the target removed and
//   the rename tried again.
// - SftpListFolderA: the long ("ls -l") listing of a folder, never machine-readable; a missing folder: false
//   with ERROR_FILE_NOT_FOUND.
// - SftpSetFileTimeA: a file's modification time (UTC seconds; the access time becomes now); a negative
//   time sets nothing and tells that times can be set.
// Closing a handle from another thread makes a call blocked under it fail with 12017.

#include "inet/vxInetCore.h"

#include <string>

HINTERNET SftpOpenFileA(HINTERNET hConnect, const char* lpszFileName, uint32_t dwAccess, uint32_t dwFlags,
                        uintptr_t dwContext);
bool SftpCreateDirectoryA(HINTERNET hConnect, const char* lpszDirectory);
HINTERNET SftpFindFirstFileA(HINTERNET hConnect, const char* lpszSearchFile, WIN32_FIND_DATAA* lpFindFileData,
                             uint32_t dwFlags, uintptr_t dwContext);

bool SftpRemoveDirectoryA(HINTERNET hConnect, const char* lpszDirectory);
bool SftpDeleteFileA(HINTERNET hConnect, const char* lpszFileName);
bool SftpRenameFileA(HINTERNET hConnect, const char* lpszExisting, const char* lpszNew);
bool SftpListFolderA(HINTERNET hConnect, const char* lpszFolder, std::string* listing, bool* machineReadable);
bool SftpSetFileTimeA(HINTERNET hConnect, const char* lpszFileName, int64_t utcSeconds);

// For the core's InternetConnectA: makes the connect handle and logs in.
HINTERNET vxSftpConnect(const std::shared_ptr<TvxInetSession>& session, const std::string& server,
                        INTERNET_PORT port, const std::string& userName, const std::string& password,
                        uint32_t flags, uintptr_t context);

// The fingerprint of a host key blob as ssh shows it: "SHA256:" and the unpadded base64 of its digest.
std::string vxSshKeyFingerprint(const std::string& keyBlob);

#pragma once
// S3-compatible object stores over the core: InternetConnectA with INTERNET_SERVICE_S3 (vxInet.h: the
// bucket as the server, the key pair as the account, the store's place and the signing by options) checks
// the key pair and the bucket at once with one listing request; a refused key pair fails there with
// ERROR_INTERNET_S3_KEY_REFUSED, a missing bucket with ERROR_INTERNET_S3_NO_BUCKET, and the last response
// names the key or the bucket. Every request is signed (AWS Signature V4) on the connect's channel, so a
// parked connection serves the next file.
//
// Paths are the destination URL's: "/" followed by the object's key. The operations mirror their FTP
// namesakes, so that the transfer layer's FTP steps publish to a bucket unchanged:
// - S3OpenFileA (GENERIC_WRITE): the blocks written are kept in memory up to the part size
//   (INTERNET_OPTION_S3_PART_SIZE); a file no larger goes in one PUT when the handle closes, a larger one
//   in parts as they fill, completed at the close and confirmed by HEAD. Every body carries its
//   Content-MD5, so the store refuses one that was damaged on the way; every object gets the media type of
//   its name and the header lines of INTERNET_OPTION_S3_HEADERS. An upload that fails or is abandoned is
//   aborted, so no parts are left stored.
// - S3FindFirstFileA: HEAD of the key (size and time); the root, a path ending in "/" and a key prefix
//   with objects below it: a folder.
// - S3CreateDirectoryA, S3RemoveDirectoryA: keys carry their folders: nothing to make or remove.
// - S3DeleteFileA: DELETE of the key (a missing key is no error on a store); S3DeleteFilesA: many keys by
//   DeleteObjects.
// - S3RenameFileA: a copy within the store, then a DELETE of the source.
// - S3ListFolderA: the folder's members as machine-readable listing lines ("type=file;size=N;modify=
//   YYYYMMDDhhmmss; NAME", "type=dir; NAME"). One ListObjectsV2 of everything below the folder, every page,
//   answers for the folders below it as well, until the connect writes, deletes or renames.
// - S3GetFileHashA: "MD5 hex" of an object stored in one piece, from its ETag (the last listing's, else a
//   HEAD); of one stored in parts "S3-PARTS-SIZE hex-N", its ETag with the part size this connect uses.
// - S3SetFileTimeA: a store keeps its own time: ERROR_NOT_SUPPORTED.
// Closing a handle from another thread makes a call blocked under it fail with 12017.

#include "inet/vxInetCore.h"

#include <string>
#include <vector>

HINTERNET S3OpenFileA(HINTERNET hConnect, const char* lpszFileName, uint32_t dwAccess, uint32_t dwFlags,
                      uintptr_t dwContext);
HINTERNET S3FindFirstFileA(HINTERNET hConnect, const char* lpszSearchFile, WIN32_FIND_DATAA* lpFindFileData,
                           uint32_t dwFlags, uintptr_t dwContext);
bool S3CreateDirectoryA(HINTERNET hConnect, const char* lpszDirectory);
bool S3RemoveDirectoryA(HINTERNET hConnect, const char* lpszDirectory);
bool S3DeleteFileA(HINTERNET hConnect, const char* lpszFileName);
bool S3RenameFileA(HINTERNET hConnect, const char* lpszExisting, const char* lpszNew);
bool S3ListFolderA(HINTERNET hConnect, const char* lpszFolder, std::string* listing, bool* machineReadable);
bool S3GetFileHashA(HINTERNET hConnect, const char* lpszFileName, std::string* hash);
bool S3SetFileTimeA(HINTERNET hConnect, const char* lpszFileName, int64_t utcSeconds);
// DeleteObjects, a thousand keys a request: `errors` gets one entry per path, "" where the key is gone,
// else the store's refusal; false only when a request got no answer or was refused whole.
bool S3DeleteFilesA(HINTERNET hConnect, const std::vector<std::string>* paths,
                    std::vector<std::string>* errors);

// For the core's InternetConnectA: makes the connect handle and checks the key pair and the bucket.
HINTERNET vxS3Connect(const std::shared_ptr<TvxInetSession>& session, const std::string& server,
                      INTERNET_PORT port, const std::string& userName, const std::string& password,
                      uint32_t flags, uintptr_t context);

constexpr uint32_t vxS3DefaultPartSize = 16u << 20;
// The store takes no part below 5 MiB but the last.
constexpr uint32_t vxS3MinPartSize = 5u << 20;

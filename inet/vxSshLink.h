#pragma once
// One SSH connection with its SFTP channel (libssh, non-blocking, driven on the calling thread): the
// connect with the host key check against the known hosts files, the login (agent, key files, password),
// and the SFTP requests the engine makes. Every wait polls the socket in short steps and ends at once when
// the owner's handle is closed, or when nothing moved under its session for the idle limit. Failures set
// the thread's last error and response as the engine's calls do.
//
// Uploads pipeline their writes: up to a window of WRITE requests is in flight before the first answer is
// waited for, so that a long round trip does not cost one wait per block.

#include "inet/vxInetHandles.h"
#include "inet/vxInetPool.h"
#include "inet/vxSftpPackets.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct ssh_session_struct;
struct ssh_channel_struct;

// Everything a link is made and logged in under.
struct TvxSshSettings {
  std::string Host; // as reached (after the config's HostName)
  uint16_t Port = 22;
  std::string User;
  std::string Password;                // "" : no password login
  std::vector<std::string> Identities; // private key files, in the order they are tried
  std::string Passphrase;              // for an encrypted key
  std::vector<std::string> KnownHosts; // read in order; the first is where a new key goes
  size_t UserKnownHosts = 1; // how many of them, at the front, are the user's (the rest the system's)
  bool AcceptNewHostKey = false;
  bool HashNewHostKey = false;
  uint32_t ConnectIdleMs = 60000; // silence allowed while connecting and logging in
  uint32_t RequestIdleMs = 60000; // silence allowed under an SFTP request
};

class TvxSshLink {
public:
  ~TvxSshLink();
  TvxSshLink(const TvxSshLink&) = delete;
  TvxSshLink& operator=(const TvxSshLink&) = delete;

  // Connects, checks the host key, logs in and starts SFTP; null with the last error set.
  static std::unique_ptr<TvxSshLink> Open(TvxInetObject& owner, const TvxSshSettings& settings);

  // Whether the link may serve another connect: nothing failed on it and no upload is under way.
  bool Reusable() const { return Healthy_ && Outstanding_.empty(); }
  // Whether a parked link is still quiet (a server that closed it made its socket readable).
  bool Quiet() const;
  // The silence allowed under a request from now on (a reused link serves a connect of its own).
  void SetIdleMs(uint32_t ms) { IdleMs_ = ms; }

  // The requests; each fails with the server's status as ERROR_INTERNET_EXTENDED_ERROR (the text as the
  // last response), ERROR_FILE_NOT_FOUND for a missing entry where told, 12017 or 12002.
  bool MakeDirectory(TvxInetObject& owner, const std::string& path);
  bool RemoveDirectory(TvxInetObject& owner, const std::string& path);
  bool Remove(TvxInetObject& owner, const std::string& path);
  // Replaces an existing target atomically where the server offers POSIX rename; else a plain rename.
  bool Rename(TvxInetObject& owner, const std::string& from, const std::string& to, bool& refused);
  bool SetModificationTime(TvxInetObject& owner, const std::string& path, int64_t utcSeconds);
  // False with ERROR_FILE_NOT_FOUND for an entry that is not there (or cannot be seen).
  bool Stat(TvxInetObject& owner, const std::string& path, TvxSftpAttributes& attributes);
  // The long ("ls -l") lines of a folder, "." and ".." left out, each ended by CR LF.
  bool List(TvxInetObject& owner, const std::string& path, std::string& listing);

  // An upload: open (created or truncated), write blocks at growing offsets, close (every write answered).
  bool OpenForWriting(TvxInetObject& owner, const std::string& path, std::string& handle);
  bool Write(TvxInetObject& owner, const std::string& handle, uint64_t offset, const void* data, size_t size);
  bool CloseFile(TvxInetObject& owner, const std::string& handle);
  // Gives up an upload under way (its answers are not awaited); the link serves no more.
  void Abandon() { Healthy_ = false; }

private:
  TvxSshLink();
  enum class TWait { Ready, Cancelled, TimedOut, Failed };
  bool Connect(TvxInetObject& owner, const TvxSshSettings& settings);
  bool CheckHostKey(const TvxSshSettings& settings);
  bool LogIn(TvxInetObject& owner, const TvxSshSettings& settings);
  bool LogInByKeys(TvxInetObject& owner, const TvxSshSettings& settings, std::string& keyProblem);
  bool LogInByPassword(TvxInetObject& owner, const TvxSshSettings& settings, uint32_t methods);
  bool StartSftp(TvxInetObject& owner);
  // Repeats a non-blocking libssh step while it says "again", waiting for the socket between.
  template <class TStep> int Repeat(TvxInetObject& owner, uint32_t idleMs, int again, TStep step);
  TWait WaitForSocket(TvxInetObject& owner, uint32_t idleMs);
  bool FailWait(TWait wait, const std::string& what);
  bool FailSsh(const std::string& what);

  // SFTP packets.
  uint32_t Send(TvxInetObject& owner, uint8_t type, const std::string& body, bool& ok);
  bool SendRaw(TvxInetObject& owner, const std::string& packet);
  bool ReadAvailable();
  bool Await(TvxInetObject& owner, uint32_t id, TvxSftpReply& reply);
  bool AwaitAny(TvxInetObject& owner, uint32_t& id, TvxSftpReply& reply);
  bool Request(TvxInetObject& owner, uint8_t type, const std::string& body, TvxSftpReply& reply);
  bool StatusRequest(TvxInetObject& owner, uint8_t type, const std::string& body);
  bool FailStatus(const TvxSftpReply& reply);
  bool ReadDirectory(TvxInetObject& owner, const std::string& handle, std::string& listing, bool& more);

  ssh_session_struct* Session_ = nullptr;
  ssh_channel_struct* Channel_ = nullptr;
  uint32_t IdleMs_ = 60000; // silence allowed under an SFTP request
  bool Healthy_ = false;
  bool PosixRename_ = false;
  uint32_t NextId_ = 1;
  std::string In_;                           // received bytes not yet cut into packets
  std::map<uint32_t, TvxSftpReply> Replies_; // answers not yet claimed
  std::vector<uint32_t> Outstanding_;        // writes not yet answered
  TvxSftpReply FirstWriteFailure_;           // the first refused write of the upload under way
  std::string Where_;                        // "host:port", for messages
  friend class TvxSshPool;
};

// Whether the private key file is encrypted (its import asks for a passphrase).
bool vxSshKeyIsEncrypted(const std::string& file);

// Idle links kept for reuse, keyed by everything they were made under, like the engine's pool of
// libcurl connections.
std::unique_ptr<TvxSshLink> vxTakeParkedSshLink(const TvxPoolKey& key);
void vxParkSshLink(const TvxPoolKey& key, std::unique_ptr<TvxSshLink> link);

#pragma once
// Readers of FTP folder listings: MLSD/MLST fact lines and the Unix and DOS layouts of LIST.
// No network code: the caller fetches the text and hands it in, with the current time for the
// LIST layouts that leave out the year.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "inet/vxRemoteEntry.h"

enum TvxListingLineKind {
  lkEntry,     // an entry was read
  lkSkipped,   // nothing to report: blank, "total N", ".", "..", devices, pipes and sockets
  lkUnreadable // a line that could not be read; ask for the name's size and time on their own
};

enum TvxFtpListingFormat {
  lfMlsd, // RFC 3659 fact lines
  lfList  // LIST output: each line Unix or DOS, told apart by its first column
};

// An MLSD line "type=file;size=12;modify=20261222101500.250; name" (MLST's one leading space is
// accepted too). Facts are case-insensitive, unknown ones ignored ("unique" is kept as sent); the fraction of
// "modify" is dropped and the time has a precision of 1 second.
TvxListingLineKind ParseMlsxLine(std::string_view line, TvxRemoteEntry& entry);

// A LIST line of the Unix layout ("-rw-r--r-- 1 owner group 1234 Dec 22 10:15 name") or the DOS
// layout ("12-22-26  10:15AM  <DIR>  name"). `nowUtc` places a time column in its year: the
// latest year that does not put the entry more than a day after now. A time column has a
// precision of 60 seconds, a year column 86400. Times are taken as UTC: a listing names no zone.
TvxListingLineKind ParseListLine(std::string_view line, int64_t nowUtc, TvxRemoteEntry& entry);

struct TvxFtpListing {
  std::vector<TvxRemoteEntry> Entries;
  std::vector<std::string> Unreadable; // the lines that could not be read, as sent
  // True when every line was read or skipped: a name missing from Entries is then not on the server.
  bool Complete() const { return Unreadable.empty(); }
};

// Splits the text at CR LF or LF and reads each line in the given format.
TvxFtpListing ParseFtpListing(std::string_view text, TvxFtpListingFormat format, int64_t nowUtc);

// The listing inside the reply to "STAT folder" (all its lines joined by CR LF, `code` its three digits):
// the lines between the first and the last, each without the "NNN-" some servers put before every line.
// "" when the reply holds no such line.
std::string FtpStatListing(std::string_view reply, int code);

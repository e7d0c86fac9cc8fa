#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>

#include "base/vxStream.h"
#include "http/SspiTestSupport.h"
#include "http/vxSspiAuth.h"

namespace {

// A client on a system without the security library.
class TNoLibraryClient : public TvxNtAuthClientSspi {
public:
  std::vector<std::string> LibraryNames() const override { return {"libvx-no-such-security.so.9"}; }
};

std::string StreamText(TMemoryStream& stream) {
  return std::string(reinterpret_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.Size()));
}

void Put16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    s[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A server's challenge message: a domain name, negotiate flags for NTLMv2 with Unicode, signing and
// sealing, a fixed
// server challenge and target information naming the domain and the computer.
std::string NtlmChallengeMessage() {
  auto utf16 = [](const std::string& a) {
    std::string w;
    for (char c : a) {
      w.push_back(c);
      w.push_back('\0');
    }
    return w;
  };
  const std::string domain = utf16("DOM");
  std::string info;
  auto av = [&](uint16_t id, const std::string& value) {
    std::string pair(4, '\0');
    Put16(pair, 0, id);
    Put16(pair, 2, static_cast<uint16_t>(value.size()));
    info += pair + value;
  };
  av(2, domain);            // NetBIOS domain
  av(1, utf16("SRV"));      // NetBIOS computer
  std::string now(8, '\0'); // the server's clock, which the client checks
  const auto ticks = static_cast<uint64_t>(UnixToFileTime(time(nullptr)));
  for (int i = 0; i < 8; ++i)
    now[i] = static_cast<char>((ticks >> (8 * i)) & 0xFF);
  av(7, now);
  av(0, ""); // end of list
  std::string m(56, '\0');
  std::memcpy(m.data(), "NTLMSSP\0", 8);
  Put32(m, 8, 2);
  Put16(m, 12, static_cast<uint16_t>(domain.size()));
  Put16(m, 14, static_cast<uint16_t>(domain.size()));
  Put32(m, 16, 56);
  Put32(m, 20,
        0x00000001 | 0x00000010 | 0x00000020 | 0x40000000 | 0x00000200 | 0x00080000 | 0x00800000 |
            0x00010000 | 0x20000000 | 0x80000000);
  std::memcpy(m.data() + 24, "\x01\x23\x45\x67\x89\xab\xcd\xef", 8);
  Put16(m, 40, static_cast<uint16_t>(info.size()));
  Put16(m, 42, static_cast<uint16_t>(info.size()));
  Put32(m, 44, static_cast<uint32_t>(56 + domain.size()));
  return m + domain + info;
}

} // namespace

TEST(SspiIdentity, SplitsDomainAtTheFirstSeparator) {
  struct {
    const char* Text;
    const char* Domain;
    const char* User;
  } const cases[] = {
      {"DOM\\usr", "DOM", "usr"}, {"DOM/usr", "DOM", "usr"}, {"usr", "", "usr"},
      {"a\\b/c", "a", "b/c"},     {"a/b\\c", "a/b", "c"},    {"\\usr", "", "usr"},
  };
  for (const auto& c : cases) {
    TvxAuthIdentity identity(c.Text, "pw");
    EXPECT_EQ(identity.Domain(), c.Domain) << c.Text;
    EXPECT_EQ(identity.User(), c.User) << c.Text;
    EXPECT_EQ(identity.Password(), "pw");
  }
}

TEST(SspiIdentity, RecordHoldsTerminatedCopiesAndLeavesEmptyPartsOut) {
  TvxAuthIdentity identity("DOM\\usr", "");
  const SEC_WINNT_AUTH_IDENTITY_A& record = identity.GetIdentity();
  ASSERT_NE(record.User, nullptr);
  EXPECT_STREQ(reinterpret_cast<const char*>(record.User), "usr");
  EXPECT_EQ(record.UserLength, 3u);
  EXPECT_STREQ(reinterpret_cast<const char*>(record.Domain), "DOM");
  EXPECT_EQ(record.DomainLength, 3u);
  EXPECT_EQ(record.Password, nullptr);
  EXPECT_EQ(record.PasswordLength, 0u);
  EXPECT_EQ(record.Flags, 1u);

  identity.ClearIdentity();
  EXPECT_EQ(record.User, nullptr);
  EXPECT_EQ(record.Domain, nullptr);
  EXPECT_EQ(record.UserLength + record.DomainLength + record.PasswordLength, 0u);
  EXPECT_EQ(record.Flags, 1u);

  TvxAuthIdentity withPassword("usr", "secret");
  const SEC_WINNT_AUTH_IDENTITY_A& second = withPassword.GetIdentity();
  EXPECT_STREQ(reinterpret_cast<const char*>(second.Password), "secret");
  EXPECT_EQ(second.PasswordLength, 6u);
  EXPECT_EQ(second.Domain, nullptr);
}

TEST(SspiErrors, TextsComeFromTheTableTheLibraryOrTheCode) {
  EXPECT_EQ(GetSspiErrorText(-1), "Could not load the dll (schannel.dll, security.dll or secur32.dll)");
  EXPECT_EQ(GetSspiErrorText(-3), "Could not initialize the security package");
  EXPECT_EQ(GetSspiErrorText(20), "Out of memory");
  // Not a status the library defines: the code itself, in upper-case hexadecimal.
  EXPECT_EQ(GetSspiErrorText(0x7ABCDEF0), "The unknown error was occured: 7ABCDEF0");
  EXPECT_EQ(GetSspiErrorText(static_cast<int32_t>(0x80090305u)), "The unknown error was occured: 80090305");

  try {
    RaiseSspiError(-2);
    FAIL() << "no exception";
  } catch (const EvxSSPIError& e) {
    EXPECT_EQ(e.ErrorCode(), -2);
    EXPECT_EQ(e.Message(), "Could not get security initialization routine");
  }
}

TEST(SspiErrors, LibraryTextLosesItsTrailingFullStop) {
  TvxSspi probe;
  try {
    probe.GetFunctionTable();
  } catch (const EvxSSPIError&) {
    GTEST_SKIP() << "no security library on this system";
  }
  const std::string noCredentials = GetSspiErrorText(0x70000);
  EXPECT_FALSE(noCredentials.empty());
  EXPECT_EQ(noCredentials.find("unknown error"), std::string::npos);
  const std::string unspecified = GetSspiErrorText(0xD0000);
  ASSERT_FALSE(unspecified.empty());
  EXPECT_NE(unspecified.back(), '.');
  EXPECT_NE(unspecified.back(), ' ');
}

TEST(SspiClient, WithoutLibraryRaisesCannotLoadAndHoldsNothing) {
  TNoLibraryClient client;
  TMemoryStream stream;
  try {
    client.GenerateToken("NTLM", stream, "HTTP/localhost", nullptr);
    FAIL() << "no exception";
  } catch (const EvxSSPIError& e) {
    EXPECT_EQ(e.ErrorCode(), vxSspiErrorCannotLoad);
    EXPECT_EQ(e.Message(), GetSspiErrorText(-1));
  }
  EXPECT_FALSE(client.Loaded());
  EXPECT_FALSE(client.HasCredentials());
  client.ResetContext(); // nothing to free, and no library needed for that
}

TEST(SspiClient, UnknownPackageIsRaisedWithTheLibrarysStatus) {
  TvxNtAuthClientSspi client;
  TMemoryStream stream;
  try {
    client.GenerateToken("NoSuchPackage", stream, "HTTP/localhost", nullptr);
    FAIL() << "no exception";
  } catch (const EvxSSPIError& e) {
    if (e.ErrorCode() == vxSspiErrorCannotLoad) GTEST_SKIP() << "no security library";
    EXPECT_EQ(e.ErrorCode(), static_cast<int32_t>(vxGssBadMech));
    EXPECT_FALSE(e.Message().empty());
  }
}

TEST(SspiClient, NtlmExchangeRunsNegotiateChallengeAuthenticate) {
  if (!NtlmAvailable()) GTEST_SKIP() << "the NTLM mechanism is not installed";
  TvxNtAuthClientSspi client;
  TvxAuthIdentity identity("DOM\\usr", "secret");
  TMemoryStream stream;

  // First step: no input, a negotiate message out, the exchange goes on.
  EXPECT_FALSE(client.GenerateToken("NTLM", stream, "HTTP/localhost", &identity));
  EXPECT_TRUE(client.HasCredentials());
  EXPECT_EQ(stream.Position(), 0);
  const std::string negotiate = StreamText(stream);
  ASSERT_GE(negotiate.size(), 12u);
  EXPECT_EQ(negotiate.substr(0, 8), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(negotiate[8], 1);

  // Second step on the same context: the server's challenge in, the authenticate message out.
  stream.SetSize(0);
  const std::string challenge = NtlmChallengeMessage();
  stream.WriteBuffer(challenge.data(), static_cast<int32_t>(challenge.size()));
  stream.Seek(0, soBeginning);
  EXPECT_TRUE(client.GenerateToken("NTLM", stream, "HTTP/localhost", &identity));
  const std::string authenticate = StreamText(stream);
  ASSERT_GE(authenticate.size(), 12u);
  EXPECT_EQ(authenticate.substr(0, 8), std::string("NTLMSSP\0", 8));
  EXPECT_EQ(authenticate[8], 3);
  EXPECT_EQ(authenticate.find("secret"), std::string::npos);

  // A new exchange (empty stream) starts afresh with new credentials.
  stream.SetSize(0);
  EXPECT_FALSE(client.GenerateToken("NTLM", stream, "HTTP/localhost", &identity));
  EXPECT_EQ(StreamText(stream)[8], 1);
}

TEST(SspiClient, FailedStepKeepsTheStreamAndIsRaised) {
  if (!NtlmAvailable()) GTEST_SKIP() << "the NTLM mechanism is not installed";
  TvxNtAuthClientSspi client;
  TvxAuthIdentity identity("usr", "secret");
  TMemoryStream stream;
  client.GenerateToken("NTLM", stream, "HTTP/localhost", &identity);
  stream.SetSize(0);
  const std::string garbage = "this is no challenge message";
  stream.WriteBuffer(garbage.data(), static_cast<int32_t>(garbage.size()));
  stream.Seek(0, soBeginning);
  try {
    client.GenerateToken("NTLM", stream, "HTTP/localhost", &identity);
    FAIL() << "no exception";
  } catch (const EvxSSPIError& e) {
    EXPECT_NE(e.ErrorCode(), 0);
    EXPECT_EQ(e.Message().find("secret"), std::string::npos);
  }
  EXPECT_EQ(StreamText(stream), garbage);
}

// The NTLM mechanism leaks the digest objects it fetches each time it is loaded; that is the
// mechanism's own, not a leak of ours. Its frames show only with the slow unwinder (OpenSSL
// keeps no frame pointers).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:gssntlmssp.so\n";
}
extern "C" const char* __asan_default_options() {
  return "fast_unwind_on_malloc=0";
}

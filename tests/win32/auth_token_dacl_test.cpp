// The token file on Windows: written with an access list of its owner alone, and replaced when
// others may read it.
#include <windows.h>
// windows.h first: the others need its types.
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include "core/vpn/desktop/portable/auth_token.h"
#include "core/vpn/desktop/portable/text_util.h"
#include "win32_support.h"

namespace velmora::desktop {
namespace {

using win32test::wide;

std::wstring userSid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  unsigned char buffer[256];
  DWORD size = sizeof buffer;
  ::GetTokenInformation(token, TokenUser, buffer, size, &size);
  ::CloseHandle(token);
  wchar_t* text = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, &text);
  std::wstring sid = text;
  ::LocalFree(text);
  return sid;
}

// The file's owner and access list as SDDL text, e.g. "O:S-1-5-21-...D:P(A;;FA;;;S-1-5-21-...)".
std::wstring securityText(const std::string& file) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(wide(file).c_str(), SE_FILE_OBJECT,
                              OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS) {
    return L"<unreadable>";
  }
  wchar_t* text = nullptr;
  ::ConvertSecurityDescriptorToStringSecurityDescriptorW(
      sd, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr);
  std::wstring out = text ? text : L"";
  ::LocalFree(text);
  ::LocalFree(sd);
  return out;
}

void applySecurity(const std::string& file, const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1,
                                                                     &sd, nullptr));
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL dacl = nullptr;
  ::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  ::GetSecurityDescriptorControl(sd, &control, &revision);
  const SECURITY_INFORMATION what =
      DACL_SECURITY_INFORMATION |
      ((control & SE_DACL_PROTECTED) ? PROTECTED_DACL_SECURITY_INFORMATION
                                     : UNPROTECTED_DACL_SECURITY_INFORMATION);
  std::wstring path = wide(file);
  const DWORD r =
      ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT, what, nullptr, nullptr, dacl, nullptr);
  ::LocalFree(sd);
  ASSERT_EQ(r, static_cast<DWORD>(ERROR_SUCCESS));
}

// Whether an entry of the file's access list lets anyone but this user, SYSTEM or the
// administrators read it; also true without an access list.
bool othersMayRead(const std::string& file, const std::wstring& me) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  PACL dacl = nullptr;
  if (::GetNamedSecurityInfoW(wide(file).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS) {
    return true;
  }
  bool others = dacl == nullptr;
  for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
    ACCESS_ALLOWED_ACE* ace = nullptr;
    ::GetAce(dacl, i, reinterpret_cast<void**>(&ace));
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    if ((ace->Mask & (FILE_READ_DATA | GENERIC_READ | GENERIC_ALL)) == 0) continue;
    const PSID sid = &ace->SidStart;
    wchar_t* text = nullptr;
    ::ConvertSidToStringSidW(sid, &text);
    const bool mine = text && me == text;
    ::LocalFree(text);
    if (!mine && !::IsWellKnownSid(sid, WinLocalSystemSid) &&
        !::IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
      others = true;
    }
  }
  ::LocalFree(sd);
  return others;
}

class AuthTokenDacl : public testing::Test {
 protected:
  void SetUp() override { me_ = userSid(); }
  std::string file() const { return dir_.file("tunnel-auth-token"); }
  std::optional<std::string> ensure() {
    return _ensureAuthToken(std::filesystem::path(wide(dir_.path())), DesktopTunPlatform::windows);
  }
  // Wine maps access lists onto Unix mode bits: what it reads back is not what was set.
  bool accessListsKept() {
    const std::string probe = dir_.file("probe");
    win32test::writeFile(probe, "probe");
    const std::wstring set = L"D:P(A;;FA;;;" + me_ + L")(A;;FR;;;BU)";
    applySecurity(probe, set);
    const auto text = securityText(probe);
    ::DeleteFileW(wide(probe).c_str());
    return text.find(set) != std::wstring::npos;
  }

  win32test::TempDir dir_;
  std::wstring me_;
};

TEST_F(AuthTokenDacl, ANewTokenOnlyItsOwnerCanRead) {
  EXPECT_EQ(ensure(), std::nullopt);
  const auto token = win32test::readFile(file());
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 43u);
  EXPECT_FALSE(othersMayRead(file(), me_));
  EXPECT_EQ(securityText(file()).rfind(L"O:" + me_ + L"D:", 0), 0u) << "owned by this user";
  EXPECT_EQ(ensure(), std::nullopt);
  EXPECT_EQ(win32test::readFile(file()), token) << "a good token stays";
}

TEST_F(AuthTokenDacl, ATokenEveryoneMayReadIsReplaced) {
  const std::string exposed(40, 'x');
  win32test::writeFile(file(), exposed);
  applySecurity(file(), L"D:(A;;FA;;;" + me_ + L")(A;;FR;;;WD)");
  ASSERT_TRUE(othersMayRead(file(), me_));
  EXPECT_EQ(ensure(), std::nullopt);
  const auto token = win32test::readFile(file());
  EXPECT_NE(token, exposed);
  EXPECT_FALSE(othersMayRead(file(), me_));
  EXPECT_EQ(ensure(), std::nullopt);
  EXPECT_EQ(win32test::readFile(file()), token);
}

TEST_F(AuthTokenDacl, AccessListsKeptOrReplaced) {
  if (!accessListsKept()) {
    GTEST_SKIP() << "Wine limit: access lists are mapped onto Unix mode bits, not kept as set";
  }
  const std::wstring ownerOnly = L"O:" + me_ + L"D:P(A;;FA;;;" + me_ + L")";
  const std::string exposed(40, 'x');
  const struct {
    const char* name;
    std::wstring sddl;
    bool kept;
  } cases[] = {
      {"owner only", L"D:P(A;;FA;;;" + me_ + L")", true},
      {"owner, SYSTEM and administrators", L"D:P(A;;FA;;;" + me_ + L")(A;;FA;;;SY)(A;;FA;;;BA)",
       true},
      {"owner, and a denial for everyone", L"D:P(D;;FW;;;WD)(A;;FA;;;" + me_ + L")", true},
      {"everyone may read", L"D:P(A;;FA;;;" + me_ + L")(A;;FR;;;WD)", false},
      {"the users group may read", L"D:P(A;;FA;;;" + me_ + L")(A;;GR;;;BU)", false},
      {"everyone has full access", L"D:P(A;;GA;;;WD)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::DeleteFileW(wide(file()).c_str());
    win32test::writeFile(file(), exposed);
    applySecurity(file(), c.sddl);
    EXPECT_EQ(ensure(), std::nullopt);
    if (c.kept) {
      EXPECT_EQ(win32test::readFile(file()), exposed);
    } else {
      EXPECT_NE(win32test::readFile(file()), exposed);
      // Protected: nothing of the folder's inherited access rights comes along.
      EXPECT_EQ(securityText(file()), ownerOnly);
    }
  }
}

}  // namespace
}  // namespace velmora::desktop

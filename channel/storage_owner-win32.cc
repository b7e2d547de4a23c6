#include "channel/storage_owner.h"

#include <memory>
#include <string>

#include <windows.h>

#include <aclapi.h>

#include "channel/queue_storage.h"

namespace {

struct local_memory_deleter {
  void operator()(void* memory) const { LocalFree(memory); }
};

struct handle_closer {
  void operator()(void* handle) const { CloseHandle(handle); }
};

// Whether `sid` is the user of this process's token.
bool is_this_user(PSID sid) {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  const std::unique_ptr<void, handle_closer> token_closer(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  if (size == 0) return false;
  const std::unique_ptr<char[]> user(new char[size]);
  if (!GetTokenInformation(token, TokenUser, user.get(), size, &size)) return false;
  return EqualSid(reinterpret_cast<TOKEN_USER*>(user.get())->User.Sid, sid) != 0;
}

}  // namespace

// The library keeps a queue as a file of its name in a folder of its own; its owner is read from
// the file's security descriptor, which needs no right to the file's data.
storage_owner find_storage_owner(const char* queue_name) {
  storage_owner owner;
  try {
    char path[MAX_PATH];
    if (!storage_path(queue_name, "", path, sizeof path)) return owner;
    PSID sid = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoA(path, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &sid, nullptr,
                              nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
      return owner;
    }
    const std::unique_ptr<void, local_memory_deleter> descriptor_freer(descriptor);
    char name[256], domain[256];
    DWORD name_size = sizeof name, domain_size = sizeof domain;
    SID_NAME_USE use;
    if (LookupAccountSidA(nullptr, sid, name, &name_size, domain, &domain_size, &use)) {
      const std::string full =
          domain_size > 0 ? std::string(domain) + "\\" + name : std::string(name);
      full.copy(owner.name, sizeof owner.name - 1);
    }
    owner.is_this_user = owner.name[0] != 0 && is_this_user(sid);
  } catch (const std::exception&) {
    // The library's folder cannot be named: an owner it cannot tell.
  }
  return owner;
}

#include "limited_token.h"

HANDLE LimitedToken() {
    HANDLE self = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY | TOKEN_DUPLICATE, &self)) {
        return nullptr;
    }
    TOKEN_LINKED_TOKEN linked = {};
    DWORD size = 0;
    const bool found =
        GetTokenInformation(self, TokenLinkedToken, &linked, sizeof linked, &size) != FALSE;
    CloseHandle(self);
    if (!found) {
        return nullptr;
    }
    // The linked token is one to impersonate with; a new process needs a primary one.
    HANDLE primary = nullptr;
    const bool duplicated =
        DuplicateTokenEx(linked.LinkedToken, MAXIMUM_ALLOWED, nullptr, SecurityImpersonation,
                         TokenPrimary, &primary) != FALSE;
    CloseHandle(linked.LinkedToken);
    return duplicated ? primary : nullptr;
}
